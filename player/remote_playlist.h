#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The text of a playlist reply: in the charset that its Content-Type names when Qt knows it,
// else UTF-8.
QString decode_playlist_body(const QByteArray& body, const QByteArray& content_type);

// The playlist's first line that is neither empty nor a comment, trimmed and percent-decoded;
// nullopt when it has none. Every Unicode line break ends a line.
std::optional<QString> first_entry(const QString& body);
