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
