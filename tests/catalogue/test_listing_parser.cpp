#include "catalogue/listing_parser.h"

#include <QTextCodec>

#include <gtest/gtest.h>

namespace {

struct ParserCase {
    const char* name;
    QByteArray html;
    QStringList expected;
};

QByteArray cp1251(const QString& text)
{
    return QTextCodec::codecForName("windows-1251")->fromUnicode(text);
}

QByteArray utf16le_with_bom(const QString& text)
{
    QByteArray bytes("\xFF\xFE", 2);
    bytes.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    return bytes;
}

std::vector<ParserCase> parser_cases()
{
    return {
        {"document_order_across_nesting",
         "<html><body><table><tr><td><a href=\"b/\">b</a></td></tr></table><p><a href=\"x.m3u\">x</a></p>"
         "<pre><a href=\"a/\">a</a>\n<a href=\"y.m3u\">y</a></pre></body></html>",
         {"b/", "x.m3u", "a/", "y.m3u"}},
        {"upper_case_names", "<HTML><BODY><A HREF=\"One.m3u\">1</A><a Href='two/'>2</a></BODY></HTML>",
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
    };
}

TEST(ListingParser, LinksOfListings)
{
    for (const ParserCase& c : parser_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(listing_links(c.html), c.expected);
    }
}

}  // namespace
