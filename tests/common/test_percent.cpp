#include "common/percent.h"

#include <gtest/gtest.h>

namespace {

struct DecodeCase {
    const char* input;  // UTF-8
    const char* expected;
};

class PercentDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PercentDecode, Decodes)
{
    const DecodeCase& c = GetParam();
    EXPECT_EQ(percent_decode(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected)) << "input: " << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PercentDecode,
    ::testing::Values(DecodeCase{"", ""}, DecodeCase{"plain.m3u", "plain.m3u"}, DecodeCase{"%D0%9D", "Н"},
                      DecodeCase{"%d0%9d%d0%be", "Но"},  // lower-case hex, as Apache writes it
                      DecodeCase{"A%20B.m3u", "A B.m3u"}, DecodeCase{"a+b", "a+b"},  // "+" is no blank in a path
                      DecodeCase{"%zz", "%zz"}, DecodeCase{"100%", "100%"}, DecodeCase{"%4", "%4"},
                      DecodeCase{"%%41", "%A"}, DecodeCase{"%2541", "%41"},  // decoded once, not twice
                      DecodeCase{"Радио%20Ретро/", "Радио Ретро/"},          // literal Cyrillic beside escapes
                      DecodeCase{"%FF", "\xEF\xBF\xBD"},                     // malformed byte: U+FFFD
                      DecodeCase{"%D0x", "\xEF\xBF\xBDx"},                   // cut sequence, the next byte kept
                      DecodeCase{"%E2%82", "\xEF\xBF\xBD"},                  // one U+FFFD for one cut sequence
                      DecodeCase{"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong form
                      DecodeCase{"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
                      DecodeCase{"%F0%9F%8E%B5", "\xF0\x9F\x8E\xB5"}));                 // outside the BMP

// The escape of one byte, written with the given digits ("0123456789abcdef" or upper case).
QByteArray escape(int byte, const char* digits)
{
    return QByteArray("%") + digits[byte >> 4] + digits[byte & 0x0F];
}

// Every byte value, in lower-case and in upper-case escapes, each within a sequence that is valid
// UTF-8 where the byte can stand in one, so that a wrong digit value changes the text: compared
// with Qt's percent decoder and Qt's UTF-8 decoder.
TEST(PercentDecodeEveryByte, LowerAndUpperCaseDigitsAgreeWithQt)
{
    for (const char* digits : {"0123456789abcdef", "0123456789ABCDEF"}) {
        for (int b = 0; b < 256; ++b) {
            QByteArray escaped;
            if (b < 0x80)
                escaped = escape(b, digits);
            else if (b < 0xC0)
                escaped = escape(0xC2, digits) + escape(b, digits);  // a continuation byte
            else if (b >= 0xC2 && b <= 0xDF)
                escaped = escape(b, digits) + escape(0x80, digits);
            else if (b >= 0xE0 && b <= 0xEF)
                escaped = escape(b, digits) + escape(b == 0xE0 ? 0xA0 : 0x90, digits) + escape(0x80, digits);
            else if (b >= 0xF0 && b <= 0xF4)
                escaped = escape(b, digits) + escape(b == 0xF4 ? 0x80 : 0x90, digits) + escape(0x80, digits)
                          + escape(0x80, digits);
            else
                escaped = escape(b, digits);  // C0, C1, F5 to FF never stand in UTF-8
            const QByteArray bytes = QByteArray::fromPercentEncoding(escaped);
            const QString expected = (b == 0xC0 || b == 0xC1 || b >= 0xF5)
                                         ? QString(QChar::ReplacementCharacter)
                                         : QString::fromUtf8(bytes.constData(), bytes.size());
            ASSERT_EQ(expected.contains(QChar::ReplacementCharacter), b == 0xC0 || b == 0xC1 || b >= 0xF5)
                << escaped.constData();
            EXPECT_EQ(percent_decode(QString::fromLatin1(escaped)), expected) << escaped.constData();
            // Beside plain text too.
            EXPECT_EQ(percent_decode(QStringLiteral("a") + QString::fromLatin1(escaped) + QStringLiteral("z")),
                      QStringLiteral("a") + expected + QStringLiteral("z"))
                << escaped.constData();
        }
    }
}

// Every character that is no hex digit leaves the "%" and both characters as they are, in either
// place of the escape.
TEST(PercentDecodeEveryByte, NoHexDigitNoEscape)
{
    const QByteArray hex = QByteArrayLiteral("0123456789abcdefABCDEF");
    for (int c = 0x20; c < 0x7F; ++c) {
        if (hex.contains(static_cast<char>(c)))
            continue;
        const QString first = QStringLiteral("%") + QChar(c) + QStringLiteral("1");
        const QString second = QStringLiteral("%1") + QChar(c);
        EXPECT_EQ(percent_decode(first), first) << first.toStdString();
        EXPECT_EQ(percent_decode(second), second) << second.toStdString();
    }
}

struct EncodeCase {
    const char* input;  // UTF-8
    const char* expected;
};

class MakeUrlValid : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(MakeUrlValid, Encodes)
{
    const EncodeCase& c = GetParam();
    const QByteArray once = make_url_valid(QString::fromUtf8(c.input));
    EXPECT_EQ(once, QByteArray(c.expected)) << "input: " << c.input;
    // The crawl hands already valid URLs to the client, which makes them valid again.
    EXPECT_EQ(make_url_valid(QString::fromLatin1(once)), once);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MakeUrlValid,
    ::testing::Values(EncodeCase{"", ""}, EncodeCase{"http://h/a b.m3u", "http://h/a%20b.m3u"},
                      EncodeCase{"http://h/Радио/", "http://h/%D0%A0%D0%B0%D0%B4%D0%B8%D0%BE/"},
                      EncodeCase{"http://h/50%off", "http://h/50%25off"},
                      EncodeCase{"http://h/100%", "http://h/100%25"}, EncodeCase{"http://h/%4", "http://h/%254"},
                      EncodeCase{"http://h/%41%d0%9d", "http://h/%41%d0%9d"},  // existing escapes untouched
                      EncodeCase{"http://u:p@h:8080/p;x?q=1&r=[2]#f", "http://u:p@h:8080/p;x?q=1&r=[2]#f"},
                      EncodeCase{"http://h/!$&'()*+,;=", "http://h/!$&'()*+,;="},
                      EncodeCase{"http://h/-._~", "http://h/-._~"},
                      EncodeCase{"http://h/\"<>\\^`{|}", "http://h/%22%3C%3E%5C%5E%60%7B%7C%7D"},
                      EncodeCase{"http://h/a\tb\x7f", "http://h/a%09b%7F"},
                      EncodeCase{"http://h/\xC3\xA9", "http://h/%C3%A9"}));  // upper-case hex of our own

}  // namespace
