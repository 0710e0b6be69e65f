/*
 * Turns the raw bytes of an HTML page into its links in three steps: choose one charset, convert
 * the page to UTF-8, then let libxml2 parse it and walk the tree for anchors. The charset helpers
 * each return an empty name when they have no answer, and listing_charset takes the first that is
 * not empty. Objects of the C libraries sit in unique_ptr with matching deleters, so early returns
 * and exceptions free them too. Calls share only the one-time libxml2 setup and constant statics.
 */
#include "catalogue/listing_parser.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <uchardet/uchardet.h>

#include <QRegularExpression>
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
// Strings that libxml2 hands out must go back through xmlFree, not delete or free.
struct XmlCharDeleter {
    void operator()(xmlChar* text) const { xmlFree(text); }
};
struct DetectorDeleter {
    void operator()(uchardet_t detector) const { uchardet_delete(detector); }
};

void init_libxml_once()
{
    // libxml2 wants its globals set up before several threads parse at once.
    static std::once_flag once;
    // A thread that arrives during the first call waits until the setup is complete.
    std::call_once(once, [] { xmlInitParser(); });
}

bool is_anchor(const xmlNode* node)
{
    // The type is tested first because text, comment and other nodes are in the tree as well.
    return node->type == XML_ELEMENT_NODE && node->name
           && xmlStrcasecmp(node->name, reinterpret_cast<const xmlChar*>("a")) == 0;
}

// The parser lower-cases attribute names already; the scan keeps other spellings too.
const xmlAttr* href_attribute(const xmlNode* node)
{
    // properties belongs to element nodes only, so callers must have checked the node with
    // is_anchor first. The first match wins when a name occurs twice.
    for (const xmlAttr* attr = node->properties; attr; attr = attr->next) {
        if (attr->name && xmlStrcasecmp(attr->name, reinterpret_cast<const xmlChar*>("href")) == 0)
            return attr;
    }
    return nullptr;
}

QString attribute_value(const xmlNode* node, const xmlAttr* attr)
{
    // The value is stored as a list of child nodes; the last argument asks for entity references
    // to be replaced by their text. The returned string is the caller's to free.
    std::unique_ptr<xmlChar, XmlCharDeleter> value(xmlNodeListGetString(node->doc, attr->children, 1));
    if (!value)
        return QString();
    return QString::fromUtf8(reinterpret_cast<const char*>(value.get()));
}

// These names do not pass through known_charset, so they must be spellings that codecForName
// accepts and that to_utf8 compares with.
QByteArray byte_order_mark_charset(const QByteArray& bytes)
{
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return "UTF-8";
    if (bytes.startsWith("\xFF\xFE"))
        return "UTF-16LE";
    if (bytes.startsWith("\xFE\xFF"))
        return "UTF-16BE";
    return {};
}

// A charset name as Qt names it when Qt can decode it, else empty.
QByteArray known_charset(const QByteArray& name)
{
    const QByteArray trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return {};
    QTextCodec* codec = QTextCodec::codecForName(trimmed);
    // The codec's own name replaces the spelling given, so "utf-8" becomes "UTF-8", the only form
    // to_utf8 compares with. An unknown name gives an empty result and the next candidate gets its
    // turn.
    return codec ? codec->name() : QByteArray();
}

// The charset parameter of a Content-Type value.
QByteArray content_type_charset(const QByteArray& content_type)
{
    // For text/html; charset="windows-1251" the second part matches, mid(8) drops the eight
    // characters of charset=, and the quotes are cut off, leaving windows-1251.
    for (const QByteArray& part : content_type.split(';')) {
        const QByteArray param = part.trimmed();
        if (param.toLower().startsWith("charset=")) {
            QByteArray value = param.mid(8).trimmed();
            // The size test keeps a lone quote from counting as both the opening and the closing
            // one.
            if (value.size() >= 2 && (value.startsWith('"') || value.startsWith('\'')) && value.endsWith(value.at(0)))
                value = value.mid(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

// The page's own declaration, looked for where browsers look: an XML declaration, or a meta element
// (charset= or the http-equiv form) in the first few kilobytes.
QByteArray declared_charset(const QByteArray& html)
{
    static const QRegularExpression xml(QStringLiteral("^<\\?xml\\s[^>]*?encoding\\s*=\\s*[\"']([A-Za-z0-9_.:+-]+)"),
                                        QRegularExpression::CaseInsensitiveOption);
    // [^>]*? keeps the match inside one tag. The optional quote lets one pattern take both
    // charset="x" and content="text/html; charset=x".
    static const QRegularExpression meta(QStringLiteral("<meta\\s[^>]*?charset\\s*=\\s*[\"']?\\s*([A-Za-z0-9_.:+-]+)"),
                                         QRegularExpression::CaseInsensitiveOption);
    // Latin-1 turns every byte into one character, so the ASCII markup can be searched before the
    // real charset is known.
    const QString head = QString::fromLatin1(html.left(4096));
    for (const QRegularExpression* pattern : {&xml, &meta}) {
        const QRegularExpressionMatch match = pattern->match(head);
        if (match.hasMatch())
            return match.captured(1).toLatin1();
    }
    return {};
}

bool is_valid_utf8(const QByteArray& bytes)
{
    QTextCodec::ConverterState state;
    // 106 is the registered MIB number of UTF-8.
    QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
    // remainingChars counts a sequence cut off at the end of the bytes, which makes them invalid
    // too. An empty page counts as valid.
    return state.invalidChars == 0 && state.remainingChars == 0;
}

QByteArray detected_charset(const QByteArray& bytes)
{
    std::unique_ptr<struct uchardet, DetectorDeleter> detector(uchardet_new());
    if (!detector)
        return {};
    if (uchardet_handle_data(detector.get(), bytes.constData(), static_cast<size_t>(bytes.size())) != 0)
        return {};
    // The detector settles on its answer only once it is told that the data has ended.
    uchardet_data_end(detector.get());
    const char* name = uchardet_get_charset(detector.get());
    // The name belongs to the detector, so it is copied before the detector is deleted.
    return name ? QByteArray(name) : QByteArray();
}

using DocPtr = std::unique_ptr<xmlDoc, DocDeleter>;

// utf8 is the whole page as UTF-8: the parser is told so and ignores the page's own declaration.
DocPtr parse_utf8(const QByteArray& utf8)
{
    std::unique_ptr<htmlParserCtxt, ParserCtxtDeleter> ctxt(htmlNewParserCtxt());
    if (!ctxt)
        throw std::runtime_error("cannot create the HTML parser");
    // HUGE lifts the nesting limit: a page that leaves its rows open nests one level per row.
    const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET
                        | HTML_PARSE_IGNORE_ENC | XML_PARSE_HUGE;
    // The document does not belong to the context, so it outlives ctxt and passes to the caller.
    DocPtr doc(
        htmlCtxtReadMemory(ctxt.get(), utf8.constData(), static_cast<int>(utf8.size()), nullptr, "UTF-8", options));
    if (!doc) {
        const xmlError* error = xmlCtxtGetLastError(ctxt.get());
        std::string text = error && error->message ? error->message : "the listing is not HTML";
        // libxml2 ends its messages with a line break, which does not belong in the exception's
        // text.
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        throw std::runtime_error(text);
    }
    return doc;
}

// The page as UTF-8 without NUL characters, which would end it for the parser.
QByteArray to_utf8(const QByteArray& html, const QByteArray& charset)
{
    static const QByteArray replacement("\xEF\xBF\xBD");
    // Bytes already in UTF-8 are not decoded: only the byte-order mark goes, and each NUL byte
    // becomes the three bytes of U+FFFD.
    if (charset == "UTF-8") {
        QByteArray bytes = html.startsWith("\xEF\xBB\xBF") ? html.mid(3) : html;
        if (bytes.contains('\0'))
            bytes.replace('\0', replacement);
        return bytes;
    }
    // The codec is used without a null check, so charset must be a name that listing_charset
    // returned.
    QString text = QTextCodec::codecForName(charset)->toUnicode(html);
    // Replacing has to follow decoding: in UTF-16 a zero byte is half of many ordinary characters.
    text.replace(QChar(0), QChar::ReplacementCharacter);
    return text.toUtf8();
}

}  // namespace

QByteArray listing_charset(const QByteArray& html, const QByteArray& content_type)
{
    // The order of the list is the order of preference. All three candidates are computed before
    // the loop looks at the first.
    for (const QByteArray& candidate :
         {byte_order_mark_charset(html), known_charset(content_type_charset(content_type)),
          known_charset(declared_charset(html))}) {
        if (!candidate.isEmpty())
            return candidate;
    }
    // Plain ASCII passes this test, so detection sees only pages with bytes that are not valid
    // UTF-8.
    if (is_valid_utf8(html))
        return "UTF-8";
    const QByteArray detected = known_charset(detected_charset(html));
    // Latin-1 gives every byte a character, so the last resort cannot fail to decode.
    return detected.isEmpty() ? QByteArray("ISO-8859-1") : detected;
}

QStringList listing_links(const QByteArray& html, const QByteArray& content_type)
{
    init_libxml_once();
    const DocPtr doc = parse_utf8(to_utf8(html, listing_charset(html, content_type)));

    QStringList links;
    // Iterative walk: a hostile page must not be able to exhaust the stack.
    const xmlNode* const top = reinterpret_cast<const xmlNode*>(doc.get());
    const xmlNode* node = top->children;
    while (node) {
        if (is_anchor(node)) {
            if (const xmlAttr* attr = href_attribute(node))
                links.append(attribute_value(node, attr));
        }
        // Only elements are entered; the children of other node types, such as a DTD, are passed
        // over.
        if (node->type == XML_ELEMENT_NODE && node->children) {
            node = node->children;
            continue;
        }
        // Climbs until a node has a next sibling. In <p><a>x</a></p><p>, the walk goes from the
        // text x up through a to the first p, then on to the second. Reaching top means that the
        // whole page has been seen.
        while (node != top && !node->next)
            node = node->parent;
        node = node == top ? nullptr : node->next;
    }
    return links;
}
