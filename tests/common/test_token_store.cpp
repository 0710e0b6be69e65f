#include "common/token_store.h"

#include "common/fernet.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using token_store::Value;

class TokenStoreTest : public ::testing::Test {
protected:
    QString path(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }

    // An unopenable file gives a marker text instead of a failure, so a comparison in the caller
    // fails with something readable, and an empty file stays distinct from a missing one.
    static QByteArray file_content(const QString& file_path)
    {
        QFile file(file_path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    // The ASSERT macros return only from this helper; the calling test is marked failed but goes
    // on.
    static void put_file(const QString& file_path, const QByteArray& content)
    {
        QFile file(file_path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), content.size());
    }

    QTemporaryDir dir_;
};

// Keys in an order no sorted map would keep, at every level, with lists whose order matters.
Value station_structure()
{
    Value folder = Value::object();
    folder["Рок"] = Value::object();
    folder["Рок"]["zeta"] = {{"files", {"http://h/z/2.m3u", "http://h/z/1.m3u"}}};
    folder["Рок"]["files"] = {"http://h/Рок/b b.m3u", "http://h/Рок/a.m3u"};
    folder["Рок"]["alpha"] = {{"files", {"http://h/a/x.m3u"}}};
    // The list mixes an empty text, a character outside the BMP, quotes, a backslash and a control
    // character, so that escaping is covered along with order.
    folder["files"] = {"http://h/z.m3u", "http://h/a.m3u", "", "🎵 \"quoted\" \\ \u0001"};
    folder["Джаз"] = {{"files", {"http://h/j.m3u"}}};
    // An empty list and an empty map must come back as different types.
    folder["B"] = Value::array();
    folder["a"] = Value::object();
    return folder;
}

TEST_F(TokenStoreTest, WriteThenReadKeepsEveryOrder)
{
    const QByteArray key = token_store::get_key(path("key.key"));
    const Value value = station_structure();
    token_store::write(path("cached_streams.bin"), key, value);
    const Value back = token_store::read(path("cached_streams.bin"), key);
    EXPECT_EQ(back, value);
    // ordered_json's equality already compares in order; the text form shows it to a reader.
    EXPECT_EQ(back.dump(), value.dump());
    std::vector<std::string> keys;
    for (const auto& item : back.items())
        keys.push_back(item.key());
    // This is insertion order; a map sorted by bytes would put "B" and "a" first.
    EXPECT_EQ(keys, (std::vector<std::string>{"Рок", "files", "Джаз", "B", "a"}));
}

TEST_F(TokenStoreTest, DataFileIsOneTokenWithoutLineEnd)
{
    const QByteArray key = token_store::get_key(path("key.key"));
    token_store::write(path("data.bin"), key, Value{{"k", "v"}});
    const QByteArray token = file_content(path("data.bin"));
    EXPECT_FALSE(token.endsWith('\n'));
    QString error;
    // Opening the file's bytes with fernet directly, not through read, shows that the file holds
    // the bare token and nothing around it.
    const auto plaintext = fernet::decrypt(key, token, &error);
    ASSERT_TRUE(plaintext) << error.toStdString();
    EXPECT_EQ(token_store::deserialize(*plaintext), (Value{{"k", "v"}}));
}

TEST_F(TokenStoreTest, EachWriteReplacesTheWholeFile)
{
    const QByteArray key = token_store::get_key(path("key.key"));
    token_store::write(path("data.bin"), key, station_structure());
    // The second token is much shorter than the first, so any tail left from the old file would
    // spoil it.
    token_store::write(path("data.bin"), key, Value{{"only", "this"}});
    EXPECT_EQ(token_store::read(path("data.bin"), key), (Value{{"only", "this"}}));
}

TEST_F(TokenStoreTest, MissingKeyFileIsMadeOwnerOnlyWithFortyFourBytes)
{
    const QString key_file = path("secret.key");
    const QByteArray key = token_store::get_key(key_file);
    const QByteArray on_disk = file_content(key_file);
    EXPECT_EQ(on_disk, key);
    // A Fernet key is 32 bytes; base64 turns 30 of them into 40 characters and the last two into
    // three characters and one "=", 44 in all.
    EXPECT_EQ(on_disk.size(), 44);
    EXPECT_TRUE(on_disk.endsWith('='));
    EXPECT_FALSE(on_disk.contains('\n'));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(key_file).constData(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Made once: later calls read it back, and nothing else is left in the folder.
    EXPECT_EQ(token_store::get_key(key_file), key);
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files), QStringList{QStringLiteral("secret.key")});
}

TEST_F(TokenStoreTest, ExistingKeyFileIsReturnedUnexamined)
{
    // The line end is part of the sample: it must be neither trimmed nor rewritten.
    put_file(path("key.key"), "not a key\r\n");
    EXPECT_EQ(token_store::get_key(path("key.key")), QByteArray("not a key\r\n"));
    EXPECT_EQ(file_content(path("key.key")), QByteArray("not a key\r\n"));
}

TEST_F(TokenStoreTest, KeyFileThatCannotBeMadeOrReadThrows)
{
    // The key's parent folder is not created on the way.
    EXPECT_THROW(token_store::get_key(path("missing-folder/key.key")), std::runtime_error);
    // A folder in the key file's place stops even root.
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("key.key")));
    EXPECT_THROW(token_store::get_key(path("key.key")), std::runtime_error);
}

TEST_F(TokenStoreTest, UnusableKeyFailsWriteAndRead)
{
    const QByteArray good = token_store::get_key(path("key.key"));
    token_store::write(path("data.bin"), good, Value{{"a", "b"}});
    QByteArray outside_alphabet = good;
    // Writing through the index detaches this copy from the shared data, so good keeps its value.
    outside_alphabet[3] = '*';
    // One key is a character short, having lost its padding; the other has the right length but a
    // character that base64url does not use.
    for (const QByteArray& key : {good.left(43), outside_alphabet}) {
        EXPECT_THROW(token_store::write(path("data.bin"), key, Value{{"c", "d"}}), std::runtime_error);
        EXPECT_THROW(token_store::read(path("data.bin"), key), std::runtime_error);
    }
    // The old value is still there, so a write with a bad key fails before it touches the existing
    // file.
    EXPECT_EQ(token_store::read(path("data.bin"), good), (Value{{"a", "b"}}));
}

TEST_F(TokenStoreTest, ReadFailuresThrowWithTheirText)
{
    const QByteArray key = token_store::get_key(path("key.key"));
    try {
        token_store::read(path("no-such.bin"), key);
        FAIL() << "a missing file was read";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no-such.bin: "), std::string::npos) << e.what();
    }
    token_store::write(path("data.bin"), key, Value{{"a", "b"}});
    // A well-formed key that did not seal this token must be refused as well.
    EXPECT_THROW(token_store::read(path("data.bin"), fernet::generate_key()), std::runtime_error);
    put_file(path("data.bin"), "garbage");
    EXPECT_THROW(token_store::read(path("data.bin"), key), std::runtime_error);
}

// A write that fails while the new token is being written leaves the previous token whole. The
// file size limit makes writing fail even for root, who passes over every permission. Both a token
// that fits Qt's write buffer and one larger than it: they fail at different moments.
class FailedWriteTest : public TokenStoreTest, public ::testing::WithParamInterface<int> {};

TEST_P(FailedWriteTest, LeavesThePreviousTokenReadable)
{
    const QByteArray key = token_store::get_key(path("key.key"));
    token_store::write(path("data.bin"), key, Value{{"old", "value"}});
    const QByteArray before = file_content(path("data.bin"));

    Value big = Value::object();
    big["files"] = Value::array();
    for (int i = 0; i < GetParam(); ++i)
        big["files"].push_back("http://h/station-" + std::to_string(i) + ".m3u");

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 2048;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool threw = false;
    try {
        token_store::write(path("data.bin"), key, big);
    } catch (const std::runtime_error&) {
        threw = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, saved_handler);

    EXPECT_TRUE(threw);
    EXPECT_EQ(file_content(path("data.bin")), before);
    EXPECT_EQ(token_store::read(path("data.bin"), key), (Value{{"old", "value"}}));
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files),
              (QStringList{QStringLiteral("data.bin"), QStringLiteral("key.key")}));
}

// 150 links make about 3.9 KB of JSON and a token of about 5.3 KB; 3000 make about 83 KB and 110
// KB. Both exceed the limit of 2048 bytes.
INSTANTIATE_TEST_SUITE_P(TokenSizes, FailedWriteTest, ::testing::Values(150, 3000));

TEST_F(TokenStoreTest, WriteIntoMissingFolderThrows)
{
    const QByteArray key = token_store::get_key(path("key.key"));
    EXPECT_THROW(token_store::write(path("gone/data.bin"), key, Value{{"a", "b"}}), std::runtime_error);
}

TEST(TokenStoreSerialization, RoundTripsTextsOfAnyKind)
{
    const Value value = {{"", ""},
                         {"нуль", std::string("a\0b", 3)},
                         {"emoji", "🎵"},
                         {"nested", {{"x", {"1", "2"}}, {"y", Value::array()}}}};
    EXPECT_EQ(token_store::deserialize(token_store::serialize(value)), value);
    EXPECT_EQ(token_store::deserialize(token_store::serialize(Value("bare text"))), Value("bare text"));
}

TEST(TokenStoreSerialization, RefusesToSerializeOtherTypes)
{
    for (const Value& value :
         {Value{{"a", 1}}, Value{{"a", {"b", true}}}, Value(nullptr), Value{{"a", {{"b", 1.5}}}}}) {
        EXPECT_THROW(token_store::serialize(value), std::runtime_error) << value.dump();
    }
    EXPECT_THROW(token_store::serialize(Value{{"a", "\xff"}}), std::runtime_error);
}

class BadSerialization : public ::testing::TestWithParam<const char*> {};

TEST_P(BadSerialization, IsRefused)
{
    // The length is taken up to the first NUL, so a case cannot contain one.
    EXPECT_THROW(token_store::deserialize(QByteArray(GetParam())), std::runtime_error) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Cases, BadSerialization,
                         ::testing::Values("42", "true", "null", "-1.5e3", R"({"a":1})", R"({"a":"b","c":false})",
                                           R"(["x",null])", R"({"a":{"b":["c",{"d":0}]}})", R"({}x)", R"({}{})",
                                           R"({"a":"b"} "c")", R"({"a":"b")", R"({"a":)", R"(["x",)", "", "   ",
                                           "not json", "{'a':'b'}", "{\"a\":\"\xff\"}", "{\"\xd0\":\"b\"}",
                                           R"(["\ud800"])", R"({"a":"b","a":"c"})", R"({"x":{"a":"b","a":"c"}})"));

// levels maps or lists, alternating, around one text.
QByteArray nested_text(int levels)
{
    QByteArray open;
    QByteArray close;
    for (int i = 0; i < levels; ++i) {
        // Even levels are maps and odd ones lists, so three levels give {"k":[{"k":"x"}]}. Closers
        // are prepended because the innermost must close first.
        open += i % 2 ? "[" : "{\"k\":";
        close.prepend(i % 2 ? "]" : "}");
    }
    return open + "\"x\"" + close;
}

// Gives the value that nested_text spells out, built from the inside outwards in a loop, so depth
// costs no stack here. Counting down keeps level 0, the outermost, a map; moving avoids a deep
// copy per level.
Value nested_value(int levels)
{
    Value value = "x";
    for (int i = levels - 1; i >= 0; --i)
        value = i % 2 ? Value::array({std::move(value)}) : Value{{"k", std::move(value)}};
    return value;
}

// The writer recurses once per level: a value nested deeper than any store nests, once loaded,
// used to exhaust the stack when it was saved again.
TEST(TokenStoreSerialization, NestingIsBoundedOnBothSides)
{
    const QByteArray deepest = nested_text(64);
    EXPECT_EQ(token_store::serialize(token_store::deserialize(deepest)), deepest);
    // 65 is the first depth refused; 100000 shows that the refusal comes before recursion can
    // exhaust the stack.
    for (const int levels : {65, 100000}) {
        EXPECT_THROW(token_store::deserialize(nested_text(levels)), std::runtime_error) << levels;
        EXPECT_THROW(token_store::serialize(nested_value(levels)), std::runtime_error) << levels;
    }
}

TEST(TokenStoreSerialization, SameKeyInDifferentMapsIsFine)
{
    // The key "a" occurs in four maps and as list text, but never twice in one map, which is what
    // the duplicate check is about.
    const QByteArray text = R"({"a":{"a":"1"},"b":{"a":"2","c":{"a":"3"}},"c":["a","a"]})";
    const Value value = token_store::deserialize(text);
    EXPECT_EQ(value["b"]["c"]["a"], "3");
    EXPECT_EQ(token_store::serialize(value), text);
}

}  // namespace
