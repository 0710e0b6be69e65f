#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

// A token store: one Fernet token in a data file, the store's own key in a key file. Both the
// catalogue cache and the favorites use it. Failures are thrown as std::runtime_error whose
// what() is the failure's own text (UTF-8); callers turn them into their messages.
namespace token_store {

using Value = nlohmann::ordered_json;

// The key file's whole content; when the file is missing, a new key is made and written first
// (owner-only on POSIX).
QByteArray get_key(const QString& key_file);

// Serializes value (maps, lists and texts only), encrypts it under key and replaces data_file
// atomically: a failed write leaves the previous token whole.
void write(const QString& data_file, const QByteArray& key, const Value& value);

// Reads data_file, opens its token under key and deserializes it.
Value read(const QString& data_file, const QByteArray& key);

// The same two steps for a plaintext that the caller serializes itself.
void write_plaintext(const QString& data_file, const QByteArray& key, const QByteArray& plaintext);
QByteArray read_plaintext(const QString& data_file, const QByteArray& key);

// The one serialization of both stores: UTF-8 JSON, maps as objects with their keys in order,
// lists as arrays, texts as strings. Decoding anything else, or trailing bytes, throws.
QByteArray serialize(const Value& value);
Value deserialize(const QByteArray& bytes);

}  // namespace token_store
