/*
 * Checks that a StationStructure survives the trip through the encrypted cache on disk, and that
 * an unusable key or unreadable data gives no result and one diagnostic line. The fixture points
 * the base folder at a temporary one through set_base_dir; CACHE_FILE, KEY_FILE, save_cache and
 * load_cache all follow that shared setting, so it has to come first. Tests then save or plant
 * files, load them inside diag_lines, and compare both the structure and the lines. Two tests pin
 * the stored format, one by reading a kept key and token, one by encrypting again with a fixed
 * time and IV.
 */
#include "catalogue/stream_loader.h"
#include "common/fernet.h"
#include "common/token_store.h"
#include "tests/catalogue/catalogue_fixtures.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

using wavelark_test::diag_lines;
using wavelark_test::read_file;
using wavelark_test::write_file;

namespace {

// The tests match only these prefixes, because the reason that follows depends on what failed.
const QString kSaveError = QStringLiteral("Ошибка сохранения кеша: ");
const QString kLoadError = QStringLiteral("Ошибка загрузки кеша: ");

// Builds a tree that is awkward on purpose: keys out of sorted order, non-ASCII names, the same
// germany and europe subtrees used in two places, and a real folder called "files" next to the
// root's own stations.
StationStructure sample_structure()
{
    StationStructure germany;
    germany.add_file(QStringLiteral("http://h/server/db/World/Europe/Germany/Radio Eins.m3u"));
    StationStructure europe;
    europe.set_folder(QStringLiteral("Germany"), germany);
    StationStructure world;
    world.add_file(QStringLiteral("http://h/server/db/World/z.m3u"));
    world.set_folder(QStringLiteral("Europe"), europe);
    world.add_file(QStringLiteral("http://h/server/db/World/a.m3u"));
    StationStructure files_folder;
    files_folder.add_file(QStringLiteral("http://h/server/db/files/in.m3u"));

    StationStructure root;
    root.set_folder(QStringLiteral("Zeta"), world);
    // The first station fixes the place of the "files" key, right after Zeta. The second station,
    // added next, joins that list and creates no new key.
    root.add_file(QStringLiteral("http://h/server/db/Радио Рок.m3u"));
    root.add_file(QStringLiteral("http://h/server/db/Café Olé.m3u"));
    root.set_folder(QStringLiteral("Новости"), germany);
    root.set_folder(StationStructure::FILES_FOLDER_KEY, files_folder);
    root.set_folder(QStringLiteral("Alpha"), europe);
    return root;
}

StationStructure small_structure()
{
    StationStructure root;
    root.add_file(QStringLiteral("http://h/server/db/one.m3u"));
    return root;
}

class CatalogueCache : public ::testing::Test {
protected:
    // Each test gets a new fixture object and so a new folder, which QTemporaryDir deletes when
    // the object goes away.
    QTemporaryDir folder;

    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        // Must run before a test touches the cache or the key, since both paths are taken from the
        // base folder.
        set_base_dir(folder.path());
    }
    bool exists(const QString& path) const { return QFileInfo::exists(path); }
};

TEST_F(CatalogueCache, FilesLieInBaseDir)
{
    EXPECT_EQ(CACHE_FILE(), folder.filePath(QStringLiteral("cached_streams.bin")));
    EXPECT_EQ(KEY_FILE(), folder.filePath(QStringLiteral("key.key")));
}

TEST_F(CatalogueCache, FirstStartReadsNothingAndMakesNoKey)
{
    QStringList lines;
    std::optional<StationStructure> loaded;
    lines = diag_lines([&] { loaded = load_cache(); });

    EXPECT_FALSE(loaded.has_value());
    EXPECT_TRUE(lines.isEmpty());
    // With no cache there is nothing to decrypt, so a plain load must not leave a key behind as a
    // side effect.
    EXPECT_FALSE(exists(KEY_FILE()));
}

// Something other than a regular file in the cache's place (a FIFO, a folder) is no cache: the
// read gives none at once instead of waiting in open for a writer that never comes.
TEST_F(CatalogueCache, OnlyARegularFileIsRead)
{
    // mkfifo is a POSIX call and needs the path as bytes in the file system's encoding, which
    // encodeName gives.
    ASSERT_EQ(::mkfifo(QFile::encodeName(CACHE_FILE()).constData(), 0600), 0);
    // The load runs on its own thread so that a blocked open can be noticed. The future of
    // std::async joins in its destructor, so a load that never returned would also hang the test
    // on its way out.
    auto read = std::async(std::launch::async, [] { return load_cache(); });
    if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "load_cache waits on the FIFO";
        // A writer lets the blocked open return, so that the test can end.
        const int fd = ::open(QFile::encodeName(CACHE_FILE()).constData(), O_WRONLY);
        if (fd >= 0)
            ::close(fd);
    }
    EXPECT_FALSE(read.get());
    EXPECT_FALSE(QFileInfo::exists(KEY_FILE()));
    // The FIFO has to go first, as the next step makes a folder under the same path.
    QFile::remove(CACHE_FILE());

    ASSERT_TRUE(QDir().mkpath(CACHE_FILE()));
    EXPECT_FALSE(load_cache());
    QDir(CACHE_FILE()).removeRecursively();
}

TEST_F(CatalogueCache, WriteThenReadGivesEqualStructureInOrder)
{
    const StationStructure structure = sample_structure();
    QStringList lines = diag_lines([&] { save_cache(structure); });
    EXPECT_TRUE(lines.isEmpty()) << lines.join(QLatin1Char('\n')).toStdString();

    const QByteArray key = read_file(KEY_FILE());
    // A Fernet key is 32 bytes in base64: ten full groups of three bytes and one of two make 11 *
    // 4 = 44 characters, the last of them one "=" of padding.
    EXPECT_EQ(key.size(), 44);
    EXPECT_TRUE(key.endsWith('='));
    EXPECT_FALSE(key.contains('\n'));
    // Asking for the key again returns the stored one. A fresh key here would make the cache just
    // written unreadable.
    EXPECT_EQ(catalogue_key(), key);

    std::optional<StationStructure> loaded;
    lines = diag_lines([&] { loaded = load_cache(); });
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(lines.isEmpty());
    EXPECT_EQ(*loaded, structure);
    // The order is that of insertion, not of the alphabet. "files" holds the root's stations,
    // while "files/" is the folder that is really named "files", so the two cannot collide.
    EXPECT_EQ(loaded->keys(), (QStringList{QStringLiteral("Zeta"), QStringLiteral("files"), QStringLiteral("Новости"),
                                           QStringLiteral("files/"), QStringLiteral("Alpha")}));
    EXPECT_EQ(loaded->folder(QStringLiteral("Zeta"))->keys(),
              (QStringList{QStringLiteral("files"), QStringLiteral("Europe")}));
    EXPECT_EQ(loaded->folder(QStringLiteral("Zeta"))->files(),
              (QStringList{QStringLiteral("http://h/server/db/World/z.m3u"),
                           QStringLiteral("http://h/server/db/World/a.m3u")}));
}

// A structure read back still refuses a station it holds, and takes a new one after the others.
TEST(StationList, StationsReadFromJsonStillCountAsPresent)
{
    std::optional<StationStructure> read = StationStructure::from_json_text(
        R"({"Rock": {"files": ["http://h/server/db/Rock/r.m3u"]}, "files": ["http://h/a.m3u", "http://h/b.m3u"]})");
    ASSERT_TRUE(read.has_value());
    // b.m3u and a.m3u came from the JSON text and must be refused; only c.m3u is new and goes to
    // the end.
    read->add_file(QStringLiteral("http://h/b.m3u"));
    read->add_file(QStringLiteral("http://h/c.m3u"));
    read->add_file(QStringLiteral("http://h/a.m3u"));
    EXPECT_EQ(read->files(), (QStringList{QStringLiteral("http://h/a.m3u"), QStringLiteral("http://h/b.m3u"),
                                          QStringLiteral("http://h/c.m3u")}));
    EXPECT_EQ(read->keys(), (QStringList{QStringLiteral("Rock"), QStringLiteral("files")}));
}

// Losing the key loses the cached data but not the cache as such: the load makes a new key, under
// which the old token does not verify, and the next save replaces that token.
TEST_F(CatalogueCache, MissingKeyWithDataMakesNewKeyAndRecoversOnNextWrite)
{
    save_cache(sample_structure());
    const QByteArray old_key = read_file(KEY_FILE());
    ASSERT_TRUE(QFile::remove(KEY_FILE()));

    std::optional<StationStructure> loaded;
    QStringList lines = diag_lines([&] { loaded = load_cache(); });
    EXPECT_FALSE(loaded.has_value());
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith(kLoadError)) << lines[0].toStdString();
    const QByteArray new_key = read_file(KEY_FILE());
    EXPECT_EQ(new_key.size(), 44);
    EXPECT_NE(new_key, old_key);

    save_cache(small_structure());
    EXPECT_EQ(load_cache(), small_structure());
    // The save used the key made by the failed load and did not make a third one.
    EXPECT_EQ(read_file(KEY_FILE()), new_key);
}

TEST_F(CatalogueCache, UnusableKeyFailsBothWays)
{
    save_cache(small_structure());
    const QByteArray good = read_file(KEY_FILE());
    // Swaps the first letter for "*", which is outside the base64 alphabet, and keeps the length
    // at 44. Cutting the key to 43 characters tests the length instead, so each bad key breaks one
    // rule.
    QByteArray bad_letter = good;
    for (int i = 0; i < bad_letter.size(); ++i) {
        if (std::isalpha(static_cast<unsigned char>(bad_letter[i]))) {
            bad_letter[i] = '*';
            break;
        }
    }
    const QByteArray cache_before = read_file(CACHE_FILE());
    for (const QByteArray& key : {good.left(43), bad_letter}) {
        SCOPED_TRACE(key.toStdString());
        write_file(KEY_FILE(), key);

        QStringList lines = diag_lines([] { save_cache(sample_structure()); });
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith(kSaveError)) << lines[0].toStdString();

        std::optional<StationStructure> loaded;
        lines = diag_lines([&] { loaded = load_cache(); });
        EXPECT_FALSE(loaded.has_value());
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith(kLoadError)) << lines[0].toStdString();

        // A bad key is neither replaced nor repaired, and the failed save leaves the cache bytes
        // as they were. Putting the right key back would therefore still open the old data.
        EXPECT_EQ(read_file(KEY_FILE()), key);
        EXPECT_EQ(read_file(CACHE_FILE()), cache_before);
    }
}

TEST_F(CatalogueCache, UnreadableDataGivesNone)
{
    // The name labels a failure through SCOPED_TRACE; spoil plants the bad content at CACHE_FILE.
    // All cases share one folder, so each one overwrites the content of the case before it.
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    const std::vector<Case> cases = {
        {"damaged_token", [] { write_file(CACHE_FILE(), "gAAAAABnot-a-token"); }},
        {"empty_file", [] { write_file(CACHE_FILE(), QByteArray()); }},
        {"token_under_another_key",
         [this] {
             QTemporaryDir other;
             const QByteArray other_key = token_store::get_key(other.filePath(QStringLiteral("k")));
             // The token itself is well formed, and only its key differs from the one in the base
             // folder, so the failure has to come from verification.
             token_store::write_plaintext(CACHE_FILE(), other_key, small_structure().to_json_text());
         }},
        {"nesting_far_deeper_than_a_crawl",
         [] {
             constexpr int kLevels = 200000;
             // Gives 200000 objects around an innermost empty one. The token is valid, so the JSON
             // reader has to refuse the depth; one that recursed without a limit could run out of
             // stack.
             const QByteArray text = QByteArray("{\"d\":").repeated(kLevels) + "{}" + QByteArray(kLevels, '}');
             token_store::write_plaintext(CACHE_FILE(), catalogue_key(), text);
         }},
        {"value_of_another_shape",
         [] {
             // Decrypts and parses, but the top value is an array where a structure needs an
             // object.
             token_store::write(CACHE_FILE(), catalogue_key(), token_store::Value::array({"a", "b"}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        std::optional<StationStructure> loaded;
        const QStringList lines = diag_lines([&] { loaded = load_cache(); });
        EXPECT_FALSE(loaded.has_value());
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith(kLoadError)) << lines[0].toStdString();
    }
}

TEST_F(CatalogueCache, FailedWriteLeavesPreviousCacheReadable)
{
    save_cache(small_structure());
    ASSERT_EQ(load_cache(), small_structure());

    // A file size limit makes the write itself fail, even for root; the big structure needs more.
    StationStructure big;
    // The URLs alone come to about 8000 characters, well over the 2048 bytes allowed below.
    for (int i = 0; i < 200; ++i)
        big.add_file(QStringLiteral("http://h/server/db/station number %1.m3u").arg(i));
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // By default SIGXFSZ ends the process. Once it is ignored, the write that passes the limit
    // returns an error that save_cache can report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small_limit = old_limit;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    small_limit.rlim_cur = 2048;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small_limit), 0);
    const QStringList lines = diag_lines([&] { save_cache(big); });
    // Limit and handler are restored before the assertions, because a failing ASSERT returns at
    // once and would leave the limit in force for later tests.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith(kSaveError)) << lines[0].toStdString();
    EXPECT_EQ(load_cache(), small_structure());
}

// The structure held by tests/data/catalogue_cache, a cache written by an earlier version of the
// program: texts that JSON escapes, Cyrillic, a character outside the BMP, keys out of sorted order,
// a folder named "files" and the deepest folder a crawl reads.
StationStructure stored_structure()
{
    const QString root_url = QStringLiteral("http://127.0.0.1:8080/server/db/");
    StationStructure europe;
    europe.add_file(root_url + QStringLiteral("Поп & Рок/Europe/Café 😀.m3u"));
    StationStructure pop;
    pop.add_file(root_url + QStringLiteral("Поп & Рок/Радио \"Волна\" FM.m3u"));
    pop.add_file(root_url + QStringLiteral("Поп & Рок/back\\slash.m3u"));
    pop.set_folder(QStringLiteral("Europe"), europe);
    pop.add_file(root_url + QStringLiteral("Поп & Рок/tab\there\nline.m3u"));
    // The control characters are spelled as bytes and decoded from UTF-8. JSON must escape U+0001
    // and U+001F, while U+007F may stand as it is.
    pop.add_file(root_url + QString::fromUtf8("Поп & Рок/ctl\x01\x1f\x7f.m3u"));
    StationStructure files_folder;
    files_folder.add_file(root_url + QStringLiteral("files/in.m3u"));
    StationStructure z;
    z.add_file(root_url + QStringLiteral("Alpha/z/one.m3u"));
    StationStructure alpha;
    alpha.set_folder(QStringLiteral("z"), z);
    alpha.add_file(root_url + QStringLiteral("Alpha/b.m3u"));
    alpha.add_file(root_url + QStringLiteral("Alpha/a.m3u"));
    QString deep_url = root_url;
    for (int level = 1; level <= 10; ++level)
        deep_url += QStringLiteral("L%1/").arg(level);
    StationStructure deep;
    deep.add_file(deep_url + QStringLiteral("bottom.m3u"));
    // Wraps from the inside out: the first pass puts the bottom folder under L10, the last under
    // L2, and L1 is added at the root. That makes ten levels, matching the path in deep_url.
    for (int level = 10; level >= 2; --level) {
        StationStructure up;
        up.set_folder(QStringLiteral("L%1").arg(level), std::move(deep));
        deep = std::move(up);
    }

    StationStructure root;
    root.set_folder(QStringLiteral("Поп & Рок"), pop);
    root.add_file(root_url + QStringLiteral("a.m3u"));
    root.add_file(root_url + QStringLiteral("A B.m3u"));
    root.set_folder(StationStructure::FILES_FOLDER_KEY, files_folder);
    root.set_folder(QStringLiteral("Alpha"), alpha);
    root.set_folder(QStringLiteral("L1"), std::move(deep));
    return root;
}

const QString kStoredCache = QStringLiteral(WAVELARK_SOURCE_DIR "/tests/data/catalogue_cache/");
// The stored token was written at this time stamp with this IV, so writing the same structure
// the same way must give the same bytes.
constexpr std::uint64_t kStoredTimestamp = 1700000000;
// Sixteen bytes, one AES block: 0 * 17 = 0x00, 1 * 17 = 0x11, up to 15 * 17 = 0xFF.
QByteArray stored_iv()
{
    QByteArray iv;
    for (int i = 0; i < 16; ++i)
        iv.append(static_cast<char>(i * 17));
    return iv;
}

TEST_F(CatalogueCache, OpensCacheOfTheStoredFormat)
{
    // Key and token are copied into the temporary folder, so a load that wrote something could not
    // alter the stored pair.
    write_file(KEY_FILE(), read_file(kStoredCache + QStringLiteral("key.key")));
    write_file(CACHE_FILE(), read_file(kStoredCache + QStringLiteral("cached_streams.bin")));
    std::optional<StationStructure> loaded;
    const QStringList lines = diag_lines([&] { loaded = load_cache(); });
    EXPECT_TRUE(lines.isEmpty()) << lines.join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, stored_structure());
}

TEST_F(CatalogueCache, WritesTheStoredFormatByteForByte)
{
    const QByteArray key = read_file(kStoredCache + QStringLiteral("key.key"));
    QString error;
    // A Fernet token contains its time and IV, so two ordinary writes of the same structure
    // differ. With both given, the bytes depend only on the key and the JSON text, and any change
    // in key order or escaping shows up.
    const std::optional<QByteArray> token =
        fernet::encrypt_at(key, stored_structure().to_json_text(), kStoredTimestamp, stored_iv(), &error);
    ASSERT_TRUE(token.has_value()) << error.toStdString();
    EXPECT_EQ(*token, read_file(kStoredCache + QStringLiteral("cached_streams.bin")));
}

TEST(BaseDir, FolderOfTheCommandLineProgramMadeAbsolute)
{
    // A bare program name stands for the current folder, a relative path is resolved against it,
    // and ".." is folded away: App/../Other gives Other. An absolute path keeps its folder.
    struct Case {
        const char* argv0;
        QString expected;
    };
    const QString cwd = QDir::currentPath();
    const std::vector<Case> cases = {
        {"wavelark", cwd},
        {"./App/wavelark", cwd + QStringLiteral("/App")},
        {"App/../Other/wavelark", cwd + QStringLiteral("/Other")},
        {"/opt/Wavelark/App/wavelark", QStringLiteral("/opt/Wavelark/App")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv0);
        // Changes the shared base folder for the rest of the process. The cache tests are not
        // affected, since their SetUp sets it again.
        init_base_dir(c.argv0);
        EXPECT_EQ(BASE_DIR(), c.expected);
        EXPECT_EQ(CACHE_FILE(), c.expected + QStringLiteral("/cached_streams.bin"));
    }
}

}  // namespace
