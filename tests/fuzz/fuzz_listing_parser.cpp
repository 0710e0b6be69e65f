// The listing parser takes whatever a server sends as a directory listing: the first line of the
// input is the reply's Content-Type value, the rest the page's bytes.
#include "catalogue/listing_parser.h"
#include "fuzz_support.h"

#include <QTextCodec>

#include <stdexcept>

namespace {

const QByteArray FIRST = QByteArrayLiteral("<a href=\"first/\">first</a>");

// Charsets in which the ASCII bytes of FIRST stand for themselves.
bool ascii_compatible(const QByteArray& charset)
{
    const QTextCodec* codec = QTextCodec::codecForName(charset);
    return codec && codec->toUnicode(FIRST) == QString::fromLatin1(FIRST);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const HeadAndBody input = split_head(input_bytes(data, size));
    QStringList links;
    try {
        links = listing_links(input.body, input.head);
    } catch (const std::runtime_error&) {
        return 0;  // a page that does not parse at all fails its listing: an answer, not a fault
    }

    // Nothing a page holds may make the parser lose a link: a link put in front of the page
    // comes out first, and every link of the page after it.
    const QByteArray charset = listing_charset(input.body, input.head);
    const QByteArray extended = FIRST + input.body;
    if (ascii_compatible(charset) && listing_charset(extended, input.head) == charset) {
        QStringList expected = links;
        expected.prepend(QStringLiteral("first/"));
        fuzz_check(listing_links(extended, input.head) == expected, "a link in front loses no link");
    }
    return 0;
}
