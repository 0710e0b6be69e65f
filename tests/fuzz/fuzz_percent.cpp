// Percent decoding of links and playlist entries, and the escaping of the URLs the crawl requests.
// The input is one text (UTF-8): a link, an entry, or a decoded folder or station name.
#include "common/percent.h"
#include "fuzz_support.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace {

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool holds_escape(const QByteArray& bytes)
{
    for (int i = 0; i + 2 < bytes.size(); ++i) {
        if (bytes[i] == '%' && is_hex(bytes[i + 1]) && is_hex(bytes[i + 2]))
            return true;
    }
    return false;
}

// The bytes that the escapes stand for, decoded another way than the program's: a window of three
// characters read by the C library.
QByteArray reference_bytes(const QByteArray& in)
{
    QByteArray out;
    for (int i = 0; i < in.size(); ++i) {
        const auto x = static_cast<unsigned char>(i + 1 < in.size() ? in[i + 1] : 0);
        const auto y = static_cast<unsigned char>(i + 2 < in.size() ? in[i + 2] : 0);
        if (in[i] == '%' && x < 0x80 && y < 0x80 && std::isxdigit(x) && std::isxdigit(y)) {
            const std::string pair{static_cast<char>(x), static_cast<char>(y)};
            out.append(static_cast<char>(std::strtol(pair.c_str(), nullptr, 16)));
            i += 2;
        } else {
            out.append(in[i]);
        }
    }
    return out;
}

bool may_stand_in_url(char c)
{
    static const QByteArray allowed =
        QByteArrayLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%");
    return allowed.contains(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes = input_bytes(data, size);
    const QString text = QString::fromUtf8(bytes);

    const QString decoded = percent_decode(text);
    fuzz_check(QStringView(decoded).isValidUtf16(), "decoding gives valid text");
    if (!text.contains(QLatin1Char('%')))
        fuzz_check(decoded == text, "a text without escapes decodes to itself");
    // Where the bytes of the escapes make valid UTF-8, Qt's UTF-8 decoder reads them alike.
    const QByteArray reference = reference_bytes(text.toUtf8());
    const QString reference_text = QString::fromUtf8(reference.constData(), reference.size());
    if (reference_text.toUtf8() == reference && !reference_text.contains(QChar::ReplacementCharacter))
        fuzz_check(decoded == reference_text, "decoding agrees with an independent decoder");

    const QByteArray sent = make_url_valid(text);
    for (int i = 0; i < sent.size(); ++i) {
        fuzz_check(may_stand_in_url(sent[i]), "an escaped URL holds only what a URL may carry");
        if (sent[i] == '%')
            fuzz_check(i + 2 < sent.size() && is_hex(sent[i + 1]) && is_hex(sent[i + 2]),
                       "every % of an escaped URL starts an escape");
    }
    fuzz_check(make_url_valid(QString::fromLatin1(sent)) == sent, "escaping an escaped URL changes nothing");
    // Escapes already in the text are sent as they are: only a text without them comes back whole.
    if (holds_escape(text.toUtf8()))
        return 0;
    fuzz_check(percent_decode(QString::fromLatin1(sent)) == text, "escaping then decoding gives the text back");

    // The crawl's request for a folder or station whose decoded name is the text.
    const QString url = QStringLiteral("http://radio.example/server/db/") + text;
    const QByteArray request = make_url_valid(escape_name_delimiters(url));
    fuzz_check(!request.contains('#') && !request.contains('?'), "a name never makes a fragment or a query");
    fuzz_check(percent_decode(QString::fromLatin1(request)) == url, "the request names the name it was made from");
    return 0;
}
