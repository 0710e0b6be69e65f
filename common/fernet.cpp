#include "common/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <ctime>
#include <memory>

namespace fernet {
namespace {

constexpr int kKeySize = 32;
constexpr int kHalfKey = 16;
constexpr int kBlock = 16;
constexpr int kMacSize = 32;
constexpr int kHeaderSize = 1 + 8 + kBlock;  // version, time stamp, IV
constexpr unsigned char kVersion = 0x80;

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

void set_error(QString* error, const char* text)
{
    if (error)
        *error = QString::fromUtf8(text);
}

int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

// Strict URL-safe Base64 with padding: whole quartets, only the alphabet, "=" only at the end.
// Qt's decoder passes over stray characters, which would let a damaged key or token through.
std::optional<QByteArray> decode_base64(const QByteArray& text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    int padding = 0;
    if (text.endsWith("=="))
        padding = 2;
    else if (text.endsWith('='))
        padding = 1;
    const int data_chars = text.size() - padding;
    QByteArray out;
    out.reserve(text.size() / 4 * 3);
    quint32 buffer = 0;
    int bits = 0;
    for (int i = 0; i < data_chars; ++i) {
        const int value = base64_value(text[i]);
        if (value < 0)
            return std::nullopt;
        buffer = (buffer << 6) | static_cast<quint32>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.append(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

QByteArray encode_base64(const QByteArray& bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding);
}

std::optional<QByteArray> decode_key(const QByteArray& key, QString* error)
{
    std::optional<QByteArray> raw = decode_base64(key);
    if (!raw || raw->size() != kKeySize) {
        set_error(error, "invalid Fernet key: not the URL-safe Base64 of 32 bytes");
        return std::nullopt;
    }
    return raw;
}

const unsigned char* bytes_of(const QByteArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}

QByteArray hmac_sha256(const QByteArray& signing_key, const QByteArray& data)
{
    QByteArray mac(kMacSize, '\0');
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), signing_key.constData(), signing_key.size(), bytes_of(data),
              static_cast<size_t>(data.size()), reinterpret_cast<unsigned char*>(mac.data()), &length)
        || length != kMacSize)
        return QByteArray();
    return mac;
}

}  // namespace

QByteArray generate_key()
{
    QByteArray raw(kKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), kKeySize) != 1)
        return QByteArray();
    return encode_base64(raw);
}

std::optional<QByteArray> encrypt(const QByteArray& key, const QByteArray& plaintext, QString* error)
{
    QByteArray iv(kBlock, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), kBlock) != 1) {
        set_error(error, "no random bytes for the initialization vector");
        return std::nullopt;
    }
    const std::time_t now = std::time(nullptr);
    return encrypt_at(key, plaintext, now < 0 ? 0 : static_cast<std::uint64_t>(now), iv, error);
}

std::optional<QByteArray> encrypt_at(const QByteArray& key, const QByteArray& plaintext,
                                     std::uint64_t timestamp, const QByteArray& iv, QString* error)
{
    const std::optional<QByteArray> raw_key = decode_key(key, error);
    if (!raw_key)
        return std::nullopt;
    if (iv.size() != kBlock) {
        set_error(error, "the initialization vector must be 16 bytes");
        return std::nullopt;
    }
    const QByteArray signing_key = raw_key->left(kHalfKey);
    const QByteArray encryption_key = raw_key->mid(kHalfKey);

    QByteArray token;
    token.reserve(kHeaderSize + plaintext.size() + kBlock + kMacSize);
    token.append(static_cast<char>(kVersion));
    for (int shift = 56; shift >= 0; shift -= 8)
        token.append(static_cast<char>((timestamp >> shift) & 0xFF));
    token.append(iv);

    CipherContext ctx(EVP_CIPHER_CTX_new());
    QByteArray ciphertext(plaintext.size() + kBlock, '\0');
    int written = 0;
    int final_written = 0;
    auto* out = reinterpret_cast<unsigned char*>(ciphertext.data());
    if (!ctx
        || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, bytes_of(encryption_key),
                              bytes_of(iv)) != 1
        || EVP_EncryptUpdate(ctx.get(), out, &written, bytes_of(plaintext), plaintext.size()) != 1
        || EVP_EncryptFinal_ex(ctx.get(), out + written, &final_written) != 1) {
        set_error(error, "encryption failed");
        return std::nullopt;
    }
    ciphertext.resize(written + final_written);
    token.append(ciphertext);

    const QByteArray mac = hmac_sha256(signing_key, token);
    if (mac.isEmpty()) {
        set_error(error, "signing failed");
        return std::nullopt;
    }
    token.append(mac);
    return encode_base64(token);
}

std::optional<QByteArray> decrypt(const QByteArray& key, const QByteArray& token, QString* error)
{
    const std::optional<QByteArray> raw_key = decode_key(key, error);
    if (!raw_key)
        return std::nullopt;
    const std::optional<QByteArray> data = decode_base64(token);
    if (!data) {
        set_error(error, "invalid token: not URL-safe Base64");
        return std::nullopt;
    }
    if (data->isEmpty() || static_cast<unsigned char>(data->at(0)) != kVersion) {
        set_error(error, "invalid token: unknown version");
        return std::nullopt;
    }
    const int ciphertext_size = data->size() - kHeaderSize - kMacSize;
    if (ciphertext_size < kBlock) {
        set_error(error, "invalid token: too short");
        return std::nullopt;
    }
    if (ciphertext_size % kBlock != 0) {
        set_error(error, "invalid token: ciphertext is not whole blocks");
        return std::nullopt;
    }

    const QByteArray signing_key = raw_key->left(kHalfKey);
    const QByteArray encryption_key = raw_key->mid(kHalfKey);
    const QByteArray signed_part = data->left(data->size() - kMacSize);
    const QByteArray expected = hmac_sha256(signing_key, signed_part);
    if (expected.isEmpty()
        || CRYPTO_memcmp(expected.constData(), data->constData() + signed_part.size(), kMacSize) != 0) {
        set_error(error, "invalid token: signature does not match");
        return std::nullopt;
    }

    const QByteArray iv = data->mid(1 + 8, kBlock);
    const QByteArray ciphertext = data->mid(kHeaderSize, ciphertext_size);
    CipherContext ctx(EVP_CIPHER_CTX_new());
    QByteArray plaintext(ciphertext_size + kBlock, '\0');
    int written = 0;
    int final_written = 0;
    auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
    if (!ctx
        || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, bytes_of(encryption_key),
                              bytes_of(iv)) != 1
        || EVP_DecryptUpdate(ctx.get(), out, &written, bytes_of(ciphertext), ciphertext.size()) != 1) {
        set_error(error, "decryption failed");
        return std::nullopt;
    }
    if (EVP_DecryptFinal_ex(ctx.get(), out + written, &final_written) != 1) {
        set_error(error, "invalid token: bad padding");
        return std::nullopt;
    }
    plaintext.resize(written + final_written);
    return plaintext;
}

}  // namespace fernet
