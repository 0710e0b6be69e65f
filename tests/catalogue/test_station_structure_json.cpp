// The station structure's stored JSON: what the writer puts out, what the reader accepts and what
// it refuses.
#include "catalogue/station_structure.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

StationStructure with_files(const QStringList& urls)
{
    StationStructure structure;
    for (const QString& url : urls)
        structure.add_file(url);
    return structure;
}

// What the cache held before it was written directly: nlohmann's strict dump of the same value.
nlohmann::ordered_json as_json(const StationStructure& structure)
{
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const QString& key : structure.keys()) {
        // The files key holds the station list; the other keys name sub-folders, which are
        // converted by recursion. Walking keys() in its own order matters because ordered_json
        // keeps insertion order and the test compares the two texts byte for byte.
        if (key == StationStructure::FILES_KEY) {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const QString& url : structure.files())
                list.push_back(url.toStdString());
            object[key.toStdString()] = std::move(list);
        } else {
            object[key.toStdString()] = as_json(*structure.folder(key));
        }
    }
    return object;
}

QByteArray dumped(const StationStructure& structure)
{
    return QByteArray::fromStdString(as_json(structure).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
}

// Every character that JSON may escape, the edges of each UTF-8 length, and unpaired surrogates.
TEST(StationStructureJson, WritesWhatTheJsonLibraryDumps)
{
    QString ascii;
    // Starts at NUL and ends at DEL, so it takes in the control characters, the quote and the
    // backslash.
    for (ushort u = 0; u < 0x80; ++u)
        ascii.append(QChar(u));
    QString edges;
    // 0x7F and 0x80 are the last one-byte and the first two-byte character, 0x7FF and 0x800 the
    // same step from two bytes to three; 0xD7FF and 0xE000 stand on either side of the surrogates.
    for (ushort u : {0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF})
        edges.append(QChar(u));
    // The lowest and the highest character beyond U+FFFF, and one between. They take two QChars
    // but four UTF-8 bytes, so a writer that encoded the halves separately would differ from the
    // library.
    const QString pair = QString::fromUcs4(U"\U00010000\U0010FFFF\U0001F600");
    // A high half at the end, a low half before a letter, and two high halves before a low one. In
    // the last, the first 0xDBFF stays unpaired while the second joins 0xDC00 into U+10FC00.
    const QStringList lone = {QString(QChar(0xD800)), QString(QChar(0xDC00)) + QLatin1Char('x'),
                              QStringLiteral("a") + QChar(0xDBFF) + QChar(0xDBFF) + QChar(0xDC00)};

    StationStructure folder = with_files({ascii, edges, pair});
    StationStructure root = with_files(lone);
    root.set_folder(ascii, folder);
    root.set_folder(QStringLiteral("Новости \"Ш\""), with_files({QString()}));
    root.set_folder(StationStructure::FILES_FOLDER_KEY, StationStructure());

    EXPECT_EQ(root.to_json_text(), dumped(root));
    EXPECT_EQ(StationStructure().to_json_text(), QByteArray("{}"));
}

TEST(StationStructureJson, ReadsBackWhatItWrites)
{
    // A text may begin with U+FEFF, which UTF-8 decoders like to take for a byte order mark.
    StationStructure inner = with_files({QStringLiteral("http://h/Радио\t\"1\".m3u"), QString::fromUcs4(U"\U0001F600"),
                                         QString::fromUcs4(U"\uFEFF\uFEFFx"), QString(QChar(0xFEFF))});
    StationStructure root;
    root.set_folder(QStringLiteral("b"), inner);
    root.add_file(QStringLiteral("http://h/x.m3u"));
    root.set_folder(QString::fromUcs4(U"\uFEFFa"), inner);
    root.set_folder(StationStructure::FILES_FOLDER_KEY, with_files({QStringLiteral("http://h/files/y.m3u")}));

    const std::optional<StationStructure> back = StationStructure::from_json_text(root.to_json_text());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, root);
    // The station list stands second because add_file ran after the first set_folder. The folder
    // set under FILES_FOLDER_KEY is stored as "files/", which keeps it apart from the list.
    EXPECT_EQ(back->keys(), (QStringList{QStringLiteral("b"), QStringLiteral("files"), QString::fromUcs4(U"\uFEFFa"),
                                         QStringLiteral("files/")}));
}

struct Accepted {
    const char* name;
    QByteArray text;
    StationStructure expected;
};

TEST(StationStructureJson, AcceptsAnyJsonSpellingOfTheShape)
{
    StationStructure folders;
    folders.set_folder(QStringLiteral("z"), with_files({QStringLiteral("1")}));
    folders.set_folder(QStringLiteral("a"), with_files({QStringLiteral("2")}));
    // The NUL case gives its length, 6, because a QByteArray made from a bare literal stops at the
    // first NUL and would lose the two bytes behind it.
    const std::vector<Accepted> cases = {
        {"white_space", " \n\t{ \"files\" : [ \"a\" ,\r\n\"b\" ] }\n",
         with_files({QStringLiteral("a"), QStringLiteral("b")})},
        {"escapes", R"({"files":["\u0041\u0444\ud83d\ude00\/\"\\\b\f\n\r\t"]})",
         with_files({QString::fromUcs4(U"A\u0444\U0001F600/\"\\\b\f\n\r\t")})},
        {"escaped_nul", R"({"files":["a\u0000b"]})",
         with_files({QString(QStringLiteral("a")) + QChar(0) + QLatin1Char('b')})},
        {"byte_order_mark", "\xEF\xBB\xBF{}", StationStructure()},
        {"nul_byte_ends_the_text", QByteArray("{} \0x]", 6), StationStructure()},
        {"key_order_kept", R"({"z":{"files":["1"]},"a":{"files":["2"]}})", folders},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        const std::optional<StationStructure> read = StationStructure::from_json_text(c.text, &error);
        ASSERT_TRUE(read.has_value()) << error.toStdString();
        EXPECT_EQ(*read, c.expected);
    }
    // An empty station list still holds its place among the keys.
    const std::optional<StationStructure> empty_list = StationStructure::from_json_text(R"({"a":{},"files":[]})");
    ASSERT_TRUE(empty_list.has_value());
    EXPECT_EQ(empty_list->keys(), (QStringList{QStringLiteral("a"), QStringLiteral("files")}));
    EXPECT_TRUE(empty_list->files().isEmpty());
}

// Builds a text of maps inside maps, `levels` deep in all: 3 gives {"d":{"d":{"files":["x"]}}},
// with two wrappers opened by the loop and two braces closing them.
QByteArray nested(int levels)
{
    QByteArray text;
    for (int i = 1; i < levels; ++i)
        text += "{\"d\":";
    text += "{\"files\":[\"x\"]}";
    text += QByteArray(levels - 1, '}');
    return text;
}

TEST(StationStructureJson, RefusesEverythingElse)
{
    // In raw literals a backslash reaches the reader as it stands, while in plain ones \xff
    // becomes a byte. C0 AF spells "/" in two bytes and ED A0 80 spells the surrogate U+D800;
    // UTF-8 forbids both.
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"empty", ""},
        {"white_space_only", " \n"},
        {"cut_short", R"({"files":["a")"},
        {"trailing_bytes", R"({}x)"},
        {"second_value", R"({}{})"},
        {"trailing_comma", R"({"files":["a"],})"},
        {"single_quotes", R"({'files':['a']})"},
        {"comment", "/* */{}"},
        {"list_at_the_top", R"(["a"])"},
        {"text_at_the_top", R"("a")"},
        {"key_twice", R"({"files":["a"],"files":["b"]})"},
        {"folder_twice", R"({"a":{},"b":{},"a":{}})"},
        {"key_twice_among_many",
         []() -> QByteArray {
             // Forty different keys come before the repeated k7, so the repeat is neither next to
             // the first k7 nor among a mere handful of keys.
             QByteArray text = "{";
             for (int i = 0; i < 40; ++i)
                 text += "\"k" + QByteArray::number(i) + "\":{},";
             return text + "\"k7\":{}}";
         }()},
        {"key_twice_in_a_sub_folder", R"({"a":{"files":["x"],"files":[]}})"},
        {"station_list_is_text", R"({"files":"a"})"},
        {"station_list_is_map", R"({"files":{}})"},
        {"number_in_station_list", R"({"files":["a",1]})"},
        {"list_in_station_list", R"({"files":[["a"]]})"},
        {"map_in_station_list", R"({"files":[{}]})"},
        {"folder_is_list", R"({"a":[]})"},
        {"folder_is_text", R"({"a":"x"})"},
        {"null", R"({"a":null})"},
        {"boolean", R"({"a":true})"},
        {"number", R"({"a":1.5})"},
        {"invalid_utf8", "{\"files\":[\"\xff\"]}"},
        {"overlong_utf8", "{\"files\":[\"\xc0\xaf\"]}"},
        {"encoded_surrogate", "{\"files\":[\"\xed\xa0\x80\"]}"},
        {"unpaired_surrogate_escape", R"({"files":["\ud800"]})"},
        {"raw_control_character", "{\"files\":[\"a\x01\"]}"},
        {"bad_escape", R"({"files":["\x41"]})"},
        {"one_level_too_deep", nested(StationStructure::MAX_NESTING + 1)},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        QString error;
        EXPECT_FALSE(StationStructure::from_json_text(text, &error).has_value());
        EXPECT_FALSE(error.isEmpty());
    }
    // The deepest nesting a crawl makes is read.
    EXPECT_TRUE(StationStructure::from_json_text(nested(StationStructure::MAX_NESTING)).has_value());
}

// Far deeper than any crawl, as a hostile file could be: refused at the limit rather than by
// running out of stack.
TEST(StationStructureJson, RefusesDeepNestingWithoutRecursing)
{
    constexpr int kLevels = 200000;
    QByteArray text;
    // A level takes six bytes, five to open and one to close, so seven per level leave room for
    // the whole text without growing the buffer.
    text.reserve(kLevels * 7);
    for (int i = 0; i < kLevels; ++i)
        text += "{\"d\":";
    // The braces balance, so depth is the one ground for refusing this text.
    text += "{}";
    text += QByteArray(kLevels, '}');
    QString error;
    EXPECT_FALSE(StationStructure::from_json_text(text, &error).has_value());
    // The limit's number in the message shows that the depth check refused the text, not some
    // other rule.
    EXPECT_TRUE(error.contains(QString::number(StationStructure::MAX_NESTING))) << error.toStdString();
}

}  // namespace
