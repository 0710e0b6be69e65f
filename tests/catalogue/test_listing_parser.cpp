/*
 * Checks how raw listing bytes become an ordered list of links, and which charset is picked for
 * them first. Small builders put pages together as bytes, so that a test controls the exact
 * encoding and the presence or absence of a declaration. Two tables of cases use these pages. One
 * runs through listing_links and compares the decoded links, the other runs through
 * listing_charset and compares only the chosen name. The cases share no state, and a failing one
 * does not stop those after it.
 */
#include "catalogue/listing_parser.h"

#include <QTextCodec>

#include <gtest/gtest.h>

namespace {

struct ParserCase {
    const char* name;
    // Held as bytes, not as a QString: the encoding is part of the input under test, while the
    // expected links are already decoded text.
    QByteArray html;
    QStringList expected;
    // The default names no charset, so a case that omits it leaves the choice to the page's own
    // bytes. Only cases about the reply header need to set it.
    QByteArray content_type = "text/html";
};

// Gives one byte per character, so "Новости/" becomes 8 bytes starting CD EE. CD opens a two-byte
// UTF-8 sequence and EE cannot continue one, so such text is not valid UTF-8 and detection has
// something to go on.
QByteArray cp1251(const QString& text)
{
    return QTextCodec::codecForName("windows-1251")->fromUnicode(text);
}

QByteArray utf16le_with_bom(const QString& text)
{
    QByteArray bytes("\xFF\xFE", 2);
    // The size is passed explicitly because ASCII characters carry a zero byte in UTF-16, where a
    // zero-terminated append would stop. QString::size counts 16-bit units, hence the doubling:
    // "x" adds 78 00 after the mark.
    bytes.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    return bytes;
}

// An nginx-like listing of these names, in the bytes given: no charset declared anywhere.
QByteArray bare_listing(const QList<QByteArray>& names)
{
    QByteArray html = "<html>\r\n<head><title>Index of /server/db/</title></head>\r\n<body>\r\n"
                      "<h1>Index of /server/db/</h1><hr><pre><a href=\"../\">../</a>\r\n";
    // Names go in unescaped, both as link and as text, so they must hold no quotes or markup. The
    // parent link above comes first, which is why expected lists for this page start with "../".
    for (const QByteArray& name : names)
        html += "<a href=\"" + name + "\">" + name + "</a>                    21-Dec-2026 15:02       -\r\n";
    return html + "</pre><hr></body>\r\n</html>\r\n";
}

// Rows that each leave an element open, so that every row nests one level deeper.
QByteArray unclosed_rows(int rows)
{
    QByteArray html = "<html><body>";
    // Only the div stays open; the anchor is closed. With 400 rows, the last link, s399.m3u, sits
    // inside 400 open divs.
    for (int i = 0; i < rows; ++i)
        html += "<div><a href=\"s" + QByteArray::number(i) + ".m3u\">s</a>\n";
    return html + "</body></html>";
}

// Must use the same names and the same count from zero as unclosed_rows, since the two are
// compared as input and expected result.
QStringList numbered_stations(int count)
{
    QStringList links;
    for (int i = 0; i < count; ++i)
        links << QStringLiteral("s%1.m3u").arg(i);
    return links;
}

// An anchor with an empty href still yields an empty string, whereas one without href yields
// nothing, and a link element is ignored.
std::vector<ParserCase> parser_cases()
{
    return {
        {"document_order_across_nesting",
         "<html><body><table><tr><td><a href=\"b/\">b</a></td></tr></table><p><a href=\"x.m3u\">x</a></p>"
         "<pre><a href=\"a/\">a</a>\n<a href=\"y.m3u\">y</a></pre></body></html>",
         {"b/", "x.m3u", "a/", "y.m3u"}},
        {"upper_case_names",
         "<HTML><BODY><A HREF=\"One.m3u\">1</A><a Href='two/'>2</a></BODY></HTML>",
         {"One.m3u", "two/"}},
        {"character_references_resolved",
         "<html><body><a href=\"a&amp;b/\">a</a><a href=\"100&#37;.m3u\">p</a><a href=\"&#x41;.m3u\">A</a>"
         "</body></html>",
         {"a&b/", "100%.m3u", "A.m3u"}},
        {"anchor_without_href_is_left_out",
         "<html><body><a name=\"top\">t</a><a href=\"\">empty</a><link href=\"style.css\"><a href=\"s.m3u\">s</a>"
         "</body></html>",
         {"", "s.m3u"}},
        {"meta_charset_decodes_raw_bytes",
         "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\"></head><body>"
         "<a href=\""
             + cp1251(QStringLiteral("Новости/")) + "\">n</a></body></html>",
         {QStringLiteral("Новости/")}},
        {"utf8_without_declaration",
         QStringLiteral("<html><body><a href=\"Радио Рок.m3u\">r</a></body></html>").toUtf8(),
         {QStringLiteral("Радио Рок.m3u")}},
        {"byte_order_mark_wins",
         utf16le_with_bom(QStringLiteral("<html><body><a href=\"Кафе.m3u\">k</a></body></html>")),
         {QStringLiteral("Кафе.m3u")}},
        {"broken_markup_recovered", "<html><body><a href=\"a/\">a<a href=\"b.m3u\">b</td></table>", {"a/", "b.m3u"}},
        {"no_anchors", "<html><body><p>Nothing here</p></body></html>", {}},
        {"deep_nesting_loses_no_link", unclosed_rows(400), numbered_stations(400)},
        {"nul_byte_does_not_end_the_page",
         QByteArray("<html><body><a href=\"a.m3u\">a</a>\0<a href=\"b\0c.m3u\">b</a>"
                    "<a href=\"d/\">d</a></body></html>",
                    84),
         {"a.m3u", QStringLiteral("b\uFFFDc.m3u"), "d/"}},
        {"windows_1251_without_declaration_is_detected",
         bare_listing({cp1251(QStringLiteral("Новости/")), cp1251(QStringLiteral("Музыка/")),
                       cp1251(QStringLiteral("Радио Шансон.m3u"))}),
         {"../", QStringLiteral("Новости/"), QStringLiteral("Музыка/"), QStringLiteral("Радио Шансон.m3u")}},
        {"reply_charset_decides_over_the_page",
         "<html><head><meta charset=\"utf-8\"></head><body><a href=\"" + cp1251(QStringLiteral("Кино/"))
             + "\">k</a></body></html>",
         {QStringLiteral("Кино/")},
         "text/html; charset=windows-1251"},
        {"unknown_reply_charset_leaves_it_to_the_page",
         "<html><head><meta charset=\"windows-1251\"></head><body><a href=\"" + cp1251(QStringLiteral("Кино/"))
             + "\">k</a></body></html>",
         {QStringLiteral("Кино/")},
         "text/html; charset=no-such-charset"},
    };
}

TEST(ListingParser, LinksOfListings)
{
    for (const ParserCase& c : parser_cases()) {
        SCOPED_TRACE(c.name);
        // List equality covers order, count and duplicates, so a link that is lost, repeated or
        // moved fails the case.
        EXPECT_EQ(listing_links(c.html, c.content_type), c.expected);
    }
}

struct CharsetCase {
    const char* name;
    QByteArray html;
    QByteArray content_type;
    // Compared byte for byte, so the spelling matters: a header saying "koi8-r" must come back as
    // "KOI8-R".
    QByteArray expected;
};

// The order in which the charset is chosen, each rule shown where the ones before it are silent.
TEST(ListingParser, CharsetIsChosenBeforeParsing)
{
    // Pure ASCII apart from its declaration, so the same page can serve several cases: with a byte
    // order mark it gives UTF-8, with a KOI8-R header KOI8-R, and with a bare "text/html" its own
    // windows-1251.
    const QByteArray meta_1251 = "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
                                 "charset=windows-1251\"></head><body><a href=\"x/\">x</a></body></html>";
    const CharsetCase cases[] = {
        {"byte_order_mark", "\xEF\xBB\xBF" + meta_1251, "text/html; charset=windows-1251", "UTF-8"},
        {"reply_header", meta_1251, "text/html; charset=KOI8-R", "KOI8-R"},
        {"quoted_reply_header", meta_1251, "text/html; charset=\"koi8-r\"", "KOI8-R"},
        {"page_declaration", meta_1251, "text/html", "windows-1251"},
        {"xml_declaration", "<?xml version=\"1.0\" encoding=\"KOI8-R\"?><html></html>", "", "KOI8-R"},
        {"ascii_is_utf8", "<html><body><a href=\"x/\">x</a></body></html>", "text/html", "UTF-8"},
        {"valid_utf8", QStringLiteral("<a href=\"Радио/\">р</a>").toUtf8(), "text/html", "UTF-8"},
        {"detected_1251", bare_listing({cp1251(QStringLiteral("Новости/")), cp1251(QStringLiteral("Спорт/"))}),
         "text/html", "windows-1251"},
    };
    for (const CharsetCase& c : cases)
        EXPECT_EQ(listing_charset(c.html, c.content_type), c.expected) << c.name;
}

}  // namespace
