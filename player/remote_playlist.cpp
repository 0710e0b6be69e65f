#include "player/remote_playlist.h"

#include "common/percent.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTextCodec>

namespace {

// The charset parameter of a Content-Type value, empty when none is given.
QByteArray declared_charset(const QByteArray& content_type)
{
    for (const QByteArray& part : content_type.split(';')) {
        const QByteArray param = part.trimmed();
        if (param.toLower().startsWith("charset=")) {
            QByteArray value = param.mid(8).trimmed();
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
                value = value.mid(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

// Every line break counts: LF, CR, CR LF and the other Unicode line and paragraph separators.
QStringList split_lines(const QString& text)
{
    static const QRegularExpression breaks(
        QStringLiteral("\\r\\n|[\\n\\r\\x0B\\x0C\\x1C\\x1D\\x1E\\x{0085}\\x{2028}\\x{2029}]"));
    return text.split(breaks);
}

}  // namespace

QString decode_playlist_body(const QByteArray& body, const QByteArray& content_type)
{
    const QByteArray charset = declared_charset(content_type);
    if (!charset.isEmpty()) {
        if (QTextCodec* codec = QTextCodec::codecForName(charset))
            return codec->toUnicode(body);
    }
    return QString::fromUtf8(body);
}

std::optional<QString> first_entry(const QString& body)
{
    for (const QString& line : split_lines(body)) {
        const QString trimmed = line.trimmed();
        // The "#" test is on the untrimmed line: "  #x" is an entry.
        if (!trimmed.isEmpty() && !line.startsWith(QLatin1Char('#')))
            return percent_decode(trimmed);
    }
    return std::nullopt;
}
