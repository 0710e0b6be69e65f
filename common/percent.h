#pragma once

#include <QByteArray>
#include <QString>

// Percent decoding as the catalogue uses it: "%XX" with two hex digits is one byte, byte runs are
// read as UTF-8 (malformed sequences become U+FFFD), a "%" without two hex digits stays, "+" stays.
QString percent_decode(const QString& text);

// Makes a URL valid to send: characters a URL cannot carry unescaped (blanks, non-ASCII, controls
// and the like) are percent-encoded from their UTF-8 bytes; "%" followed by two hex digits and the
// reserved characters stay as they are; a "%" not followed by two hex digits becomes "%25".
QByteArray make_url_valid(const QString& url);

// A URL that the crawl made from decoded names, with "#" and "?" after its host escaped as "%23" and
// "%3F": there they are parts of folder and station names, never a fragment or a query.
QString escape_name_delimiters(const QString& url);
