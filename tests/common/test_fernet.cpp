/*
 * Checks the Fernet token functions in two ways. Test vectors read from JSON files pin the exact
 * output of encrypt_at, which takes the time and the IV as arguments, and what decrypt accepts and
 * refuses. The remaining tests make their own tokens, with a fixed key or one from generate_key,
 * and try round trips, time stamps, damaged bytes and malformed Base64. Several rely on the
 * token's layout: one version byte, eight of time, sixteen of IV, then the ciphertext and a
 * 32-byte HMAC.
 */
#include "common/fernet.h"

#include <QDateTime>
#include <QFile>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <ctime>

namespace {

// A file that cannot be opened gives a null value, which counts as empty with size 0, so the
// callers' first assertion fails. Malformed JSON throws from parse instead.
nlohmann::json load_vectors(const char* name)
{
    QFile file(QStringLiteral(WAVELARK_TESTDATA "/fernet/") + QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly))
        return nlohmann::json();
    return nlohmann::json::parse(file.readAll().toStdString());
}

QByteArray bytes(const nlohmann::json& text)
{
    return QByteArray::fromStdString(text.get<std::string>());
}

// Qt::ISODate honours a zone offset in the text, so the result is seconds since 1970 in UTC; a
// text without an offset would be read as local time.
std::uint64_t seconds(const nlohmann::json& iso_time)
{
    const QDateTime time = QDateTime::fromString(QString::fromStdString(iso_time.get<std::string>()), Qt::ISODate);
    return static_cast<std::uint64_t>(time.toSecsSinceEpoch());
}

const QByteArray kSecret("cw_1w061TsT-eiPC2bQ8o_wHnMSafEefCuKzHvmH0y1=");

TEST(FernetVectors, GenerateMakesTheExactToken)
{
    const nlohmann::json cases = load_vectors("generate.json");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        QByteArray iv;
        for (const auto& b : c["iv"])
            iv.append(static_cast<char>(b.get<int>()));
        QString error;
        const auto token = fernet::encrypt_at(bytes(c["secret"]), bytes(c["src"]), seconds(c["now"]), iv, &error);
        ASSERT_TRUE(token) << error.toStdString();
        EXPECT_EQ(*token, bytes(c["token"]));
    }
}

TEST(FernetVectors, VerifyOpensTheToken)
{
    const nlohmann::json cases = load_vectors("verify.json");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        QString error;
        const auto plaintext = fernet::decrypt(bytes(c["secret"]), bytes(c["token"]), &error);
        ASSERT_TRUE(plaintext) << error.toStdString();
        EXPECT_EQ(*plaintext, bytes(c["src"]));
    }
}

// Read without a time-to-live, the two cases that only a TTL check refuses open; the rest fail.
TEST(FernetVectors, InvalidTokensFailUnlessOnlyTheirTimeIsWrong)
{
    const nlohmann::json cases = load_vectors("invalid.json");
    ASSERT_EQ(cases.size(), 8u);
    int opened = 0;
    for (const auto& c : cases) {
        const std::string desc = c["desc"].get<std::string>();
        // rfind with position 0 can match just at the start, so this tests for a prefix.
        const bool time_only = desc.rfind("far-future TS", 0) == 0 || desc == "expired TTL";
        QString error;
        const auto plaintext = fernet::decrypt(bytes(c["secret"]), bytes(c["token"]), &error);
        if (time_only) {
            ++opened;
            EXPECT_TRUE(plaintext) << desc << ": " << error.toStdString();
        } else {
            EXPECT_FALSE(plaintext) << desc;
            EXPECT_FALSE(error.isEmpty()) << desc;
        }
    }
    EXPECT_EQ(opened, 2);
}

TEST(Fernet, TokenFromLongAgoOrFromTheFutureOpens)
{
    const QByteArray iv(16, '\x07');
    const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    const std::uint64_t twenty_years = 20ull * 365 * 86400;
    // Stamps of 1970 and of twenty years either side of now: decrypt is given no time-to-live, so
    // it must not judge a token by its age.
    for (const std::uint64_t stamp : {std::uint64_t{0}, now - twenty_years, now + twenty_years}) {
        QString error;
        const auto token = fernet::encrypt_at(kSecret, "station list", stamp, iv, &error);
        ASSERT_TRUE(token) << error.toStdString();
        const auto plaintext = fernet::decrypt(kSecret, *token, &error);
        ASSERT_TRUE(plaintext) << stamp << ": " << error.toStdString();
        EXPECT_EQ(*plaintext, QByteArray("station list"));
    }
}

TEST(Fernet, EncryptUsesFreshIvAndTheCurrentTime)
{
    const QByteArray key = fernet::generate_key();
    QString error;
    // Time is in whole seconds, so reading the clock on both sides gives a range, ends included,
    // in which the stamp must lie.
    const std::uint64_t before = static_cast<std::uint64_t>(std::time(nullptr));
    const auto first = fernet::encrypt(key, "same text", &error);
    const auto second = fernet::encrypt(key, "same text", &error);
    const std::uint64_t after = static_cast<std::uint64_t>(std::time(nullptr));
    ASSERT_TRUE(first && second) << error.toStdString();
    EXPECT_NE(*first, *second);

    const QByteArray raw = QByteArray::fromBase64(*first, QByteArray::Base64UrlEncoding);
    // 25 is 1 + 8 + 16, the bytes before the ciphertext; the assertion also guards the indexing
    // below.
    ASSERT_GT(raw.size(), 25);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x80);
    std::uint64_t stamp = 0;
    // Reads the stamp with its highest byte first: bytes ending in 1, 2 give 1 * 256 + 2 = 258.
    // The cast keeps a byte above 0x7F from being sign-extended over the higher bits.
    for (int i = 1; i <= 8; ++i)
        stamp = (stamp << 8) | static_cast<unsigned char>(raw[i]);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // Compares the IVs alone, since whole tokens would also differ if the second had changed
    // between the two calls.
    EXPECT_NE(raw.mid(9, 16), QByteArray::fromBase64(*second, QByteArray::Base64UrlEncoding).mid(9, 16));

    for (const auto& token : {*first, *second}) {
        const auto plaintext = fernet::decrypt(key, token, &error);
        ASSERT_TRUE(plaintext) << error.toStdString();
        EXPECT_EQ(*plaintext, QByteArray("same text"));
    }
}

TEST(Fernet, EmptyAndBlockSizedPlaintextsRoundTrip)
{
    QString error;
    // Padding fills up to a whole block and adds a full one when the text already ends on a block
    // edge, so 0 bytes become 16 and 16 become 32. The NULs show that the length is not taken from
    // a terminator.
    for (const QByteArray& text : {QByteArray(), QByteArray(16, 'x'), QByteArray(1000, '\0')}) {
        const auto token = fernet::encrypt(kSecret, text, &error);
        ASSERT_TRUE(token) << error.toStdString();
        const auto plaintext = fernet::decrypt(kSecret, *token, &error);
        ASSERT_TRUE(plaintext) << error.toStdString();
        EXPECT_EQ(*plaintext, text);
    }
}

// Token lengths of each remainder modulo three, so every ending of the Base64 text is met.
TEST(Fernet, TokenTextIsUrlSafeBase64OfEveryLength)
{
    // Ciphertexts of 16, 32 and 48 bytes make tokens of 73, 89 and 105 bytes, with remainders 1, 2
    // and 0 modulo three; their texts end in two "=", one, and none.
    for (int size = 0; size < 48; ++size) {
        SCOPED_TRACE(size);
        const QByteArray text(size, static_cast<char>('a' + size % 26));
        QString error;
        const auto token = fernet::encrypt(kSecret, text, &error);
        ASSERT_TRUE(token) << error.toStdString();
        const QByteArray raw = QByteArray::fromBase64(*token, QByteArray::Base64UrlEncoding);
        EXPECT_EQ(raw.toBase64(QByteArray::Base64UrlEncoding), *token);
        EXPECT_EQ(fernet::decrypt(kSecret, *token, &error), text);
    }
}

TEST(Fernet, GeneratedKeyIsFortyFourCharactersOfUrlSafeBase64)
{
    const QByteArray key = fernet::generate_key();
    // 32 bytes are ten groups of three with two left over: 40 characters, then three more and one
    // "=".
    EXPECT_EQ(key.size(), 44);
    EXPECT_TRUE(key.endsWith('='));
    EXPECT_EQ(QByteArray::fromBase64(key, QByteArray::Base64UrlEncoding).size(), 32);
    for (const char c : key.left(43))
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
    EXPECT_NE(key, fernet::generate_key());
}

TEST(Fernet, WrongKeyOrAnyFlippedByteFails)
{
    QString error;
    const auto token = fernet::encrypt(kSecret, "favorites", &error);
    ASSERT_TRUE(token);
    EXPECT_FALSE(fernet::decrypt(fernet::generate_key(), *token, &error));
    EXPECT_FALSE(error.isEmpty());

    const QByteArray raw = QByteArray::fromBase64(*token, QByteArray::Base64UrlEncoding);
    for (int i = 0; i < raw.size(); ++i) {
        QByteArray damaged = raw;
        // Flips the lowest bit; encoding again below keeps the Base64 well formed, so the refusal
        // has to come from the content, be it version, time, IV, ciphertext or HMAC.
        damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
        EXPECT_FALSE(fernet::decrypt(kSecret, damaged.toBase64(QByteArray::Base64UrlEncoding), &error)) << "byte " << i;
    }
    // Cut short by one block, and with a byte more.
    EXPECT_FALSE(fernet::decrypt(kSecret, raw.left(raw.size() - 16).toBase64(QByteArray::Base64UrlEncoding), &error));
    EXPECT_FALSE(fernet::decrypt(kSecret, QByteArray(raw + 'x').toBase64(QByteArray::Base64UrlEncoding), &error));
}

TEST(Fernet, UnusableKeysFailBothWays)
{
    QString error;
    const auto token = fernet::encrypt(kSecret, "x", &error);
    ASSERT_TRUE(token);
    const QByteArray letter_replaced = QByteArray(kSecret).replace(0, 1, "!");
    const QByteArray plus_replaced = QByteArray(kSecret).replace(0, 1, "+");
    // The last key has the right length of 44 but decodes to 30 bytes; "+" belongs to ordinary
    // Base64, not to the URL-safe alphabet.
    const QByteArray keys[] = {kSecret.left(43),           letter_replaced, plus_replaced,
                               QByteArray(kSecret + '\n'), QByteArray(),    QByteArray(kSecret.left(40) + "====")};
    for (const QByteArray& key : keys) {
        error.clear();
        EXPECT_FALSE(fernet::encrypt(key, "x", &error)) << key.constData();
        EXPECT_FALSE(error.isEmpty());
        error.clear();
        EXPECT_FALSE(fernet::decrypt(key, *token, &error)) << key.constData();
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST(Fernet, TokenTextOutsideTheAlphabetFails)
{
    QString error;
    const auto token = fernet::encrypt(kSecret, "x", &error);
    ASSERT_TRUE(token);
    EXPECT_FALSE(fernet::decrypt(kSecret, *token + '\n', &error));
    EXPECT_FALSE(fernet::decrypt(kSecret, token->left(token->size() - 1), &error));
}

// A character outside the URL-safe alphabet fails wherever it stands in its quartet of four: the
// first quartet, one in the middle, and the last one before the padding, in the token and in the key.
TEST(Fernet, ACharacterOutsideTheAlphabetFailsInEveryPlaceOfAQuartet)
{
    QString error;
    const auto token = fernet::encrypt(kSecret, "x", &error);
    ASSERT_TRUE(token);
    ASSERT_TRUE(token->endsWith("=="));  // 73 bytes: the last quartet holds two characters
    // 73 bytes encode to 100 characters, so the last quartet starts at 96 and its two characters
    // stand at 96 and 97.
    const int last = token->size() - 4;
    const int token_places[] = {0, 1, 2, 3, 40, 41, 42, 43, last, last + 1};
    ASSERT_TRUE(kSecret.endsWith('=') && !kSecret.endsWith("=="));
    const int key_places[] = {0, 1, 2, 3, 20, 21, 22, 23, 40, 41, 42};
    // "=" is legal as padding, yet must fail here too: at place 42 of the key it leaves two
    // characters and two "=", which stand for 31 bytes, one too few. The messages print the
    // character as a number because a NUL would not show.
    for (const char bad : {'+', '/', '*', '.', '=', '\0'}) {
        for (const int place : token_places) {
            QByteArray damaged = *token;
            damaged[place] = bad;
            EXPECT_FALSE(fernet::decrypt(kSecret, damaged, &error)) << "token, place " << place << ", " << int(bad);
        }
        for (const int place : key_places) {
            QByteArray damaged = kSecret;
            damaged[place] = bad;
            EXPECT_FALSE(fernet::decrypt(damaged, *token, &error)) << "key, place " << place << ", " << int(bad);
            EXPECT_FALSE(fernet::encrypt(damaged, "x", &error)) << "key, place " << place << ", " << int(bad);
        }
    }
}

}  // namespace
