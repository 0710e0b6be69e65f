// The listing parser takes whatever a server sends as a directory listing: the first line of the
// input is the reply's Content-Type value, the rest the page's bytes. Which links a broken page
// holds is libxml2's recovery to decide (a link put in front of a page can move a later script
// into the body and change where it ends), so the page as sent is checked for what holds however
// it is recovered: every link is text of the page. The same input's lines, made into the hrefs of
// a well-formed listing, must come back exactly, in order.
#include "catalogue/listing_parser.h"
#include "fuzz_support.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QTextCodec>

#include <stdexcept>

namespace {

QString html_escaped(const QString& text)
{
    QString out = text;
    out.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    out.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    out.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    out.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    return out;
}

// Text an attribute holds as it is: printable, no surrogate halves or noncharacters.
bool plain_name(const QString& name)
{
    for (const QChar c : name) {
        if (!c.isPrint() || c.isSurrogate() || c.isNonCharacter() || c == QChar::ReplacementCharacter)
            return false;
    }
    return true;
}

// Whether text holds half of a surrogate pair alone, as a UTF-16 page with a broken pair does: Qt's
// codec keeps the half, where the parser replaces it.
bool has_lone_surrogate(const QString& text)
{
    for (int i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (text.at(i).isSurrogate())
            return true;
    }
    return false;
}

void check_sent_page(const HeadAndBody& input)
{
    QStringList links;
    try {
        links = listing_links(input.body, input.head);
    } catch (const std::runtime_error&) {
        // A page that does not parse at all fails its listing; that is an answer, not a fault.
        return;
    }
    // Character references and line ends are the parser's to resolve; without them, each link is a
    // piece of the page as read in its charset.
    QTextCodec* codec = QTextCodec::codecForName(listing_charset(input.body, input.head));
    if (!codec)
        return;
    const QString page = codec->toUnicode(input.body);
    if (page.contains(QLatin1Char('&')) || page.contains(QLatin1Char('\r')) || page.contains(QChar(0))
        || page.contains(QChar::ReplacementCharacter) || has_lone_surrogate(page))
        return;
    for (const QString& link : links)
        fuzz_check(page.contains(link), "every link is text of the page");
}

void check_made_page(const QByteArray& bytes)
{
    const QString text = QString::fromUtf8(bytes.constData(), bytes.size());
    if (text.toUtf8() != bytes)
        return;
    QStringList names;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (!line.isEmpty() && plain_name(line))
            names.append(line);
    }
    QString page = QStringLiteral("<html><head><title>Index</title></head><body><h1>Index</h1><ul>\n");
    for (const QString& name : names)
        page += QStringLiteral("<li><a href=\"") + html_escaped(name) + QStringLiteral("\">") + html_escaped(name)
                + QStringLiteral("</a></li>\n");
    page += QStringLiteral("</ul></body></html>\n");
    const QStringList links = listing_links(page.toUtf8(), "text/html; charset=utf-8");
    fuzz_check(links == names, "a well-formed listing gives back its hrefs, in order");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes = input_bytes(data, size);
    check_sent_page(split_head(bytes));
    check_made_page(bytes);
    return 0;
}
