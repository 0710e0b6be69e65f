/*
 * Locates the folder the program works from, keeps a "local" media folder there, and turns a
 * chosen file into the entry to play. The constructor fixes local_dir from get_base_path once, so
 * a test override must be set before a LocalManager is made. Playlists go from bytes through a
 * lenient UTF-8 decoder to lines, which resolve_local_file then searches by format. A folder that
 * cannot be created or a playlist that cannot be read is reported through diag, not thrown.
 */
#include "catalogue/local_manager.h"

#include "common/diagnostics.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <system_error>

namespace {

// The one place that holds the override: the test setter writes through this reference and
// program_folder reads it. Empty means no override.
QString& program_folder_override()
{
    static QString folder;
    return folder;
}

QString program_folder()
{
    const QString& override_folder = program_folder_override();
    if (!override_folder.isEmpty())
        return override_folder;
    return QString::fromStdString(platform::program_folder());
}

void append_code_point(QString& out, char32_t cp)
{
    // Characters above U+FFFF take two UTF-16 units: U+1F600 becomes D83D DE00.
    if (QChar::requiresSurrogates(cp)) {
        out.append(QChar(QChar::highSurrogate(cp)));
        out.append(QChar(QChar::lowSurrogate(cp)));
    } else {
        out.append(QChar(static_cast<char16_t>(cp)));
    }
}

// UTF-8 where every ill-formed sequence simply vanishes (QString::fromUtf8 would put U+FFFD in
// its place). An ill-formed sequence is dropped up to the byte that broke it, and that byte is
// looked at again as a possible start, as other decoders with an "ignore" policy do.
QString decode_utf8_dropping_invalid(const QByteArray& bytes)
{
    QString out;
    // The byte count is enough room: no sequence yields more UTF-16 units than it has bytes.
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const int n = bytes.size();
    int i = 0;
    while (i < n) {
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            out.append(QChar(lead));
            ++i;
            continue;
        }
        int length = 0;
        char32_t cp = 0;
        // Only the second byte's range depends on the lead byte; later ones may be anything from
        // 0x80 to 0xBF. After E0, a second byte of 0x9F is refused, as the result would lie below
        // U+0800 and fit in two bytes.
        unsigned char second_min = 0x80;
        unsigned char second_max = 0xBF;
        // C0 and C1 are left out because they could only start overlong forms of ASCII; they fall
        // through to the last branch and are skipped.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            cp = lead & 0x0F;
            if (lead == 0xE0)
                second_min = 0xA0;  // overlong
            if (lead == 0xED)
                second_max = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            cp = lead & 0x07;
            if (lead == 0xF0)
                second_min = 0x90;  // overlong
            if (lead == 0xF4)
                second_max = 0x8F;  // above U+10FFFF
        } else {
            ++i;  // a stray continuation byte or a byte that never starts a sequence
            continue;
        }
        // Counts the bytes accepted so far, starting with the lead byte, so i moves on by at least
        // one whatever follows.
        int taken = 1;
        for (; taken < length && i + taken < n; ++taken) {
            const unsigned char c = p[i + taken];
            const unsigned char min = taken == 1 ? second_min : 0x80;
            const unsigned char max = taken == 1 ? second_max : 0xBF;
            if (c < min || c > max)
                break;
            // Each following byte adds six bits: D0 96 starts with 0x10 and becomes 0x416, the
            // letter Ж.
            cp = (cp << 6) | (c & 0x3F);
        }
        if (taken == length)
            append_code_point(out, cp);
        // In E2 82 41 the byte 41 breaks the sequence with taken at 2, so E2 82 is dropped and 41
        // is read next as the letter A. A sequence cut off by the end of the data is dropped the
        // same way.
        i += taken;
    }
    return out;
}

// Lines end at LF, CR or CR LF; the terminators are not part of the lines.
QStringList split_lines(const QString& text)
{
    QStringList lines;
    int start = 0;
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\n') && c != QLatin1Char('\r'))
            continue;
        lines.append(text.mid(start, i - start));
        // Steps over the LF of a CR LF pair, which would otherwise add an empty line after each
        // real one.
        if (c == QLatin1Char('\r') && i + 1 < n && text.at(i + 1) == QLatin1Char('\n'))
            ++i;
        start = i + 1;
    }
    // Keeps a last line that has no terminator. A text that ends with one gets no extra empty
    // line.
    if (start < n)
        lines.append(text.mid(start));
    return lines;
}

// Reads a playlist's lines, or returns false with the error's text.
bool read_playlist_lines(const QString& path, QStringList& lines, QString& error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
        return false;
    }
    QByteArray bytes = file.readAll();
    // readAll can return part of the data when reading fails, so the error is checked before the
    // bytes are used. lines stays untouched on failure.
    if (file.error() != QFileDevice::NoError) {
        error = file.errorString();
        return false;
    }
    // A byte-order mark is no part of the first entry.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    lines = split_lines(decode_utf8_dropping_invalid(bytes));
    return true;
}

}  // namespace

void set_program_folder_for_tests(const QString& folder)
{
    program_folder_override() = folder;
}

QString get_base_path()
{
    // cleanPath drops a trailing slash, without which fileName() would be empty and the "app" test
    // would miss. "C:\Player\App\" becomes "C:/Player/App" here, and the result is "C:\Player" on
    // Windows.
    QString base = QDir::cleanPath(QDir::fromNativeSeparators(program_folder()));
    const QFileInfo info(base);
    if (info.fileName().toLower() == QLatin1String("app"))
        base = info.path();
    return QDir::toNativeSeparators(base);
}

LocalManager::LocalManager(SpeakCallback speak_callback)
    : speak(std::move(speak_callback)),
      local_dir(
          QDir::toNativeSeparators(QDir::cleanPath(QDir(get_base_path()).absoluteFilePath(QStringLiteral("local"))))),
      supported_ext({QStringLiteral(".mp3"), QStringLiteral(".mp4"), QStringLiteral(".wav"), QStringLiteral(".flac"),
                     QStringLiteral(".aac"), QStringLiteral(".mkv"), QStringLiteral(".m3u"), QStringLiteral(".m3u8"),
                     QStringLiteral(".pls")})
{
    std::error_code ec;
    // The error_code overload does not throw for file system errors, and a folder that already
    // exists is no error. u8path takes the UTF-8 that toStdString gives, so Cyrillic paths do not
    // depend on the system's code page.
    std::filesystem::create_directories(std::filesystem::u8path(local_dir.toStdString()), ec);
    if (ec)
        diag(QStringLiteral("Ошибка при создании папки local: ") + QString::fromLocal8Bit(ec.message().c_str()));
}

std::optional<QString> LocalManager::resolve_local_file(const QString& path) const
{
    // isFile is false for folders and for missing paths, so both end here.
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return std::nullopt;

    // Used for comparing only; the path returned keeps its own letter case.
    const QString lower = path.toLower();
    // Both endings are needed, since a name ending in ".m3u8" does not end in ".m3u".
    const bool is_m3u = lower.endsWith(QLatin1String(".m3u")) || lower.endsWith(QLatin1String(".m3u8"));
    const bool is_pls = !is_m3u && lower.endsWith(QLatin1String(".pls"));
    // Any other file is returned as it is; supported_ext is not consulted.
    if (!is_m3u && !is_pls)
        return path;

    QStringList lines;
    QString error;
    if (!read_playlist_lines(path, lines, error)) {
        diag(
            (is_m3u ? QStringLiteral("Ошибка чтения плейлиста M3U: ") : QStringLiteral("Ошибка чтения плейлиста PLS: "))
            + error);
        return std::nullopt;
    }

    if (is_m3u) {
        for (const QString& line : lines) {
            const QString entry = line.trimmed();
            // Lines that start with # are directives such as #EXTM3U or comments, not entries.
            if (!entry.isEmpty() && !entry.startsWith(QLatin1Char('#')))
                return entry;
        }
        // A playlist that was read but has no entry gives its own path; nullopt is kept for the
        // failures above.
        return path;
    }

    for (const QString& line : lines) {
        if (line.toLower().startsWith(QLatin1String("file1=")))
            return line.mid(line.indexOf(QLatin1Char('=')) + 1).trimmed();
    }
    return path;
}
