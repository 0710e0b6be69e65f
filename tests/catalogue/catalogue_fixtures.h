#pragma once

// Small helpers shared by the catalogue tests: files on disk and the diagnostic lines a call printed.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>

namespace wavelark_test {

inline void write_file(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
}

inline QByteArray read_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// The lines that diag() printed while call ran.
inline QStringList diag_lines(const std::function<void()>& call)
{
    ::testing::internal::CaptureStdout();
    call();
    const QString out = QString::fromStdString(::testing::internal::GetCapturedStdout());
    return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// An HTML page whose anchors carry these hrefs, as a listing would, in this order.
inline QByteArray listing_of(const QStringList& hrefs)
{
    QByteArray html = "<html><head><title>Index</title></head><body><pre>\n";
    for (const QString& href : hrefs) {
        // Piece by piece: a string builder's += reserves the exact size and copies the page each time.
        const QByteArray bytes = href.toUtf8();
        html.append("<a href=\"").append(bytes).append("\">").append(bytes).append("</a>\n");
    }
    html += "</pre></body></html>\n";
    return html;
}

}  // namespace wavelark_test
