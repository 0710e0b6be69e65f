/*
 * Checks parsing and ordering of release version texts against two data files and small in-code
 * tables. The ordered list drives three tests: its texts must parse, texts sharing a line must
 * compare equal, and earlier lines must sort below later ones. Comparisons go through one helper
 * that parses both sides first, so a text that fails to parse is reported even where only the
 * order is under test. Exact list sizes are asserted, so a change to either data file needs the
 * matching number changed here.
 */
#include "services/release_version.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

QStringList read_lines(const QString& name)
{
    QFile file(QStringLiteral(WAVELARK_SOURCE_DIR "/tests/data/versions/") + name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    QString text = QString::fromUtf8(file.readAll());
    // Without this, split() would turn the final newline into an extra empty entry: "a\n" gives
    // "a" and "". Only one newline goes, so intended empty lines survive.
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.split(QLatin1Char('\n'));
}

// The ordered list: one group of equal identifiers per line, each line below the next.
QList<QStringList> ordered_groups()
{
    QList<QStringList> groups;
    for (const QString& line : read_lines(QStringLiteral("ordered.txt")))
        groups.append(line.split(QStringLiteral(" == ")));
    return groups;
}

// Uses EXPECT, since a gtest ASSERT cannot be used in a function that returns a value. On a failed
// parse the test is marked failed and the comparison goes on with a default version.
ReleaseVersion parsed(const QString& text)
{
    const auto version = parse_release_version(text);
    EXPECT_TRUE(version.has_value()) << text.toStdString();
    return version.value_or(ReleaseVersion{});
}

// Only the sign of the result carries meaning; callers compare it with 0.
int compare(const QString& left, const QString& right)
{
    return compare_release_versions(parsed(left), parsed(right));
}

TEST(ReleaseVersion, EveryIdentifierOfTheOrderedListIsValid)
{
    const QList<QStringList> groups = ordered_groups();
    // Stops a truncated or unreadable list from passing with few or no texts checked.
    ASSERT_EQ(groups.size(), 69);
    int count = 0;
    for (const QStringList& group : groups) {
        for (const QString& text : group) {
            EXPECT_TRUE(parse_release_version(text).has_value()) << text.toStdString();
            ++count;
        }
    }
    EXPECT_EQ(count, 120);
}

TEST(ReleaseVersion, IdentifiersOfOneLineCompareEqual)
{
    for (const QStringList& group : ordered_groups()) {
        // Pairs are taken in both orders and include a text with itself, so a line with one
        // identifier still checks that it equals itself.
        for (const QString& left : group) {
            for (const QString& right : group)
                EXPECT_EQ(compare(left, right), 0) << left.toStdString() << " vs " << right.toStdString();
        }
    }
}

// Every identifier against every identifier of every later line, in both directions: this holds
// the adjacent pairs and shows that the order is consistent across the whole list.
TEST(ReleaseVersion, EachLineComesBeforeEveryLaterLine)
{
    const QList<QStringList> groups = ordered_groups();
    for (int i = 0; i < groups.size(); ++i) {
        // Starting at i + 1 visits each pair of lines once: 69 lines make 69 * 68 / 2 = 2346
        // pairs.
        for (int j = i + 1; j < groups.size(); ++j) {
            for (const QString& lower : groups.at(i)) {
                for (const QString& higher : groups.at(j)) {
                    EXPECT_LT(compare(lower, higher), 0) << lower.toStdString() << " < " << higher.toStdString();
                    EXPECT_GT(compare(higher, lower), 0) << higher.toStdString() << " > " << lower.toStdString();
                }
            }
        }
    }
}

TEST(ReleaseVersion, EveryTextOfTheInvalidListIsRejected)
{
    const QStringList lines = read_lines(QStringLiteral("invalid.txt"));
    ASSERT_EQ(lines.size(), 32);
    // The empty text is itself one of the invalid cases, so the blank first line of the data file
    // must stay.
    EXPECT_TRUE(lines.first().isEmpty());
    for (const QString& text : lines)
        EXPECT_FALSE(parse_release_version(text).has_value()) << '"' << text.toStdString() << '"';
}

// A tag's separator stands only before the tag's own number, and the letters are A to Z in either
// case: a tag that ends in a separator, and a letter that only a Unicode case folding would make
// one of the tag's or label's letters, make a text invalid. Each beside a valid spelling of it.
TEST(ReleaseVersion, ATagsSeparatorNeedsItsNumberAndLettersAreAToZ)
{
    struct Case {
        const char* invalid;
        const char* valid;
    };
    // U+017F (long s) folds to "s" and U+212A (Kelvin sign) to "k". The latter looks like a plain
    // K, so keep it as an escape.
    const Case cases[] = {
        {"1.7.0rc-", "1.7.0rc-1"},
        {"1.7.0rc.", "1.7.0rc.1"},
        {"1.7.0a_", "1.7.0a_0"},
        {"1.7.0.post.", "1.7.0.post.1"},
        {"1.7.0-post-", "1.7.0-post-1"},
        {"1.7.0r_", "1.7.0r_2"},
        {"1.7.0.dev_", "1.7.0.dev_1"},
        {"1.7.0dev-", "1.7.0dev-0"},
        {"1.7.0rc1.dev.", "1.7.0rc1.dev.2"},
        {"1.8.0poſt1", "1.8.0POST1"},
        {"1.8.0-poſt-1", "1.8.0-Post-1"},
        {"1.8.0+ſ", "1.8.0+S"},
        {"1.8.0+\u212a", "1.8.0+K"},
        {"1.8.0+fix.\u212a1", "1.8.0+fix.k1"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(parse_release_version(QString::fromUtf8(c.invalid)).has_value()) << c.invalid;
        EXPECT_TRUE(parse_release_version(QString::fromUtf8(c.valid)).has_value()) << c.valid;
    }
    // Parsing alone does not show what a spelling means. These pairs pin it: the separator carries
    // no weight, "-1" after the release equals post 1, and a dev tag without a number counts as
    // dev 0.
    EXPECT_EQ(compare(QStringLiteral("1.7.0rc-1"), QStringLiteral("1.7.0rc1")), 0);
    EXPECT_EQ(compare(QStringLiteral("1.7.0.post.1"), QStringLiteral("1.7.0-1")), 0);
    EXPECT_EQ(compare(QStringLiteral("1.7.0dev-0"), QStringLiteral("1.7.0.dev")), 0);
    EXPECT_EQ(compare(QStringLiteral("1.8.0+S"), QStringLiteral("1.8.0+s")), 0);
}

TEST(ReleaseVersion, ServerTextsAgainstTheProgramsVersion)
{
    struct Case {
        const char* server;
        int expected;  // sign of server against "1.7.0"
    };
    const Case cases[] = {
        {"1.7.0", 0}, {"1.7", 0},       {"1.7.0.0", 0},     {" 1.7.0\r\n", 0}, {"\t1.7\n", 0},
        {"1.8.0", 1}, {"V1.8", 1},      {"1.7.0.post1", 1}, {"1.7.0-1", 1},    {"1.7.0+fix", 1},
        {"1!0.1", 1}, {"1.7.0rc1", -1}, {"1.7.0.dev3", -1}, {"1.6.99", -1},    {"1.7.0a1", -1},
    };
    for (const Case& c : cases) {
        const int order = compare(QString::fromUtf8(c.server), QStringLiteral("1.7.0"));
        // Reduces any result to -1, 0 or 1: an order of 5 gives 1 - 0 = 1, and -5 gives 0 - 1 =
        // -1.
        EXPECT_EQ((order > 0) - (order < 0), c.expected) << c.server;
    }
    for (const char* text : {"", "   ", "<html><body>Not Found</body></html>", "latest"})
        EXPECT_FALSE(parse_release_version(QString::fromUtf8(text)).has_value()) << text;
}

TEST(ReleaseVersion, NumbersOfAnyLengthCompareNumerically)
{
    // These numbers exceed 64 bits and differ only in the last digit, so conversion to a
    // fixed-size integer or a double would lose the difference.
    EXPECT_LT(compare(QStringLiteral("1.99999999999999999998"), QStringLiteral("1.99999999999999999999")), 0);
    // A plain text comparison would put "9..." after "1..."; the number with fewer digits must
    // come first.
    EXPECT_LT(compare(QStringLiteral("1.9999999999999999999"), QStringLiteral("1.10000000000000000000")), 0);
    EXPECT_EQ(compare(QStringLiteral("0001.0010"), QStringLiteral("1.10")), 0);
    EXPECT_LT(compare(QStringLiteral("1.0+abc.99999999999999999999"), QStringLiteral("1.0+abc.100000000000000000000")),
              0);
    // The number before "!" decides before the release does, so the larger 9 after it does not
    // help the right side.
    EXPECT_GT(compare(QStringLiteral("99999999999999999999!0"), QStringLiteral("2!9")), 0);
}

}  // namespace
