#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

// Fernet tokens (version 0x80, AES-128-CBC + HMAC-SHA256), the published format.
namespace fernet {

// 32 bytes from the OS's cryptographic random source, URL-safe Base64 with padding: 44 characters.
QByteArray generate_key();

// Encrypts with a fresh IV and the current time.
// Fails (nullopt, *error set) when the key is not the URL-safe Base64 of exactly 32 bytes.
std::optional<QByteArray> encrypt(const QByteArray& key, const QByteArray& plaintext, QString* error);

// Encrypts with the given time stamp and 16-byte IV.
std::optional<QByteArray> encrypt_at(const QByteArray& key, const QByteArray& plaintext, std::uint64_t timestamp,
                                     const QByteArray& iv, QString* error);

// Verifies and decrypts without a time-to-live: the time stamp is not examined.
std::optional<QByteArray> decrypt(const QByteArray& key, const QByteArray& token, QString* error);
// The same in token's own buffer, which holds the plaintext after success (and is spoilt after
// a failure): for large tokens.
bool decrypt_in_place(const QByteArray& key, QByteArray& token, QString* error);

}  // namespace fernet
