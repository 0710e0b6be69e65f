// Fernet under one fixed key. The input is read twice: as a token to open, and as a plaintext to
// seal and open again.
#include "common/fernet.h"
#include "fuzz_support.h"

namespace {

// The key of the format's published test vectors, so that their tokens make good seeds.
const QByteArray KEY = QByteArrayLiteral("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=");

QByteArray token_bytes(const QByteArray& token)
{
    return QByteArray::fromBase64(token, QByteArray::Base64UrlEncoding);
}

std::uint64_t big_endian(const QByteArray& bytes)
{
    std::uint64_t value = 0;
    for (const char c : bytes)
        value = (value << 8) | static_cast<unsigned char>(c);
    return value;
}

// Whatever opens must be exactly what the sealing side makes of its plaintext with the token's
// own time stamp and IV: anything else would be a token the key's holder never made.
void check_opened(const QByteArray& token, const QByteArray& plaintext)
{
    const QByteArray raw = token_bytes(token);
    fuzz_check(raw.size() >= 1 + 8 + 16 + 16 + 32, "an opened token holds all its fields");
    const std::optional<QByteArray> resealed =
        fernet::encrypt_at(KEY, plaintext, big_endian(raw.mid(1, 8)), raw.mid(9, 16), nullptr);
    fuzz_check(resealed.has_value(), "an opened plaintext can be sealed again");
    fuzz_check(token_bytes(*resealed) == raw, "only a token the key made opens");
}

void check_round_trip(const QByteArray& input)
{
    QByteArray iv = input.left(16);
    iv.append(QByteArray(16 - iv.size(), '\0'));
    const std::uint64_t timestamp = big_endian(input.left(8));
    QString error;
    const std::optional<QByteArray> token = fernet::encrypt_at(KEY, input, timestamp, iv, &error);
    fuzz_check(token.has_value(), "any plaintext can be sealed");
    const std::optional<QByteArray> opened = fernet::decrypt(KEY, *token, &error);
    fuzz_check(opened.has_value(), "a sealed token opens");
    fuzz_check(*opened == input, "a sealed token opens to its plaintext");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray input = input_bytes(data, size);
    QString error;
    const std::optional<QByteArray> plaintext = fernet::decrypt(KEY, input, &error);
    if (plaintext)
        check_opened(input, *plaintext);
    else
        fuzz_check(!error.isEmpty(), "a refused token says why");

    // The cache reader opens its token in the token's own buffer; it must judge every token alike.
    QByteArray in_place = input;
    QString in_place_error;
    const bool opened_in_place = fernet::decrypt_in_place(KEY, in_place, &in_place_error);
    fuzz_check(opened_in_place == plaintext.has_value(), "both ways of opening accept the same tokens");
    if (opened_in_place)
        fuzz_check(in_place == *plaintext, "both ways of opening give the same plaintext");

    check_round_trip(input);
    return 0;
}
