/*
 * Converts URL text between its percent-encoded and readable forms, working on UTF-8 bytes rather
 * than on QString's UTF-16 units. Decoding first gathers the raw bytes of the whole text and only
 * then reads them as UTF-8, since one character may be spread over several escapes. Encoding and
 * decoding share one test for a complete escape, so both agree on which "%" is literal. The
 * functions keep no state between calls.
 */
#include "common/percent.h"

#include "common/hex.h"

namespace {

// The bound comes first, so a "%" among the last two bytes is no escape and nothing past the end
// is read.
bool is_escape_at(const QByteArray& bytes, int i)
{
    return i + 2 < bytes.size() && bytes[i] == '%' && hex_digit_value(bytes[i + 1]) >= 0
           && hex_digit_value(bytes[i + 2]) >= 0;
}

void append_code_point(QString& out, char32_t cp)
{
    // Above U+FFFF a QString needs a surrogate pair: U+1F600 less 0x10000 is 0xF600, which gives
    // 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
        out.append(QChar(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10))));
        out.append(QChar(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF))));
    } else {
        out.append(QChar(static_cast<char16_t>(cp)));
    }
}

// Each maximal ill-formed subpart becomes one U+FFFD, as the Unicode standard recommends; Qt's own
// decoder counts replacements differently between versions, so the rule is kept here.
QString decode_utf8(const QByteArray& bytes)
{
    QString out;
    out.reserve(bytes.size());
    const int n = bytes.size();
    int i = 0;
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) {
            out.append(QChar(static_cast<char16_t>(b0)));
            ++i;
            continue;
        }
        int length = 0;
        char32_t cp = 0;
        // These bounds narrow the second byte only; later bytes take the full 0x80 to 0xBF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            cp = b0 & 0x0F;
            if (b0 == 0xE0)
                low = 0xA0;  // overlong
            else if (b0 == 0xED)
                high = 0x9F;  // surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            cp = b0 & 0x07;
            if (b0 == 0xF0)
                low = 0x90;  // overlong
            else if (b0 == 0xF4)
                high = 0x8F;  // beyond U+10FFFF
        } else {
            out.append(QChar::ReplacementCharacter);
            ++i;
            continue;
        }
        int j = 1;
        for (; j < length && i + j < n; ++j) {
            const auto b = static_cast<unsigned char>(bytes[i + j]);
            const unsigned char lo = j == 1 ? low : 0x80;
            const unsigned char hi = j == 1 ? high : 0xBF;
            if (b < lo || b > hi)
                break;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (j == length)
            append_code_point(out, cp);
        else
            out.append(QChar::ReplacementCharacter);
        // j counts the accepted bytes, so the byte that broke a sequence is read again as a
        // possible start: E2 82 41 gives one U+FFFD, then "A".
        i += j;
    }
    return out;
}

bool is_unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
           || c == '_' || c == '~';
}

bool is_reserved(unsigned char c)
{
    static const char reserved[] = ":/?#[]@!$&'()*+,;=";
    for (const char r : reserved) {
        // The loop also visits the literal's closing NUL; without this test a zero byte would
        // count as reserved and go out unescaped.
        if (r != '\0' && static_cast<unsigned char>(r) == c)
            return true;
    }
    return false;
}

}  // namespace

QString percent_decode(const QString& text)
{
    const QByteArray in = text.toUtf8();
    QByteArray bytes;
    bytes.reserve(in.size());
    for (int i = 0; i < in.size(); ++i) {
        if (is_escape_at(in, i)) {
            bytes.append(static_cast<char>(hex_digit_value(in[i + 1]) * 16 + hex_digit_value(in[i + 2])));
            // Skipping both digits keeps decoding to a single pass: "%2541" becomes "%41", not
            // "A".
            i += 2;
        } else {
            bytes.append(in[i]);
        }
    }
    return decode_utf8(bytes);
}

QByteArray make_url_valid(const QString& url)
{
    static const char digits[] = "0123456789ABCDEF";
    const QByteArray in = url.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (int i = 0; i < in.size(); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        // Only the "%" is written here; its digits follow as unreserved characters, so "%4G"
        // becomes "%254G" while "%41" is unchanged.
        if (c == '%') {
            // A stray "%" would make the server refuse the request; "%25" sends it as the text it is.
            out.append(is_escape_at(in, i) ? QByteArray("%") : QByteArray("%25"));
        } else if (is_unreserved(c) || is_reserved(c)) {
            out.append(static_cast<char>(c));
        } else {
            out.append('%');
            out.append(digits[c >> 4]);
            out.append(digits[c & 0x0F]);
        }
    }
    return out;
}

QString escape_name_delimiters(const QString& url)
{
    const int scheme_end = url.indexOf(QLatin1String("://"));
    // Text without a scheme is escaped from its first character.
    const int path_start = scheme_end < 0 ? 0 : url.indexOf(QLatin1Char('/'), scheme_end + 3);
    if (path_start < 0)
        return url;
    QString path = url.mid(path_start);
    path.replace(QLatin1Char('#'), QLatin1String("%23"));
    path.replace(QLatin1Char('?'), QLatin1String("%3F"));
    return url.left(path_start) + path;
}
