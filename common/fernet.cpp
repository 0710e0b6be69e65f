/*
 * Builds and opens Fernet tokens with OpenSSL. Encryption lays the version, time stamp, IV and
 * AES-CBC ciphertext out in one buffer, appends an HMAC over all of them and encodes the whole as
 * URL-safe Base64. Decryption walks the same layout backwards: decode, check the version and
 * sizes, verify the HMAC, then decrypt. Both directions split the decoded 32-byte key, whose first
 * half signs and second half encrypts. Failures come back as nullopt or false with a text in the
 * caller's error string, while key generation reports failure with an empty array.
 */
#include "common/fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <ctime>
#include <memory>

namespace fernet {
namespace {

constexpr int kKeySize = 32;
constexpr int kHalfKey = 16;
constexpr int kBlock = 16;
constexpr int kMacSize = 32;
// 1 + 8 + 16 = 25 bytes, so the ciphertext starts at offset 25 and the IV at offset 9.
constexpr int kHeaderSize = 1 + 8 + kBlock;  // version, time stamp, IV
constexpr unsigned char kVersion = 0x80;

// Lets the early returns of encrypt_at and decrypt_in_place free the OpenSSL context without a
// cleanup branch of their own.
struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// A null error pointer is allowed and means that the caller does not want the text.
void set_error(QString* error, const char* text)
{
    if (error)
        *error = QString::fromUtf8(text);
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of each character of the URL-safe alphabet; -1 for every other byte.
struct DecodeTable {
    // Signed, so that -1 can mark a byte outside the alphabet beside the values 0 to 63.
    signed char value[256];
    constexpr DecodeTable() : value()
    {
        for (int i = 0; i < 256; ++i)
            value[i] = -1;
        // The bound is 64 and not the array's size, which also counts the terminating zero; that
        // byte must stay -1.
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
};
constexpr DecodeTable kDecode;

// Strict URL-safe Base64 with padding: whole quartets, only the alphabet, "=" only at the end.
// Qt's decoder passes over stray characters, which would let a damaged key or token through.
// Decoded in place, front to back: each quartet's bytes land before the quartet itself. A token
// is a megabyte and more.
bool decode_base64_in_place(QByteArray& text)
{
    const int size = text.size();
    if (size % 4 != 0)
        return false;
    // data() detaches the array from any copy that shares its buffer, so the writes below don't
    // reach the caller's other copies.
    auto* const data = reinterpret_cast<unsigned char*>(text.data());
    const unsigned char* in = data;
    int padding = 0;
    // At most two '=' are taken as padding. In "A===" the third one remains among the data
    // characters, where the table gives -1 and the text is refused.
    if (size >= 2 && in[size - 1] == '=' && in[size - 2] == '=')
        padding = 2;
    else if (size >= 1 && in[size - 1] == '=')
        padding = 1;
    const int data_chars = size - padding;
    unsigned char* o = data;
    const int whole = data_chars - data_chars % 4;
    for (int i = 0; i < whole; i += 4) {
        const int a = kDecode.value[in[i]];
        const int b = kDecode.value[in[i + 1]];
        const int c = kDecode.value[in[i + 2]];
        const int d = kDecode.value[in[i + 3]];
        // -1 has every bit set, so a single bad character makes the combined value negative; one
        // test covers all four.
        if ((a | b | c | d) < 0)
            return false;
        // Four 6-bit values make 24 bits, or three bytes: "TWFu" gives 19, 22, 5 and 46, which is
        // 0x4D616E, "Man".
        const quint32 bits = (static_cast<quint32>(a) << 18) | (static_cast<quint32>(b) << 12)
                             | (static_cast<quint32>(c) << 6) | static_cast<quint32>(d);
        *o++ = static_cast<unsigned char>(bits >> 16);
        *o++ = static_cast<unsigned char>(bits >> 8);
        *o++ = static_cast<unsigned char>(bits);
    }
    // The bits that padding leaves over are not examined.
    const int rest = data_chars - whole;
    // With whole quartets and at most two '=', rest is 0, 2 or 3, never 1.
    if (rest > 0) {
        quint32 bits = 0;
        for (int i = 0; i < rest; ++i) {
            const int v = kDecode.value[in[whole + i]];
            if (v < 0)
                return false;
            bits = (bits << 6) | static_cast<quint32>(v);
        }
        // Moves the bits to the top of the 24, as in a full quartet. "TQ==" gives 19 and 16, so
        // 1232; shifted left by 12, its top byte is 77, "M".
        bits <<= 6 * (4 - rest);
        *o++ = static_cast<unsigned char>(bits >> 16);
        if (rest == 3)
            *o++ = static_cast<unsigned char>(bits >> 8);
    }
    text.resize(static_cast<int>(o - data));
    return true;
}

// Takes its argument by value because the decoding overwrites it; the caller's array keeps its
// text.
std::optional<QByteArray> decode_base64(QByteArray text)
{
    if (!decode_base64_in_place(text))
        return std::nullopt;
    return text;
}

QByteArray encode_base64(const char* data, int size)
{
    // Rounds up to whole quartets: 32 bytes give 34 / 3 * 4 = 44 characters.
    QByteArray out((size + 2) / 3 * 4, Qt::Uninitialized);
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    char* o = out.data();
    const int whole = size - size % 3;
    for (int i = 0; i < whole; i += 3) {
        const quint32 bits = (static_cast<quint32>(in[i]) << 16) | (static_cast<quint32>(in[i + 1]) << 8) | in[i + 2];
        *o++ = kAlphabet[bits >> 18];
        *o++ = kAlphabet[(bits >> 12) & 0x3F];
        *o++ = kAlphabet[(bits >> 6) & 0x3F];
        *o++ = kAlphabet[bits & 0x3F];
    }
    // One byte left over fills two characters and two '='; two bytes fill three characters and one
    // '='.
    if (size - whole == 1) {
        const quint32 bits = static_cast<quint32>(in[whole]) << 16;
        *o++ = kAlphabet[bits >> 18];
        *o++ = kAlphabet[(bits >> 12) & 0x3F];
        *o++ = '=';
        *o++ = '=';
    } else if (size - whole == 2) {
        const quint32 bits = (static_cast<quint32>(in[whole]) << 16) | (static_cast<quint32>(in[whole + 1]) << 8);
        *o++ = kAlphabet[bits >> 18];
        *o++ = kAlphabet[(bits >> 12) & 0x3F];
        *o++ = kAlphabet[(bits >> 6) & 0x3F];
        *o++ = '=';
    }
    return out;
}

QByteArray encode_base64(const QByteArray& bytes)
{
    return encode_base64(bytes.constData(), bytes.size());
}

// The length is checked after decoding, since well-formed Base64 may hold any number of bytes. The
// callers rely on exactly 32 when they point into the second half.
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

// Signs size bytes at data with the first half of the raw key.
bool hmac_sha256(const QByteArray& raw_key, const char* data, int size, unsigned char* mac)
{
    unsigned int length = 0;
    return HMAC(EVP_sha256(), raw_key.constData(), kHalfKey, reinterpret_cast<const unsigned char*>(data),
                static_cast<size_t>(size), mac, &length)
           && length == kMacSize;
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
    // A clock that reports failure or a time before 1970 is negative and would turn into a huge
    // unsigned number, so it is stamped as 0.
    return encrypt_at(key, plaintext, now < 0 ? 0 : static_cast<std::uint64_t>(now), iv, error);
}

std::optional<QByteArray> encrypt_at(const QByteArray& key, const QByteArray& plaintext, std::uint64_t timestamp,
                                     const QByteArray& iv, QString* error)
{
    const std::optional<QByteArray> raw_key = decode_key(key, error);
    if (!raw_key)
        return std::nullopt;
    if (iv.size() != kBlock) {
        set_error(error, "the initialization vector must be 16 bytes");
        return std::nullopt;
    }
    const unsigned char* encryption_key = bytes_of(*raw_key) + kHalfKey;

    // Version, time stamp, IV, ciphertext and MAC are written in place into one buffer sized for
    // the longest ciphertext.
    const std::unique_ptr<unsigned char[]> token(
        new unsigned char[static_cast<size_t>(kHeaderSize) + static_cast<size_t>(plaintext.size()) + kBlock
                          + kMacSize]);
    unsigned char* const out = token.get();
    out[0] = kVersion;
    // Most significant byte first: i = 0 shifts by 56, i = 7 by 0.
    for (int i = 0; i < 8; ++i)
        out[1 + i] = static_cast<unsigned char>((timestamp >> (56 - 8 * i)) & 0xFF);
    std::memcpy(out + 1 + 8, iv.constData(), kBlock);

    CipherContext ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int final_written = 0;
    unsigned char* ciphertext = out + kHeaderSize;
    // CBC padding adds 1 to 16 bytes, a full block when the plaintext already ends on one. The
    // update writes the complete blocks and the final call the padded last one, directly behind
    // them.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_key, bytes_of(iv)) != 1
        || EVP_EncryptUpdate(ctx.get(), ciphertext, &written, bytes_of(plaintext), plaintext.size()) != 1
        || EVP_EncryptFinal_ex(ctx.get(), ciphertext + written, &final_written) != 1) {
        set_error(error, "encryption failed");
        return std::nullopt;
    }
    // The true length is known once the final call has run. 16 bytes of plaintext give 32 of
    // ciphertext, so 57 signed bytes and 89 with the MAC.
    const int signed_size = kHeaderSize + written + final_written;
    if (!hmac_sha256(*raw_key, reinterpret_cast<const char*>(out), signed_size, out + signed_size)) {
        set_error(error, "signing failed");
        return std::nullopt;
    }
    return encode_base64(reinterpret_cast<const char*>(out), signed_size + kMacSize);
}

std::optional<QByteArray> decrypt(const QByteArray& key, const QByteArray& token, QString* error)
{
    QByteArray data = token;
    if (!decrypt_in_place(key, data, error))
        return std::nullopt;
    return data;
}

// The key is decoded first, so a bad key is reported before the token is changed. The later steps
// each work on what the one before left in the buffer.
bool decrypt_in_place(const QByteArray& key, QByteArray& token, QString* error)
{
    const std::optional<QByteArray> raw_key = decode_key(key, error);
    if (!raw_key)
        return false;
    // Base64, check and decryption all work in the token's own buffer: a cache's token is
    // megabytes, and each further buffer of that size costs its page faults.
    if (!decode_base64_in_place(token)) {
        set_error(error, "invalid token: not URL-safe Base64");
        return false;
    }
    // Where char is signed, the byte 0x80 reads as -128 and would never equal kVersion without the
    // cast.
    if (token.isEmpty() || static_cast<unsigned char>(token.at(0)) != kVersion) {
        set_error(error, "invalid token: unknown version");
        return false;
    }
    // Negative for a token shorter than 57 bytes, which the next test catches too. Even an empty
    // plaintext encrypts to one block, so the shortest token that passes has 73 bytes.
    const int ciphertext_size = token.size() - kHeaderSize - kMacSize;
    if (ciphertext_size < kBlock) {
        set_error(error, "invalid token: too short");
        return false;
    }
    if (ciphertext_size % kBlock != 0) {
        set_error(error, "invalid token: ciphertext is not whole blocks");
        return false;
    }

    auto* const bytes = reinterpret_cast<unsigned char*>(token.data());
    const int signed_size = token.size() - kMacSize;
    unsigned char expected[kMacSize];
    // Must come before the decryption, which overwrites the very bytes that were signed.
    // CRYPTO_memcmp takes the same time wherever the first difference lies, unlike memcmp.
    if (!hmac_sha256(*raw_key, token.constData(), signed_size, expected)
        || CRYPTO_memcmp(expected, bytes + signed_size, kMacSize) != 0) {
        set_error(error, "invalid token: signature does not match");
        return false;
    }

    // The IV is read by the init, before the blocks after it are overwritten; CBC decryption
    // may write over its own input when both are the same place.
    unsigned char* const ciphertext = bytes + kHeaderSize;
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int final_written = 0;
    if (!ctx
        || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, bytes_of(*raw_key) + kHalfKey, bytes + 1 + 8) != 1
        || EVP_DecryptUpdate(ctx.get(), ciphertext, &written, ciphertext, ciphertext_size) != 1) {
        set_error(error, "decryption failed");
        return false;
    }
    // The update holds the last block back; this call checks its padding and yields the 0 to 15
    // bytes of plaintext in it.
    if (EVP_DecryptFinal_ex(ctx.get(), ciphertext + written, &final_written) != 1) {
        set_error(error, "invalid token: bad padding");
        return false;
    }
    // The header goes first, which moves the plaintext to the front; the resize then cuts off the
    // padding and MAC. In the other order the cut would take the plaintext's last 25 bytes.
    token.remove(0, kHeaderSize);
    token.resize(written + final_written);
    return true;
}

}  // namespace fernet
