#pragma once

#include <QByteArray>
#include <QStringList>

// The href values of every <a> element of an HTML listing, in document order, character
// references resolved. The bytes are decoded by their byte-order mark or the page's own charset
// declaration, else by detection; the HTTP reply's charset is deliberately not consulted.
// Throws std::runtime_error when the body cannot be parsed at all.
QStringList listing_links(const QByteArray& html);
