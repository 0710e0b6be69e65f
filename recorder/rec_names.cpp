// The recorder's names and playlists: the station's name from its URL, the saved file's name, and
// the entry of a playlist that is recorded in its place.
#include "recorder/rec.h"

#include "common/percent.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTextCodec>

#include <algorithm>

namespace {

// Bytes that are no valid UTF-8 are dropped; the rest is decoded. A byte-order mark in front is
// read as one: kept, it would stand before the first entry's scheme.
QString decode_dropping_invalid(const QByteArray& bytes)
{
    QTextCodec* codec = QTextCodec::codecForName("UTF-8");
    QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
    QString text = codec->toUnicode(bytes.constData(), bytes.size(), &state);
    text.remove(QChar(QChar::Null));
    return text;
}

// Line breaks as Unicode knows them: LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, LS and PS.
QStringList split_lines(const QString& text)
{
    static const QRegularExpression breaks(QStringLiteral("\r\n|[\n\r\x0B\x0C\x1C\x1D\x1E\u0085\u2028\u2029]"));
    return text.split(breaks);
}

bool allowed_name_character(char32_t c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_' || c == U'-'
           || (c >= 0x0430 && c <= 0x044F) || (c >= 0x0410 && c <= 0x042F) || c == 0x0451 || c == 0x0401;
}

bool is_scheme_character(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
           || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('+') || c == QLatin1Char('-')
           || c == QLatin1Char('.');
}

// The path of a URL: after scheme and host, before "?" or "#", without the ";" parameters of its
// last segment. A drive letter reads as a scheme, so "C:\x\y.mp3" gives "\x\y.mp3".
QString url_path(QString url)
{
    const int colon = url.indexOf(QLatin1Char(':'));
    if (colon > 0 && url.at(0).isLetter() && url.at(0).unicode() < 0x80) {
        bool scheme = true;
        for (int i = 0; i < colon && scheme; ++i)
            scheme = is_scheme_character(url.at(i));
        if (scheme)
            url = url.mid(colon + 1);
    }
    if (url.startsWith(QLatin1String("//"))) {
        int end = url.size();
        for (QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
            const int at = url.indexOf(stop, 2);
            if (at >= 0 && at < end)
                end = at;
        }
        url = url.mid(end);
    }
    const int hash = url.indexOf(QLatin1Char('#'));
    if (hash >= 0)
        url.truncate(hash);
    const int question = url.indexOf(QLatin1Char('?'));
    if (question >= 0)
        url.truncate(question);
    const int last_slash = url.lastIndexOf(QLatin1Char('/'));
    const int semicolon = url.indexOf(QLatin1Char(';'), last_slash < 0 ? 0 : last_slash);
    if (semicolon >= 0)
        url.truncate(semicolon);
    return url;
}

}  // namespace

std::optional<QString> StreamRecorder::playlist_entry(const QByteArray& body)
{
    for (const QString& raw : split_lines(decode_dropping_invalid(body))) {
        const QString line = raw.trimmed();
        if (!line.isEmpty() && !line.startsWith(QLatin1Char('#')))
            return line;
    }
    return std::nullopt;
}

QString StreamRecorder::extract_station_name(const QString& url)
{
    QString path = url_path(url);
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);

    QString segment = path;
    if (segment.size() >= 2 && segment.at(1) == QLatin1Char(':') && segment.at(0).unicode() < 0x80
        && segment.at(0).isLetter())
        segment.remove(0, 2);
    const int separator = std::max(segment.lastIndexOf(QLatin1Char('/')), segment.lastIndexOf(QLatin1Char('\\')));
    segment = segment.mid(separator + 1);

    const int dot = segment.lastIndexOf(QLatin1Char('.'));
    if (dot > 0) {
        bool other_before = false;
        for (int i = 0; i < dot && !other_before; ++i)
            other_before = segment.at(i) != QLatin1Char('.');
        if (other_before)
            segment.truncate(dot);
    }

    QString name;
    for (char32_t c : percent_decode(segment).toUcs4())
        name += allowed_name_character(c) ? QString::fromUcs4(&c, 1) : QStringLiteral("_");
    return name.isEmpty() ? QStringLiteral("station") : name;
}

QString StreamRecorder::final_base_name(const QString& station, const QDateTime& when)
{
    // ext4 takes 255 bytes of a name, NTFS 255 UTF-16 units; no character takes fewer bytes of
    // UTF-8 than units of UTF-16, so a bound on the bytes holds for both. The time, the extension
    // and a "_N" of a name already taken fit in what is left.
    QString name;
    int bytes = 0;
    for (char32_t c : station.toUcs4()) {
        const int size = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (bytes + size > kMaxStationNameBytes)
            break;
        bytes += size;
        name += QString::fromUcs4(&c, 1);
    }
    return name + QLatin1Char('_') + when.toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
}
