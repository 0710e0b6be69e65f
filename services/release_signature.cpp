/*
 * Checks a file on disk against a detached Ed25519 signature with OpenSSL. The key and signature
 * lengths are tested first, then the file is mapped and verified in one call. The first step that
 * fails puts its reason into *error, if given, and returns false; true comes only from a matching
 * signature.
 */
#include "services/release_signature.h"

#include <QFile>

#include <openssl/evp.h>

#include <memory>

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Ed25519's fixed raw lengths. OpenSSL is given these constants and not the arrays' sizes, so the
// tests on entry keep it from reading past a shorter array.
constexpr int kPublicKeySize = 32;
constexpr int kSignatureSize = 64;

}  // namespace

bool verify_release_signature(const QString& path, const QByteArray& signature, const QByteArray& public_key,
                              QString* error)
{
    auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (public_key.size() != kPublicKeySize)
        return fail(QStringLiteral("no release key in this build"));
    if (signature.size() != kSignatureSize)
        return fail(QStringLiteral("signature of %1 bytes").arg(signature.size()));

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
    const qint64 size = file.size();
    // Ed25519 signs the message whole; a mapping lets the system page the archive in and out.
    const uchar* data = nullptr;
    // An empty file cannot be mapped, yet an empty message can be signed; this byte gives a valid
    // pointer to go with length 0.
    static const uchar nothing = 0;
    if (size > 0) {
        data = file.map(0, size);
        if (!data)
            return fail(file.errorString());
    } else {
        data = &nothing;
    }

    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.constData()), kPublicKeySize));
    std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
    // No digest is named because Ed25519 hashes internally, and OpenSSL refuses one here.
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return fail(QStringLiteral("the release key cannot be used"));
    const int verdict = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                                         kSignatureSize, data, static_cast<size_t>(size));
    // A mismatch gives 0 and other errors may give a negative value, so only 1 is accepted.
    if (verdict != 1)
        return fail(QStringLiteral("the signature does not match the archive"));
    return true;
}
