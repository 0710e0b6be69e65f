#pragma once

#include <QByteArray>
#include <QStringList>

// The href values of every <a> element of an HTML listing, in document order, character
// references resolved. The page's charset is chosen before it is parsed, once: its byte-order mark,
// else the charset of content_type (the reply's Content-Type), else the page's own declaration, else
// UTF-8 when the bytes are valid UTF-8, else what detection finds, else Latin-1. No nesting depth or
// NUL byte cuts the page short. Throws std::runtime_error when the body cannot be parsed at all.
QStringList listing_links(const QByteArray& html, const QByteArray& content_type = QByteArray());

// The charset listing_links reads html in, by the rules above, as Qt names it.
QByteArray listing_charset(const QByteArray& html, const QByteArray& content_type = QByteArray());
