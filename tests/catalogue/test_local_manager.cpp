/*
 * Runs LocalManager against real files in temporary folders and checks what a path resolves to and
 * where the local media folder is made. Playlist rows are written to disk, resolved and compared
 * with the expected entry or with the path itself. The manager's constructor creates its folder
 * under the program folder, so a test sets that folder first, through shared state that has to be
 * put back afterwards. Errors go to standard output, which is why it is captured even where
 * silence is expected.
 */
#include "catalogue/local_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

namespace {

// A failed ASSERT leaves only this helper, so the calling test runs on with the failure recorded.
// The file is closed on return, so its bytes are there for whoever reads it next.
void write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Gives a path the form that get_base_path and local_dir are compared in: redundant separators and
// dots removed, then the platform's separators.
QString native(const QString& path)
{
    return QDir::toNativeSeparators(QDir::cleanPath(path));
}

// Points get_base_path at a chosen folder for one test.
class ProgramFolder {
public:
    // The folder is kept outside this object, so the guard has to be a named local that lives as
    // long as the code under test, and it has to come before any LocalManager, whose constructor
    // already uses the folder.
    explicit ProgramFolder(const QString& folder) { set_program_folder_for_tests(folder); }
    // A null string takes the override away; RealProgramFolderIsTheExecutablesFolder relies on
    // that, whatever ran before it.
    ~ProgramFolder() { set_program_folder_for_tests(QString()); }
};

// ---------------------------------------------------------------------------------------------
// Playlist resolution, one playlist a row.

enum class Expect { Entry, OwnPath };

// The name becomes the last part of a gtest name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct PlaylistCase {
    const char* name;
    const char* file_name;
    QByteArray content;
    Expect expect;
    // Empty text is a valid expectation: pls_nothing_after_equals wants an empty entry, which
    // differs from falling back to the path.
    QString entry;  // when expect is Entry
};

std::ostream& operator<<(std::ostream& os, const PlaylistCase& c)
{
    return os << c.name;
}

// In M3U the entry is the first line that is not blank once trimmed and does not begin with #. In
// PLS it is the value of the key File1, in any case, at the very start of a line with = right
// behind it; the value runs from the first = to the line's end and is trimmed, so a later = stays
// in it. File10 is another key. Without an entry the file's own path comes back.
std::vector<PlaylistCase> playlist_cases()
{
    using E = Expect;
    // Bytes that are not valid UTF-8 vanish instead of becoming replacement characters: in
    // m3u_invalid_utf8_dropped FF, the lone C3 and the cut-off E2 82 go, while D0 A0 stays as one
    // Cyrillic letter. ED A0 80 would encode a surrogate and goes too; the four-byte F0 9F 8E B5
    // stays as U+1F3B5. Some literals are split after a hex escape because a following a or F
    // would be read as another hex digit.
    return {
        {"m3u_comments_and_blank_lines_then_url", "list.m3u",
         "#EXTM3U\n\n#EXTINF:-1,Radio\n   \n  http://a.example/live  \nhttp://b.example/\n", E::Entry,
         QStringLiteral("http://a.example/live")},
        {"m3u_only_comments", "comments.m3u", "#EXTM3U\n#EXTINF:-1,Radio\n\n   \n# end\n", E::OwnPath, {}},
        {"m3u_empty_file", "empty.m3u", "", E::OwnPath, {}},
        {"m3u8_relative_segment", "live.m3u8",
         "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\nsegment-001.ts\nsegment-002.ts\n", E::Entry,
         QStringLiteral("segment-001.ts")},
        {"m3u_percent_escapes_kept", "escaped.m3u", "http://a.example/%D0%A0%D0%BE%D0%BA%20FM.mp3?x=%2F\n", E::Entry,
         QStringLiteral("http://a.example/%D0%A0%D0%BE%D0%BA%20FM.mp3?x=%2F")},
        {"m3u_capital_suffix", "LIST.M3U", "#EXTM3U\nhttp://caps.example/\n", E::Entry,
         QStringLiteral("http://caps.example/")},
        {"m3u8_capital_suffix", "Live.M3U8", "http://caps8.example/\n", E::Entry,
         QStringLiteral("http://caps8.example/")},
        {"m3u_cyrillic_entry", "ru.m3u", "#EXTM3U\n  D:\\Музыка\\песня.mp3\n", E::Entry,
         QStringLiteral("D:\\Музыка\\песня.mp3")},
        {"m3u_cr_only_line_ends", "cr.m3u", "#EXTM3U\r#EXTINF:-1,x\rhttp://cr.example/\rnext\r", E::Entry,
         QStringLiteral("http://cr.example/")},
        {"m3u_crlf_line_ends", "crlf.m3u", "#EXTM3U\r\n\r\nhttp://crlf.example/\r\nnext\r\n", E::Entry,
         QStringLiteral("http://crlf.example/")},
        {"m3u_byte_order_mark", "bom.m3u", "\xEF\xBB\xBFhttp://bom.example/\n", E::Entry,
         QStringLiteral("http://bom.example/")},
        {"m3u_byte_order_mark_before_comment", "bomc.m3u", "\xEF\xBB\xBF#EXTM3U\nhttp://after-bom.example/\n", E::Entry,
         QStringLiteral("http://after-bom.example/")},
        {"m3u_invalid_utf8_dropped", "bad.m3u",
         "#EXTM3U\nhttp://st\xFFre\xC3"
         "am/\xD0\xA0\xE2\x82\nnext\n",
         E::Entry, QStringLiteral("http://stream/Р")},
        {"m3u_surrogate_bytes_dropped_astral_kept", "astral.m3u", "http://e.example/\xF0\x9F\x8E\xB5\xED\xA0\x80x\n",
         E::Entry, QStringLiteral("http://e.example/\U0001F3B5x")},
        {"m3u_line_of_invalid_bytes_only_is_blank", "junk.m3u", "\xFF\xFE\x80\nhttp://j.example/\n", E::Entry,
         QStringLiteral("http://j.example/")},

        {"pls_header_lines_skipped", "radio.pls",
         "[playlist]\nNumberOfEntries=2\nTitle1=One\nFile1=http://one.example/\n"
         "File2=http://two.example/\n",
         E::Entry, QStringLiteral("http://one.example/")},
        {"pls_upper_case_key", "upper.pls", "[playlist]\nFILE1=http://upper.example/\n", E::Entry,
         QStringLiteral("http://upper.example/")},
        {"pls_capital_suffix", "RADIO.PLS", "[playlist]\nfile1=http://caps-pls.example/\n", E::Entry,
         QStringLiteral("http://caps-pls.example/")},
        {"pls_blank_before_equals", "blank.pls", "[playlist]\nFile1 =http://no.example/\n", E::OwnPath, {}},
        {"pls_leading_blank", "lead.pls", "[playlist]\n File1=http://no.example/\n", E::OwnPath, {}},
        {"pls_nothing_after_equals", "nothing.pls", "[playlist]\nFile1=\nFile2=http://two/\n", E::Entry, QString()},
        {"pls_only_tenth_entry", "tenth.pls", "[playlist]\nFile10=http://ten.example/\n", E::OwnPath, {}},
        {"pls_query_with_further_equals", "query.pls", "[playlist]\nFile1= http://q.example/s?a=1&b=2  \n", E::Entry,
         QStringLiteral("http://q.example/s?a=1&b=2")},
        {"pls_empty_file", "empty.pls", "", E::OwnPath, {}},
        {"pls_byte_order_mark", "bom.pls",
         "\xEF\xBB\xBF"
         "File1=http://bom-pls.example/\n",
         E::Entry, QStringLiteral("http://bom-pls.example/")},
        {"pls_cr_only_line_ends", "cr.pls", "[playlist]\rFile1=http://cr-pls.example/\rFile2=x\r", E::Entry,
         QStringLiteral("http://cr-pls.example/")},
        {"pls_crlf_line_ends", "crlf.pls", "[playlist]\r\nFile1=http://crlf-pls.example/\r\n", E::Entry,
         QStringLiteral("http://crlf-pls.example/")},
        {"pls_invalid_utf8_inside_key_dropped", "badkey.pls", "[playlist]\nFi\x80le1=http://k.example/\xC0\xAF\n",
         E::Entry, QStringLiteral("http://k.example/")},

        {"media_file", "song.mp3", "ID3\x03\x00\x00\x00http://not-an-entry/\n", E::OwnPath, {}},
        {"other_file", "notes.txt", "http://not-an-entry/\n", E::OwnPath, {}},
        {"playlist_suffix_only_in_the_middle", "list.m3u.bak", "http://not-an-entry/\n", E::OwnPath, {}},
    };
}

class PlaylistTable : public ::testing::TestWithParam<PlaylistCase> {};

TEST_P(PlaylistTable, ResolvesToTheFirstEntryOrTheFileItself)
{
    const PlaylistCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QString::fromUtf8(c.file_name));
    write_file(path, c.content);

    // Comes after dir so that it is destroyed first, and before the manager so that the local
    // folder is made inside the temporary folder.
    ProgramFolder program(dir.path());
    const LocalManager manager;

    ::testing::internal::CaptureStdout();
    const std::optional<QString> result = manager.resolve_local_file(path);
    // Capture ends before the first assertion; an ASSERT that returned earlier would leave
    // standard output redirected.
    const std::string printed = ::testing::internal::GetCapturedStdout();

    ASSERT_TRUE(result.has_value());
    if (c.expect == Expect::OwnPath)
        EXPECT_EQ(result->toStdString(), path.toStdString());
    else
        EXPECT_EQ(result->toStdString(), c.entry.toStdString());
    // Finding no entry or dropping damaged bytes is not an error and prints nothing.
    EXPECT_EQ(printed, "");
}

INSTANTIATE_TEST_SUITE_P(Playlists, PlaylistTable, ::testing::ValuesIn(playlist_cases()),
                         [](const ::testing::TestParamInfo<PlaylistCase>& info) {
                             return std::string(info.param.name);
                         });

// Gives each test a manager made in SetUp, because the program folder has to be set before the
// constructor runs; a plain member would be built too early.
class ResolveLocalFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        set_program_folder_for_tests(dir.path());
        manager = std::make_unique<LocalManager>();
    }
    void TearDown() override { set_program_folder_for_tests(QString()); }

    QTemporaryDir dir;
    std::unique_ptr<LocalManager> manager;
};

// An empty path, a folder, a deleted playlist and a name that never existed all give nullopt. The
// folder is called folder.m3u to show that the suffix alone is not enough, and the empty output
// shows that none of these counts as a read error.
TEST_F(ResolveLocalFile, NothingPlayableWithoutARegularFile)
{
    const QString folder = dir.filePath(QStringLiteral("folder.m3u"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString vanished = dir.filePath(QStringLiteral("vanished.pls"));
    write_file(vanished, "[playlist]\nFile1=http://gone/\n");
    ASSERT_TRUE(QFile::remove(vanished));

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(manager->resolve_local_file(QString()), std::nullopt);
    EXPECT_EQ(manager->resolve_local_file(folder), std::nullopt);
    EXPECT_EQ(manager->resolve_local_file(vanished), std::nullopt);
    EXPECT_EQ(manager->resolve_local_file(dir.filePath(QStringLiteral("never.mp3"))), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// Here the path passes as a regular file and the read itself fails, which gives a printed message
// as well as nullopt.
TEST_F(ResolveLocalFile, UnreadablePlaylistIsReportedAndGivesNothing)
{
    // /proc/self/mem is a regular file whose first page cannot be read, even by root.
    if (!QFileInfo(QStringLiteral("/proc/self/mem")).isFile())
        GTEST_SKIP() << "needs /proc/self/mem";
    struct Row {
        const char* name;
        const char* prefix;
    };
    for (const Row& row :
         {Row{"broken.m3u", "Ошибка чтения плейлиста M3U: "}, Row{"broken.m3u8", "Ошибка чтения плейлиста M3U: "},
          Row{"broken.PLS", "Ошибка чтения плейлиста PLS: "}}) {
        const QString link = dir.filePath(QString::fromUtf8(row.name));
        // The link lends the unreadable file a playlist name: the suffix comes from the link, the
        // content from its target.
        ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/mem"), link));

        ::testing::internal::CaptureStdout();
        const std::optional<QString> result = manager->resolve_local_file(link);
        const std::string printed = ::testing::internal::GetCapturedStdout();

        EXPECT_EQ(result, std::nullopt) << row.name;
        const std::string prefix = row.prefix;
        ASSERT_EQ(printed.rfind(prefix, 0), 0u) << printed;
        // The extra 1 stands for the final newline, so a larger size leaves at least one character
        // of error text.
        EXPECT_GT(printed.size(), prefix.size() + 1) << "the error's own text follows";
        EXPECT_EQ(printed.back(), '\n');
    }
}

// ---------------------------------------------------------------------------------------------
// Where the local media folder lies and its creation.

struct FolderCase {
    const char* program_folder_name;
    bool in_parent;
};

std::ostream& operator<<(std::ostream& os, const FolderCase& c)
{
    return os << c.program_folder_name;
}

class LocalFolderPlace : public ::testing::TestWithParam<FolderCase> {};

// Only a folder whose whole name is app, in any case, is stepped out of. With root/aPp the media
// folder is root/local; with root/apps it is root/apps/local, and App.old shows that a name is not
// cut at the dot.
TEST_P(LocalFolderPlace, AppInAnyCaseMeansTheParent)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString program = root.filePath(QString::fromUtf8(GetParam().program_folder_name));
    ASSERT_TRUE(QDir().mkpath(program));
    ProgramFolder seam(program);

    const QString base = GetParam().in_parent ? root.path() : program;
    EXPECT_EQ(get_base_path().toStdString(), native(base).toStdString());

    ::testing::internal::CaptureStdout();
    const LocalManager manager;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    const QString expected = native(base + QStringLiteral("/local"));
    EXPECT_EQ(manager.local_dir.toStdString(), expected.toStdString());
    EXPECT_TRUE(QFileInfo(manager.local_dir).isDir());
    EXPECT_TRUE(QFileInfo(manager.local_dir).isAbsolute());
    EXPECT_EQ(QFileInfo::exists(program + QStringLiteral("/local")), !GetParam().in_parent);
}

INSTANTIATE_TEST_SUITE_P(ProgramFolders, LocalFolderPlace,
                         ::testing::Values(FolderCase{"app", true}, FolderCase{"App", true}, FolderCase{"APP", true},
                                           FolderCase{"aPp", true}, FolderCase{"application", false},
                                           FolderCase{"apps", false}, FolderCase{"myapp", false},
                                           FolderCase{"App.old", false}, FolderCase{"Wavelark", false}),
                         [](const ::testing::TestParamInfo<FolderCase>& info) {
                             std::string name = info.param.program_folder_name;
                             // gtest allows no dot in a test name, so App.old becomes App_old.
                             for (char& c : name)
                                 if (c == '.')
                                     c = '_';
                             return name;
                         });

// None of not, yet and there exists beforehand, so the constructor has to build the whole chain
// down to local.
TEST(LocalFolder, MissingFoldersAboveAreCreatedToo)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString program = root.filePath(QStringLiteral("not/yet/there"));
    ProgramFolder seam(program);

    const LocalManager manager;
    EXPECT_TRUE(QFileInfo(program + QStringLiteral("/local")).isDir());
}

TEST(LocalFolder, ExistingFolderIsLeftAsItIs)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    ASSERT_TRUE(QDir(root.path()).mkdir(QStringLiteral("local")));
    write_file(root.filePath(QStringLiteral("local/song.mp3")), "ID3");
    ProgramFolder seam(root.path());

    ::testing::internal::CaptureStdout();
    const LocalManager manager;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(QFileInfo(root.filePath(QStringLiteral("local/song.mp3"))).isFile());
}

// A plain file named local makes creating the folder impossible. The constructor reports it and
// still fills its fields, and resolving goes on working because it does not need the folder.
TEST(LocalFolder, FileInItsPlaceIsReportedAndConstructionGoesOn)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString blocker = root.filePath(QStringLiteral("local"));
    write_file(blocker, "not a folder");
    ProgramFolder seam(root.path());

    ::testing::internal::CaptureStdout();
    // This callback fails the test if it is ever called, so the error may reach standard output
    // only.
    const LocalManager manager([](const QString&) { ADD_FAILURE() << "nothing is spoken"; });
    const std::string printed = ::testing::internal::GetCapturedStdout();

    const std::string prefix = "Ошибка при создании папки local: ";
    ASSERT_EQ(printed.rfind(prefix, 0), 0u) << printed;
    EXPECT_GT(printed.size(), prefix.size() + 1) << "the error's own text follows";
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "one line";

    EXPECT_EQ(manager.local_dir.toStdString(), native(blocker).toStdString());
    EXPECT_TRUE(QFileInfo(blocker).isFile());
    EXPECT_EQ(manager.supported_ext,
              (QStringList{".mp3", ".mp4", ".wav", ".flac", ".aac", ".mkv", ".m3u", ".m3u8", ".pls"}));
    // The manager still resolves playlists elsewhere.
    write_file(root.filePath(QStringLiteral("x.m3u")), "http://still.example/\n");
    EXPECT_EQ(manager.resolve_local_file(root.filePath(QStringLiteral("x.m3u"))),
              QStringLiteral("http://still.example/"));
}

TEST(LocalFolder, KeepsTheSpeechCallback)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    ProgramFolder seam(root.path());
    QStringList heard;
    // heard is captured by reference and declared earlier, so it outlives the manager that keeps
    // the callback.
    const LocalManager manager([&heard](const QString& text) { heard << text; });
    ASSERT_TRUE(static_cast<bool>(manager.speak));
    manager.speak(QStringLiteral("проверка"));
    EXPECT_EQ(heard, QStringList{QStringLiteral("проверка")});
    // Without an argument the callback is an empty std::function, which must be tested before it
    // is called.
    EXPECT_FALSE(static_cast<bool>(LocalManager().speak));
}

TEST(LocalFolder, RealProgramFolderIsTheExecutablesFolder)
{
    // Without the seam the base is where this test program lies (its folder is not named app).
    const QString exe_folder = QCoreApplication::applicationDirPath();
    // Guards the next check: in a folder named app get_base_path would answer with the parent.
    ASSERT_NE(QFileInfo(exe_folder).fileName().toLower(), QStringLiteral("app"));
    EXPECT_EQ(get_base_path().toStdString(), native(exe_folder).toStdString());
}

}  // namespace
