#include "common/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <QDateTime>

#include <memory>

namespace fernet {
namespace {

constexpr unsigned char VERSION = 0x80;
constexpr int IV_SIZE = 16;
constexpr int MAC_SIZE = 32;
constexpr int HEADER_SIZE = 1 + 8 + IV_SIZE;

const auto BASE64_URL = QByteArray::Base64UrlEncoding;

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

bool is_url_safe_base64(const QByteArray& text)
{
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '=';
        if (!ok)
            return false;
    }
    return true;
}

// Strict URL-safe Base64: only the alphabet, padding where the length needs it.
std::optional<QByteArray> decode_base64(const QByteArray& text)
{
    if (text.isEmpty() || text.size() % 4 != 0 || !is_url_safe_base64(text))
        return std::nullopt;
    const int padding = text.endsWith("==") ? 2 : text.endsWith('=') ? 1 : 0;
    if (text.left(text.size() - padding).contains('='))
        return std::nullopt;
    const auto result = QByteArray::fromBase64Encoding(text, BASE64_URL | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

struct Keys {
    QByteArray signing;
    QByteArray encryption;
};

std::optional<Keys> split_key(const QByteArray& key, QString* error)
{
    const auto raw = decode_base64(key);
    if (!raw || raw->size() != 32) {
        *error = QStringLiteral("Fernet key must be 32 url-safe base64-encoded bytes.");
        return std::nullopt;
    }
    return Keys{raw->left(16), raw->mid(16)};
}

QByteArray hmac_sha256(const QByteArray& key, const QByteArray& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.constData(), key.size(), reinterpret_cast<const unsigned char*>(data.constData()),
         static_cast<size_t>(data.size()), out, &length);
    return QByteArray(reinterpret_cast<const char*>(out), static_cast<int>(length));
}

// AES-128-CBC with PKCS7 padding, either way.
std::optional<QByteArray> aes_cbc(bool encrypt, const QByteArray& key, const QByteArray& iv, const QByteArray& input)
{
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        return std::nullopt;
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* v = reinterpret_cast<const unsigned char*>(iv.constData());
    if (EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1)
        return std::nullopt;
    QByteArray output(input.size() + 16, Qt::Uninitialized);
    int written = 0;
    int final_written = 0;
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    if (EVP_CipherUpdate(context.get(), out, &written, reinterpret_cast<const unsigned char*>(input.constData()),
                         input.size()) != 1)
        return std::nullopt;
    if (EVP_CipherFinal_ex(context.get(), out + written, &final_written) != 1)
        return std::nullopt;
    output.resize(written + final_written);
    return output;
}

}  // namespace

QByteArray generate_key()
{
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return {};
    return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toBase64(BASE64_URL);
}

std::optional<QByteArray> encrypt(const QByteArray& key, const QByteArray& plaintext, QString* error)
{
    QByteArray iv(IV_SIZE, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), IV_SIZE) != 1) {
        *error = QStringLiteral("no random bytes for the IV");
        return std::nullopt;
    }
    const auto now = static_cast<std::uint64_t>(QDateTime::currentSecsSinceEpoch());
    return encrypt_at(key, plaintext, now, iv, error);
}

std::optional<QByteArray> encrypt_at(const QByteArray& key, const QByteArray& plaintext, std::uint64_t timestamp,
                                     const QByteArray& iv, QString* error)
{
    const auto keys = split_key(key, error);
    if (!keys)
        return std::nullopt;
    if (iv.size() != IV_SIZE) {
        *error = QStringLiteral("IV must be 16 bytes");
        return std::nullopt;
    }
    const auto ciphertext = aes_cbc(true, keys->encryption, iv, plaintext);
    if (!ciphertext) {
        *error = QStringLiteral("encryption failed");
        return std::nullopt;
    }
    QByteArray token;
    token.reserve(HEADER_SIZE + ciphertext->size() + MAC_SIZE);
    token.append(static_cast<char>(VERSION));
    for (int shift = 56; shift >= 0; shift -= 8)
        token.append(static_cast<char>((timestamp >> shift) & 0xff));
    token.append(iv);
    token.append(*ciphertext);
    token.append(hmac_sha256(keys->signing, token));
    return token.toBase64(BASE64_URL);
}

std::optional<QByteArray> decrypt(const QByteArray& key, const QByteArray& token, QString* error)
{
    const auto keys = split_key(key, error);
    if (!keys)
        return std::nullopt;
    const auto data = decode_base64(token);
    // An invalid token gets one text whatever its fault, so nothing is learnt from the message.
    const QString invalid = QStringLiteral("invalid token");
    if (!data || data->size() < HEADER_SIZE + 16 + MAC_SIZE ||
        static_cast<unsigned char>(data->at(0)) != VERSION ||
        (data->size() - HEADER_SIZE - MAC_SIZE) % 16 != 0) {
        *error = invalid;
        return std::nullopt;
    }
    const QByteArray signed_part = data->left(data->size() - MAC_SIZE);
    const QByteArray mac = data->right(MAC_SIZE);
    const QByteArray expected = hmac_sha256(keys->signing, signed_part);
    if (CRYPTO_memcmp(mac.constData(), expected.constData(), MAC_SIZE) != 0) {
        *error = invalid;
        return std::nullopt;
    }
    const QByteArray iv = data->mid(1 + 8, IV_SIZE);
    const auto plaintext = aes_cbc(false, keys->encryption, iv, signed_part.mid(HEADER_SIZE));
    if (!plaintext) {
        *error = invalid;
        return std::nullopt;
    }
    return *plaintext;
}

}  // namespace fernet
