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
    EXPECT_EQ(percent_decode(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected))
        << "input: " << c.input;
}

INSTANTIATE_TEST_SUITE_P(Cases, PercentDecode, ::testing::Values(
    DecodeCase{"", ""},
    DecodeCase{"plain.m3u", "plain.m3u"},
    DecodeCase{"%D0%9D", "Н"},
    DecodeCase{"%d0%9d%d0%be", "Но"},                       // lower-case hex, as Apache writes it
    DecodeCase{"A%20B.m3u", "A B.m3u"},
    DecodeCase{"a+b", "a+b"},                               // "+" is no blank in a path
    DecodeCase{"%zz", "%zz"},
    DecodeCase{"100%", "100%"},
    DecodeCase{"%4", "%4"},
    DecodeCase{"%%41", "%A"},
    DecodeCase{"%2541", "%41"},                             // decoded once, not twice
    DecodeCase{"Радио%20Ретро/", "Радио Ретро/"},           // literal Cyrillic beside escapes
    DecodeCase{"%FF", "\xEF\xBF\xBD"},                      // malformed byte: U+FFFD
    DecodeCase{"%D0x", "\xEF\xBF\xBDx"},                    // cut sequence, the next byte kept
    DecodeCase{"%E2%82", "\xEF\xBF\xBD"},                   // one U+FFFD for one cut sequence
    DecodeCase{"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong form
    DecodeCase{"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
    DecodeCase{"%F0%9F%8E%B5", "\xF0\x9F\x8E\xB5"}));      // outside the BMP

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

INSTANTIATE_TEST_SUITE_P(Cases, MakeUrlValid, ::testing::Values(
    EncodeCase{"", ""},
    EncodeCase{"http://h/a b.m3u", "http://h/a%20b.m3u"},
    EncodeCase{"http://h/Радио/", "http://h/%D0%A0%D0%B0%D0%B4%D0%B8%D0%BE/"},
    EncodeCase{"http://h/50%off", "http://h/50%25off"},
    EncodeCase{"http://h/100%", "http://h/100%25"},
    EncodeCase{"http://h/%4", "http://h/%254"},
    EncodeCase{"http://h/%41%d0%9d", "http://h/%41%d0%9d"},   // existing escapes untouched
    EncodeCase{"http://u:p@h:8080/p;x?q=1&r=[2]#f", "http://u:p@h:8080/p;x?q=1&r=[2]#f"},
    EncodeCase{"http://h/!$&'()*+,;=", "http://h/!$&'()*+,;="},
    EncodeCase{"http://h/-._~", "http://h/-._~"},
    EncodeCase{"http://h/\"<>\\^`{|}", "http://h/%22%3C%3E%5C%5E%60%7B%7C%7D"},
    EncodeCase{"http://h/a\tb\x7f", "http://h/a%09b%7F"},
    EncodeCase{"http://h/\xC3\xA9", "http://h/%C3%A9"}));    // upper-case hex of our own

}  // namespace
