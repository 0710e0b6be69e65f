#include "catalogue/listing_parser.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <QTextCodec>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

struct DocDeleter {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct ParserCtxtDeleter {
    void operator()(htmlParserCtxt* ctxt) const { htmlFreeParserCtxt(ctxt); }
};
struct XmlCharDeleter {
    void operator()(xmlChar* text) const { xmlFree(text); }
};

void init_libxml_once()
{
    // libxml2 wants its globals set up before several threads parse at once.
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

bool is_anchor(const xmlNode* node)
{
    return node->type == XML_ELEMENT_NODE && node->name
        && xmlStrcasecmp(node->name, reinterpret_cast<const xmlChar*>("a")) == 0;
}

// The parser lower-cases attribute names already; the scan keeps other spellings too.
const xmlAttr* href_attribute(const xmlNode* node)
{
    for (const xmlAttr* attr = node->properties; attr; attr = attr->next) {
        if (attr->name && xmlStrcasecmp(attr->name, reinterpret_cast<const xmlChar*>("href")) == 0)
            return attr;
    }
    return nullptr;
}

QString attribute_value(const xmlNode* node, const xmlAttr* attr)
{
    std::unique_ptr<xmlChar, XmlCharDeleter> value(xmlNodeListGetString(node->doc, attr->children, 1));
    if (!value)
        return QString();
    return QString::fromUtf8(reinterpret_cast<const char*>(value.get()));
}

bool has_byte_order_mark(const QByteArray& bytes)
{
    return bytes.startsWith("\xEF\xBB\xBF") || bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF");
}

// Without a declaration libxml2 reads non-ASCII bytes as Latin-1; a page that is valid UTF-8
// throughout is far more likely to be UTF-8.
bool looks_like_utf8(const QByteArray& bytes)
{
    bool non_ascii = false;
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            non_ascii = true;
            break;
        }
    }
    if (!non_ascii)
        return false;
    QTextCodec::ConverterState state;
    QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

using DocPtr = std::unique_ptr<xmlDoc, DocDeleter>;

DocPtr parse(const QByteArray& html, const char* encoding)
{
    std::unique_ptr<htmlParserCtxt, ParserCtxtDeleter> ctxt(htmlNewParserCtxt());
    if (!ctxt)
        throw std::runtime_error("cannot create the HTML parser");
    const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;
    DocPtr doc(htmlCtxtReadMemory(ctxt.get(), html.constData(), static_cast<int>(html.size()), nullptr, encoding,
                                  options));
    if (!doc) {
        const xmlError* error = xmlCtxtGetLastError(ctxt.get());
        std::string text = error && error->message ? error->message : "the listing is not HTML";
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        throw std::runtime_error(text);
    }
    return doc;
}

}  // namespace

QStringList listing_links(const QByteArray& html)
{
    init_libxml_once();
    // The byte-order mark or the page's own charset declaration decide; the reply header never does.
    DocPtr doc = parse(html, nullptr);
    if (!doc->encoding && !has_byte_order_mark(html) && looks_like_utf8(html))
        doc = parse(html, "UTF-8");

    QStringList links;
    // Iterative walk: a hostile page must not be able to exhaust the stack.
    const xmlNode* const top = reinterpret_cast<const xmlNode*>(doc.get());
    const xmlNode* node = top->children;
    while (node) {
        if (is_anchor(node)) {
            if (const xmlAttr* attr = href_attribute(node))
                links.append(attribute_value(node, attr));
        }
        if (node->type == XML_ELEMENT_NODE && node->children) {
            node = node->children;
            continue;
        }
        while (node != top && !node->next)
            node = node->parent;
        node = node == top ? nullptr : node->next;
    }
    return links;
}
