/*
 * Crawls HTTP directory listings from local test servers and checks the resulting station tree,
 * the requests sent and the diagnostic lines. A test registers replies by path, runs
 * fetch_directory_structure from the root URL, then compares keys, station URLs and
 * server.targets(). Listings recorded from real servers come first, followed by rules on small
 * canned pages, failures, a tree on disk, and servers that stall, trickle or cut replies. Key
 * order matters throughout, as it must follow the order of links in the listing. Tests with
 * time-outs shorten the process-wide second of HttpClient and have to set it back.
 */
#include "catalogue/stream_loader.h"
#include "common/http_client.h"
#include "tests/catalogue/catalogue_fixtures.h"
#include "tests/support/hostile_server.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using wavelark_test::diag_lines;
using wavelark_test::FakeServer;
using wavelark_test::HostileServer;
using wavelark_test::listing_of;
using wavelark_test::write_file;

namespace {

// Ends in a slash, so tests can append a relative path directly.
const QString kRoot = QStringLiteral("/server/db/");

// Starts at depth 0, the root, unless a test asks for another level. No client is passed, so this
// takes the overload that needs none.
StationStructure crawl(const QString& url, int depth = 0)
{
    return fetch_directory_structure(url, depth);
}

// ---- Listings written by real servers ----

struct RealListing {
    // The two names select one set of recorded files and also form the name of the test.
    QString server;
    QString folder;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of RealListing. Without it a failure would print the raw bytes of the struct.
void PrintTo(const RealListing& listing, std::ostream* out)
{
    *out << listing.server.toStdString() << '.' << listing.folder.toStdString();
}

class RealServerListing : public ::testing::TestWithParam<RealListing> {};

// A missing file or invalid JSON gives an empty object and no error, so the caller has to check
// for that.
QJsonObject read_json(const QString& path)
{
    return QJsonDocument::fromJson(wavelark_test::read_file(path)).object();
}

// Takes the recorded Content-Type with its charset, or the lack of one, because the crawler may
// have to decode the page by it. Header names are compared in lower case.
QByteArray content_type_from_headers(const QByteArray& head)
{
    for (const QByteArray& line : head.split('\n')) {
        // Only the first colon splits the line. A status line such as "HTTP/1.1 200 OK" has none,
        // gives -1 and is passed over; trimmed() also removes the "\r" left by the split.
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-type")
            return line.mid(colon + 1).trimmed();
    }
    return "text/html";
}

// Replies are registered under decoded paths: "/a%20b/" in a URL becomes "/a b/" here.
QString path_of(const QString& url)
{
    return QUrl(url).path(QUrl::FullyDecoded);
}

QString wire_path_of(const QString& encoded_url)
{
    const int scheme_end = encoded_url.indexOf(QLatin1String("://"));
    return encoded_url.mid(encoded_url.indexOf(QLatin1Char('/'), scheme_end + 3));
}

TEST_P(RealServerListing, ClassifiesLinksAsTheServerMeantThem)
{
    const RealListing param = GetParam();
    // For server "python" and folder "root" this ends in "python/python.root", to which .json,
    // .html and .headers are added.
    const QString base = QStringLiteral(WAVELARK_TESTDATA "/listings/") + param.server + QLatin1Char('/') + param.server
                         + QLatin1Char('.') + param.folder;
    const QJsonObject expect = read_json(base + QStringLiteral(".json"));
    // Stops here if the expectations could not be read; otherwise the loops below would run over
    // nothing.
    ASSERT_FALSE(expect.isEmpty()) << base.toStdString();

    FakeServer server;
    // The recordings name port 8080, but the test server has a port of its own. The URL is taken
    // by value because replace edits it in place.
    const auto local = [&](QString url) {
        return url.replace(QStringLiteral("127.0.0.1:8080"), QStringLiteral("127.0.0.1:%1").arg(server.port()));
    };
    server.set_reply(path_of(expect[QStringLiteral("listing_url")].toString()), 200,
                     wavelark_test::read_file(base + QStringLiteral(".html")),
                     content_type_from_headers(wavelark_test::read_file(base + QStringLiteral(".headers"))));

    // Each folder the listing names gets a one-station listing, so it shows up when crawled.
    QStringList expected_keys;
    // The listing itself is the first request; the folders follow in the order of their links.
    QStringList expected_wire = {wire_path_of(expect[QStringLiteral("listing_url")].toString())};
    QStringList skipped_paths;
    for (const QJsonValue& value : expect[QStringLiteral("entries")].toArray()) {
        const QJsonObject entry = value.toObject();
        const QString kind = entry[QStringLiteral("kind")].toString();
        if (kind == QLatin1String("subfolder")) {
            const QString url = entry[QStringLiteral("url")].toString();
            if (!entry[QStringLiteral("crawl")].toBool()) {
                // Folders the crawl must leave alone get no reply, and their paths are kept to
                // prove at the end that nobody asked for them.
                skipped_paths << url.mid(url.indexOf(QLatin1String("/server/")));
                continue;
            }
            server.set_reply(url.mid(url.indexOf(QLatin1String("/server/"))), 200,
                             listing_of({QStringLiteral("s.m3u")}));
            const QString key = StationStructure::folder_key(entry[QStringLiteral("name")].toString());
            // A key holds the place of its first appearance, so a repeated name adds nothing.
            if (!expected_keys.contains(key))
                expected_keys << key;
            expected_wire << wire_path_of(entry[QStringLiteral("url_encoded")].toString());
        } else if (kind == QLatin1String("station") && !expected_keys.contains(StationStructure::FILES_KEY)) {
            // The stations share one key, placed where the first station stands among the folders.
            expected_keys << StationStructure::FILES_KEY;
        }
    }
    QStringList expected_stations;
    for (const QJsonValue& station : expect[QStringLiteral("stations")].toArray())
        expected_stations << local(station.toString());

    QStringList lines;
    StationStructure result;
    // The crawl starts from the decoded URL, so the escaped forms checked below must be produced
    // on the way to the wire.
    lines = diag_lines([&] { result = crawl(local(expect[QStringLiteral("listing_url_decoded")].toString())); });

    EXPECT_TRUE(lines.isEmpty()) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(result.keys(), expected_keys);
    EXPECT_EQ(result.files(), expected_stations);
    for (const QJsonValue& folder : expect[QStringLiteral("subfolders_to_crawl")].toArray()) {
        const QString url = local(folder.toString());
        // The URL ends in a slash, which makes the last section empty; section -2 is the folder's
        // own name, "Rock" in ".../db/Rock/".
        const QString name = url.section(QLatin1Char('/'), -2, -2);
        const StationStructure* sub = result.folder(StationStructure::folder_key(name));
        ASSERT_NE(sub, nullptr) << url.toStdString();
        EXPECT_EQ(sub->files(), QStringList{url + QStringLiteral("s.m3u")});
    }
    // What went out on the wire: the listing, then each folder once, escaped as a URL must be.
    EXPECT_EQ(server.targets(), expected_wire);
    for (const QString& path : skipped_paths)
        EXPECT_EQ(server.request_count(path), 0) << path.toStdString();
}

// Crosses four servers with eight folders, which gives 32 tests.
std::vector<RealListing> real_listings()
{
    std::vector<RealListing> result;
    for (const char* server : {"nginx-utf8", "nginx-nocharset", "apache-fancy", "python"}) {
        for (const char* folder : {"root", "cyrillic", "blank", "nested", "percent", "amp", "empty", "misc"})
            result.push_back({QString::fromLatin1(server), QString::fromLatin1(folder)});
    }
    return result;
}

INSTANTIATE_TEST_SUITE_P(Servers, RealServerListing, ::testing::ValuesIn(real_listings()),
                         [](const ::testing::TestParamInfo<RealListing>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "nginx-utf8" with "root" becomes "nginx_utf8_root".
                             return QString(info.param.server + QLatin1Char('_') + info.param.folder)
                                 .replace(QLatin1Char('-'), QLatin1Char('_'))
                                 .toStdString();
                         });

// ---- Rules of one listing, on canned listings ----

class CrawlRules : public ::testing::Test {
protected:
    // Belongs to the fixture object, so replies and counters never carry over from one test to the
    // next.
    FakeServer server;

    void listing(const QString& path, const QStringList& hrefs) { server.set_reply(path, 200, listing_of(hrefs)); }
    QString at(const QString& path) const { return server.url(path); }
};

TEST_F(CrawlRules, FolderKeysAndStationsKeepListingOrder)
{
    listing(kRoot, {QStringLiteral("b/"), QStringLiteral("x.m3u"), QStringLiteral("a/"), QStringLiteral("y.m3u")});
    listing(kRoot + QStringLiteral("b/"), {QStringLiteral("1.m3u")});
    listing(kRoot + QStringLiteral("a/"), {QStringLiteral("2.m3u")});

    const StationStructure result = crawl(server.catalogue_url());

    // "files" takes the place of x.m3u, the first station. y.m3u comes after folder "a" but joins
    // the existing list.
    EXPECT_EQ(result.keys(), (QStringList{QStringLiteral("b"), QStringLiteral("files"), QStringLiteral("a")}));
    EXPECT_EQ(result.files(), (QStringList{at(kRoot + QStringLiteral("x.m3u")), at(kRoot + QStringLiteral("y.m3u"))}));
    // Pre-order: each folder is crawled when its link is met.
    EXPECT_EQ(server.targets(), (QStringList{kRoot, kRoot + QStringLiteral("b/"), kRoot + QStringLiteral("a/")}));
}

TEST_F(CrawlRules, LinkKinds)
{
    // Each case is one root listing, so its name in the trace tells which link rule broke.
    struct Case {
        const char* name;
        QStringList hrefs;
        QStringList expected_files;  // relative to the root
    };
    // Links are decoded before they are judged. "A%20B.m3u" and "A B.m3u" are thus one station,
    // the invalid byte %FF becomes U+FFFD, a stray "%" stays, and "+" is not a space.
    // "%2F%2Fy.m3u" decodes to "//y.m3u" and loses its leading slashes before it is joined to the
    // root.
    const std::vector<Case> cases = {
        {"navigation_links_only", {"../", "./", "?C=N;O=D", "?C=M;O=A", "/server/"}, {}},
        {"same_station_twice", {"A%20B.m3u", "A B.m3u", "c.m3u", "A%20B.m3u"}, {"A B.m3u", "c.m3u"}},
        {"letter_case_of_extension", {"UPPER.M3U", "Mixed.M3u"}, {"UPPER.M3U", "Mixed.M3u"}},
        {"other_kinds_ignored",
         {"live.m3u8", "s.pls", "x.m3u?download=1", "playlist.m3u.txt", "notes.txt", "index.html", "ok.m3u"},
         {"ok.m3u"}},
        {"decoded_before_classified",
         {"%D0%A0%D0%BE%D0%BA.m3u", "caf%c3%a9.m3u", "bad%FF.m3u", "50%.m3u", "a+b.m3u"},
         {QStringLiteral("Рок.m3u"), QStringLiteral("café.m3u"), QStringLiteral("bad\uFFFD.m3u"), "50%.m3u",
          "a+b.m3u"}},
        {"encoded_leading_slashes_joined_once", {"%2F%2Fy.m3u"}, {"y.m3u"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.reset_counters();
        listing(kRoot, c.hrefs);
        QStringList expected;
        for (const QString& file : c.expected_files)
            expected << at(kRoot + file);
        const StationStructure result = crawl(server.catalogue_url());
        EXPECT_EQ(result.files(), expected);
        // A folder without stations has no "files" key at all, not a key with an empty list.
        EXPECT_EQ(result.keys(), expected.isEmpty() ? QStringList{} : QStringList{StationStructure::FILES_KEY});
        // The root is the only request, so none of these links was taken for a folder to crawl.
        EXPECT_EQ(server.total_requests(), 1);
    }
}

TEST_F(CrawlRules, ServerFoldersAreSkippedWithoutRequest)
{
    // The names server, db and cgi-bin are refused in any letter case and with a doubled slash at
    // the end. "dbx/" shows that the whole name is compared, not its beginning.
    listing(kRoot,
            {QStringLiteral("server/"), QStringLiteral("DB/"), QStringLiteral("Cgi-Bin/"), QStringLiteral("SERVER"),
             QStringLiteral("db"), QStringLiteral("cgi-bin//"), QStringLiteral("dbx/")});
    listing(kRoot + QStringLiteral("dbx/"), {QStringLiteral("s.m3u")});

    const StationStructure result = crawl(server.catalogue_url());

    EXPECT_EQ(result.keys(), QStringList{QStringLiteral("dbx")});
    EXPECT_EQ(server.targets(), (QStringList{kRoot, kRoot + QStringLiteral("dbx/")}));
}

TEST_F(CrawlRules, EmptyFoldersAreAbsent)
{
    // "empty" has no links and "nav" only links that lead nowhere new, so both vanish. "deep" has
    // no station of its own but stays, because its inner folder has one.
    listing(kRoot,
            {QStringLiteral("empty/"), QStringLiteral("nav/"), QStringLiteral("deep/"), QStringLiteral("s.m3u")});
    listing(kRoot + QStringLiteral("empty/"), {});
    listing(kRoot + QStringLiteral("nav/"),
            {QStringLiteral("../"), QStringLiteral("?C=N;O=D"), QStringLiteral("/server/db/")});
    listing(kRoot + QStringLiteral("deep/"), {QStringLiteral("inner/")});
    listing(kRoot + QStringLiteral("deep/inner/"), {QStringLiteral("t.m3u")});

    const StationStructure result = crawl(server.catalogue_url());

    EXPECT_EQ(result.keys(), (QStringList{QStringLiteral("deep"), QStringLiteral("files")}));
    ASSERT_NE(result.folder(QStringLiteral("deep")), nullptr);
    EXPECT_EQ(result.folder(QStringLiteral("deep"))->keys(), QStringList{QStringLiteral("inner")});
}

TEST_F(CrawlRules, RootWithoutTrailingSlashJoinsWithOneSlash)
{
    // Registered without the final slash, since the request must use the root exactly as given.
    // The slash is added only when names are joined to it.
    server.set_reply(QStringLiteral("/server/db"), 200,
                     listing_of({QStringLiteral("sub/"), QStringLiteral("x.m3u"), QStringLiteral("/abs.m3u")}));
    listing(kRoot + QStringLiteral("sub/"), {QStringLiteral("y.m3u")});

    const StationStructure result = crawl(at(QStringLiteral("/server/db")));

    // "/abs.m3u" is missing here: a link that starts with a plain slash is skipped, unlike one
    // whose leading slashes are escaped.
    EXPECT_EQ(result.files(), QStringList{at(kRoot + QStringLiteral("x.m3u"))});
    ASSERT_NE(result.folder(QStringLiteral("sub")), nullptr);
    EXPECT_EQ(result.folder(QStringLiteral("sub"))->files(), QStringList{at(kRoot + QStringLiteral("sub/y.m3u"))});
    EXPECT_EQ(server.targets(), (QStringList{QStringLiteral("/server/db"), kRoot + QStringLiteral("sub/")}));
}

TEST_F(CrawlRules, FolderNamedFilesKeepsTheStationsBesideIt)
{
    // Only the exact name "files" needs the special key. "Files/" differs in case and is stored
    // under its own name.
    listing(kRoot, {QStringLiteral("files/"), QStringLiteral("z.m3u"), QStringLiteral("Files/")});
    listing(kRoot + QStringLiteral("files/"), {QStringLiteral("in.m3u")});
    listing(kRoot + QStringLiteral("Files/"), {QStringLiteral("up.m3u")});

    QStringList lines;
    StationStructure result;
    lines = diag_lines([&] { result = crawl(server.catalogue_url()); });

    EXPECT_TRUE(lines.isEmpty());
    EXPECT_EQ(result.keys(),
              (QStringList{StationStructure::FILES_FOLDER_KEY, StationStructure::FILES_KEY, QStringLiteral("Files")}));
    EXPECT_EQ(result.files(), QStringList{at(kRoot + QStringLiteral("z.m3u"))});
    ASSERT_NE(result.folder(StationStructure::FILES_FOLDER_KEY), nullptr);
    EXPECT_EQ(result.folder(StationStructure::FILES_FOLDER_KEY)->files(),
              QStringList{at(kRoot + QStringLiteral("files/in.m3u"))});
    EXPECT_EQ(result.folder(QStringLiteral("Files"))->files(), QStringList{at(kRoot + QStringLiteral("Files/up.m3u"))});
}

TEST_F(CrawlRules, FolderListedTwiceKeepsItsPlaceAndTakesTheLaterResult)
{
    // Counting the calls makes each reply different, so the station name tells which of the two
    // requests the result came from.
    int calls = 0;
    server.handle(kRoot + QStringLiteral("twice/"), [&calls](const httplib::Request&, httplib::Response& response) {
        ++calls;
        response.set_content(listing_of({QStringLiteral("v%1.m3u").arg(calls)}).toStdString(), "text/html");
    });
    listing(kRoot, {QStringLiteral("twice/"), QStringLiteral("s.m3u"), QStringLiteral("twice/")});

    const StationStructure result = crawl(server.catalogue_url());

    // The folder was requested for both links. The second result, v2, replaced the first, yet the
    // key stays ahead of "files", where the first link put it.
    EXPECT_EQ(result.keys(), (QStringList{QStringLiteral("twice"), QStringLiteral("files")}));
    EXPECT_EQ(result.folder(QStringLiteral("twice"))->files(), QStringList{at(kRoot + QStringLiteral("twice/v2.m3u"))});
}

// ---- Failures ----

TEST_F(CrawlRules, FailedSubFolderLeavesSiblingsAndParentStations)
{
    listing(kRoot, {QStringLiteral("bad/"), QStringLiteral("good/"), QStringLiteral("x.m3u")});
    server.set_reply(kRoot + QStringLiteral("bad/"), 404, "<html><body>Not Found</body></html>");
    // Places a failure one level down as well, to show that it removes only the folder it belongs
    // to.
    listing(kRoot + QStringLiteral("good/"), {QStringLiteral("g.m3u"), QStringLiteral("worse/")});
    server.set_reply(kRoot + QStringLiteral("good/worse/"), 500, "oops");

    QStringList lines;
    StationStructure result;
    lines = diag_lines([&] { result = crawl(server.catalogue_url()); });

    EXPECT_EQ(result.keys(), (QStringList{QStringLiteral("good"), QStringLiteral("files")}));
    EXPECT_EQ(result.files(), QStringList{at(kRoot + QStringLiteral("x.m3u"))});
    EXPECT_EQ(result.folder(QStringLiteral("good"))->keys(), QStringList{QStringLiteral("files")});
    // One line for each failed folder, in crawl order: bad/ is met before good/worse/.
    ASSERT_EQ(lines.size(), 2) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Ошибка загрузки ") + at(kRoot + QStringLiteral("bad/: "))))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Ошибка загрузки ") + at(kRoot + QStringLiteral("good/worse/: "))))
        << lines[1].toStdString();
}

TEST(CrawlFailure, FailedRootGivesEmptyStructureAndOneLine)
{
    struct Case {
        const char* name;
        // The URL is returned, not taken from the server passed in, because the last case needs
        // the address of another server.
        std::function<QString(FakeServer&)> arrange;  // returns the root URL
    };
    const std::vector<Case> cases = {
        {"status_404",
         [](FakeServer& server) {
             server.set_reply(kRoot, 404, "missing");
             return server.catalogue_url();
         }},
        {"status_503",
         [](FakeServer& server) {
             // The error page carries a valid listing. Its station must not turn up, so the status
             // has to be checked before the body is used.
             server.set_reply(kRoot, 503, listing_of({QStringLiteral("s.m3u")}));
             return server.catalogue_url();
         }},
        {"server_down",
         [](FakeServer&) {
             // The server is destroyed when the lambda returns, after its URL has been built, so
             // the crawl meets a port that has just been closed.
             const auto gone = std::make_unique<FakeServer>();
             return gone->catalogue_url();  // nobody listens there any more
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        const QString root = c.arrange(server);
        QStringList lines;
        StationStructure result;
        lines = diag_lines([&] { result = crawl(root); });
        EXPECT_TRUE(result.isEmpty());
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Ошибка загрузки ") + root + QStringLiteral(": ")))
            << lines[0].toStdString();
        // Something has to follow the prefix: a line without a reason would pass the check above
        // but not this one.
        EXPECT_GT(lines[0].size(), (QStringLiteral("Ошибка загрузки ") + root + QStringLiteral(": ")).size());
    }
}

// ---- A tree on disk behind nginx-like listings ----

class CrawlTree : public ::testing::Test {
protected:
    // Declared before the server, so it is destroyed after it; the folder is not removed while the
    // server can still read from it.
    QTemporaryDir tree;
    FakeServer server;

    void SetUp() override
    {
        ASSERT_TRUE(tree.isValid());
        server.serve_tree(tree.path());
    }
    QString at(const QString& path) const { return server.url(path); }
    // Takes a path relative to the tree, which the server shows below kRoot. The content is a
    // minimal playlist, as the crawl looks at names only.
    void station(const QString& relative) { write_file(tree.filePath(relative), "#EXTM3U\nhttp://127.0.0.1/stream\n"); }
};

TEST_F(CrawlTree, DepthTenShowsStationsAndDepthElevenIsNeverAsked)
{
    QString folder;
    // Every level gets a station, so a missing level means that the depth limit cut it, not that
    // the folder was empty.
    for (int depth = 1; depth <= 11; ++depth) {
        folder += QStringLiteral("d%1/").arg(depth);
        station(folder + QStringLiteral("s.m3u"));
    }

    const StationStructure result = crawl(server.catalogue_url());

    const StationStructure* level = &result;
    for (int depth = 1; depth <= 10; ++depth) {
        level = level->folder(QStringLiteral("d%1").arg(depth));
        ASSERT_NE(level, nullptr) << "depth " << depth;
        EXPECT_TRUE(level->has_files());
    }
    // The listing of level 10 also links to d11, but that folder leaves no key behind.
    EXPECT_EQ(level->keys(), QStringList{StationStructure::FILES_KEY});
    // After the loop, folder holds the full path down to d11. The 11 requests counted next are the
    // root and levels 1 to 10.
    EXPECT_EQ(server.request_count(kRoot + folder), 0);
    EXPECT_EQ(server.total_requests(), 11);

    server.reset_counters();
    // A start beyond the limit returns before anything is sent, so the depth is tested ahead of
    // the request and not after it.
    EXPECT_TRUE(crawl(server.catalogue_url(), 11).isEmpty());
    EXPECT_EQ(server.total_requests(), 0);
}

TEST_F(CrawlTree, PercentSignInFolderNameIsSentEscaped)
{
    station(QStringLiteral("50%off/100% Hits.m3u"));
    // The name really contains "%41". Decoding it once too often would turn the station into
    // "A.m3u".
    station(QStringLiteral("50%off/%41.m3u"));
    station(QStringLiteral("Новости/Радио Рок.m3u"));

    const StationStructure result = crawl(server.catalogue_url());

    const StationStructure* percent = result.folder(QStringLiteral("50%off"));
    ASSERT_NE(percent, nullptr);
    EXPECT_EQ(percent->files(), (QStringList{at(kRoot + QStringLiteral("50%off/%41.m3u")),
                                             at(kRoot + QStringLiteral("50%off/100% Hits.m3u"))}));
    ASSERT_NE(result.folder(QStringLiteral("Новости")), nullptr);
    // The "%" of the name goes out as "%25"; sent bare, "%of" would not be a valid escape.
    EXPECT_TRUE(server.targets().contains(kRoot + QStringLiteral("50%25off/")));
    EXPECT_TRUE(server.targets().contains(kRoot + QStringLiteral("%D0%9D%D0%BE%D0%B2%D0%BE%D1%81%D1%82%D0%B8/")));
}

TEST_F(CrawlTree, WholeCrawlUsesOneConnection)
{
    // 15 folders of 14 sub-folders each: 225 folders, each with two stations.
    int folders = 0;
    // 15 * 14 = 210 sub-folders and 15 genres make the 225; with the root's own listing, 226
    // requests are expected.
    for (int top = 0; top < 15; ++top) {
        for (int sub = 0; sub < 14; ++sub) {
            station(QStringLiteral("genre %1/station group %2/a.m3u").arg(top).arg(sub));
            station(QStringLiteral("genre %1/station group %2/b.m3u").arg(top).arg(sub));
            ++folders;
        }
        ++folders;
    }

    // One client is handed to the whole crawl, so its connection can be kept open from one listing
    // to the next.
    HttpClient client;
    const StationStructure result = fetch_directory_structure(client, server.catalogue_url());

    EXPECT_EQ(result.size(), 15);
    EXPECT_EQ(result.folder(QStringLiteral("genre 7"))->size(), 14);
    EXPECT_EQ(server.total_requests(), folders + 1);
    EXPECT_EQ(server.connection_count(), 1);

    server.reset_counters();
    // The overload without a client must give the same tree and also stay on one connection, so it
    // cannot open a new client for each folder.
    EXPECT_EQ(crawl(server.catalogue_url()), result);
    EXPECT_EQ(server.connection_count(), 1);
}

// ---- Hostile and broken servers ----

// Time-outs run at a tenth of their length here, so the listing's "10 s" lasts 1 s.
class HostileCrawl : public ::testing::Test {
protected:
    // The scale is static and holds for the whole process. GoogleTest calls TearDown even after a
    // failed assertion in the test body, so later tests get real seconds back.
    void SetUp() override { HttpClient::set_milliseconds_per_second(100); }
    void TearDown() override { HttpClient::set_milliseconds_per_second(1000); }

    void listing(const QString& path, const QStringList& hrefs) { server.set_reply(path, 200, listing_of(hrefs)); }
    QString at(const QString& path) const { return server.url(path); }

    HostileServer server;
};

// One way for a listing to fail. serve installs it at a path, and error is compared with the end
// of the line; a final "*" means that only the text before it must match.
struct BrokenListing {
    const char* name;
    std::function<void(HostileServer&, const QString& path)> serve;
    QString error;  // the end of the diagnostic line
};

// A folder whose listing fails in any way is absent, and the crawl goes on over the same client:
// the sibling after it, the parent's stations and the folders after that all arrive.
TEST_F(HostileCrawl, SiblingAfterAFailedListingIsCrawled)
{
    const BrokenListing cases[] = {
        {"endless_listing",
         [](HostileServer& s, const QString& path) {
             // One link is 26 bytes, so a block of 4000 is 104000 bytes. The limit of 33554432
             // bytes, 32 MiB, is passed after about 323 blocks.
             s.endless(path, "<html><body><pre>", QByteArray("<a href=\"x.m3u\">x.m3u</a>\n").repeated(4000));
         },
         QStringLiteral("reply larger than 33554432 bytes")},
        {"burst_then_stall",
         [](HostileServer& s, const QString& path) {
             s.burst_then_stall(path, listing_of({QStringLiteral("lost.m3u")}), 30000, "</pre>");
         },
         QStringLiteral("no data received for 10 seconds")},
        {"cut_short",
         [](HostileServer& s, const QString& path) {
             s.cut_short(path, listing_of({QStringLiteral("lost.m3u")}), 100000);
         },
         QStringLiteral("transfer closed with *")},
        {"status_500", [](HostileServer& s, const QString& path) { s.set_reply(path, 500, "oops"); },
         QStringLiteral("HTTP error 500: Internal Server Error for url: *")},
    };
    for (const BrokenListing& c : cases) {
        SCOPED_TRACE(c.name);
        server.reset_counters();
        // The case name doubles as the name of the failing folder, which also shows up in the
        // expected line.
        const QString bad = QString::fromLatin1(c.name) + QLatin1Char('/');
        listing(kRoot, {bad, QStringLiteral("good/"), QStringLiteral("x.m3u"), QStringLiteral("last/")});
        c.serve(server, kRoot + bad);
        listing(kRoot + QStringLiteral("good/"), {QStringLiteral("g.m3u")});
        listing(kRoot + QStringLiteral("last/"), {QStringLiteral("l.m3u")});

        HttpClient client;
        StationStructure result;
        const QStringList lines =
            diag_lines([&] { result = fetch_directory_structure(client, server.catalogue_url()); });

        EXPECT_EQ(result.keys(),
                  (QStringList{QStringLiteral("good"), QStringLiteral("files"), QStringLiteral("last")}));
        EXPECT_EQ(result.files(), QStringList{at(kRoot + QStringLiteral("x.m3u"))});
        EXPECT_EQ(result.folder(QStringLiteral("last"))->files(),
                  QStringList{at(kRoot + QStringLiteral("last/l.m3u"))});
        ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
        const QString head = QStringLiteral("Ошибка загрузки ") + at(kRoot + bad) + QStringLiteral(": ");
        // chopped(1) drops the "*" and leaves a prefix to compare; without the mark the whole line
        // has to be equal.
        if (c.error.endsWith(QLatin1Char('*')))
            EXPECT_TRUE(lines[0].startsWith(head + c.error.chopped(1))) << lines[0].toStdString();
        else
            EXPECT_EQ(lines[0], head + c.error);
        // Each path appears once and in listing order, so a failed listing is neither asked for
        // again nor ends the crawl.
        EXPECT_EQ(server.targets(),
                  (QStringList{kRoot, kRoot + bad, kRoot + QStringLiteral("good/"), kRoot + QStringLiteral("last/")}));
    }
}

// No link leads a request out of the folder it is listed in, however its dots are spelled.
TEST_F(HostileCrawl, LinksWithDotSegmentsAreSkipped)
{
    // "%2E%2E/" decodes to "../", and "%252E%252E/" decodes once to "%2E%2E/", which one more
    // decoding would turn into the same thing; both are refused. Harmless forms such as "./x.m3u"
    // and "a/./b/" are skipped too. "...m3u" and "..hidden/" have no segment that is exactly one
    // or two dots, so they stay.
    listing(kRoot, {QStringLiteral("../escape/"), QStringLiteral("%2E%2E/"), QStringLiteral("%2e%2e/escape1/"),
                    QStringLiteral("sub/../../"), QStringLiteral("sub/..%2F..%2F"), QStringLiteral("./x.m3u"),
                    QStringLiteral(".%2E/up.m3u"), QStringLiteral("a/./b/"), QStringLiteral("%252E%252E/"),
                    QStringLiteral("..%252F"), QStringLiteral("sub/.."), QStringLiteral("ok/"),
                    QStringLiteral("...m3u"), QStringLiteral("..hidden/")});
    // Repeats the check one level down, where "../" would lead back to the root and
    // "../../server/" out of it.
    listing(kRoot + QStringLiteral("ok/"),
            {QStringLiteral("../"), QStringLiteral("../../server/"), QStringLiteral("s.m3u")});
    listing(kRoot + QStringLiteral("..hidden/"), {QStringLiteral("h.m3u")});
    // Whatever the crawl would find outside the catalogue.
    for (const QString& outside : {QStringLiteral("/"), QStringLiteral("/server/"), QStringLiteral("/server/escape/"),
                                   QStringLiteral("/server/escape1/")})
        listing(outside, {QStringLiteral("stolen.m3u"), QStringLiteral("db/")});

    const StationStructure result = crawl(server.catalogue_url());

    // Names that only begin with dots are ordinary names.
    EXPECT_EQ(result.keys(), (QStringList{QStringLiteral("ok"), QStringLiteral("files"), QStringLiteral("..hidden")}));
    EXPECT_EQ(result.files(), QStringList{at(kRoot + QStringLiteral("...m3u"))});
    // The outside pages were ready to answer, so their absence from this list shows that the links
    // were dropped, not that the requests failed.
    EXPECT_EQ(server.targets(),
              (QStringList{kRoot, kRoot + QStringLiteral("ok/"), kRoot + QStringLiteral("..hidden/")}));
}

// "#" and "?" in a decoded name are part of it: the folder is asked for under its own URL.
TEST_F(HostileCrawl, NamesWithHashAndQuestionMarkAreRequestedEscaped)
{
    // Sent unescaped, "a#b/" would lose everything from "#" on, as a fragment, and "q?x/" would
    // become a query. The plain folder "a/" has a station of its own, so a mix-up with "a#b" would
    // be visible.
    listing(kRoot,
            {QStringLiteral("a%23b/"), QStringLiteral("q%3Fx/"), QStringLiteral("a/"), QStringLiteral("s%23t.m3u")});
    listing(kRoot + QStringLiteral("a#b/"), {QStringLiteral("in%23side.m3u")});
    listing(kRoot + QStringLiteral("q?x/"), {QStringLiteral("q.m3u")});
    listing(kRoot + QStringLiteral("a/"), {QStringLiteral("plain.m3u")});

    const StationStructure result = crawl(server.catalogue_url());

    EXPECT_EQ(result.keys(), (QStringList{QStringLiteral("a#b"), QStringLiteral("q?x"), QStringLiteral("a"),
                                          QStringLiteral("files")}));
    ASSERT_NE(result.folder(QStringLiteral("a#b")), nullptr);
    // The stored URLs keep "#" and "?" in decoded form; escaping belongs to the request alone, as
    // the targets below show.
    EXPECT_EQ(result.folder(QStringLiteral("a#b"))->files(),
              QStringList{at(kRoot + QStringLiteral("a#b/in#side.m3u"))});
    ASSERT_NE(result.folder(QStringLiteral("q?x")), nullptr);
    EXPECT_EQ(result.folder(QStringLiteral("q?x"))->files(), QStringList{at(kRoot + QStringLiteral("q?x/q.m3u"))});
    EXPECT_EQ(result.folder(QStringLiteral("a"))->files(), QStringList{at(kRoot + QStringLiteral("a/plain.m3u"))});
    EXPECT_EQ(result.files(), QStringList{at(kRoot + QStringLiteral("s#t.m3u"))});
    EXPECT_EQ(server.targets(), (QStringList{kRoot, kRoot + QStringLiteral("a%23b/"), kRoot + QStringLiteral("q%3Fx/"),
                                             kRoot + QStringLiteral("a/")}));
}

// Pages no honest server writes still give every link they hold.
TEST_F(HostileCrawl, OddPagesLoseNoLink)
{
    // No cell, row, link or div is ever closed, so a parser that nests them goes deeper with each
    // of the 400 links.
    QByteArray unclosed = "<html><body><table>";
    QStringList expected;
    for (int i = 0; i < 400; ++i) {
        unclosed += "<tr><td><a href=\"s" + QByteArray::number(i) + ".m3u\">s</a><div>\n";
        expected << at(kRoot + QStringLiteral("s%1.m3u").arg(i));
    }
    server.set_reply(kRoot, 200, unclosed);
    EXPECT_EQ(crawl(server.catalogue_url()).files(), expected);

    // A length is given because the text contains a zero byte, at which a plain C string would
    // end. The link after that byte has to be found as well.
    server.set_reply(kRoot, 200,
                     QByteArray("<html><body><a href=\"a.m3u\">a</a>\0<a href=\"b.m3u\">b</a></body></html>", 67));
    EXPECT_EQ(crawl(server.catalogue_url()).files(),
              (QStringList{at(kRoot + QStringLiteral("a.m3u")), at(kRoot + QStringLiteral("b.m3u"))}));
}

// A legacy page that declares no charset: its folders are read, and asked for, by their real names.
TEST_F(HostileCrawl, Windows1251ListingWithoutDeclaration)
{
    // Encodes the names to raw windows-1251 bytes, which are not percent-escaped in the links and
    // do not form valid UTF-8. Neither the page nor its Content-Type names a charset, so the
    // crawler has to find it out from the bytes.
    QTextCodec* cp1251 = QTextCodec::codecForName("windows-1251");
    QByteArray page = "<html><head><title>Index of /server/db/</title></head><body><pre><a href=\"../\">../</a>\n";
    for (const QString& name :
         {QStringLiteral("Новости/"), QStringLiteral("Музыка/"), QStringLiteral("Радио Шансон.m3u")})
        page += "<a href=\"" + cp1251->fromUnicode(name) + "\">" + cp1251->fromUnicode(name)
                + "</a>   21-Dec-2026 15:02  -\n";
    page += "</pre></body></html>\n";
    server.set_reply(kRoot, 200, page, "text/html");
    // The sub-folders are registered under their real names. A wrongly decoded name would ask for
    // another path and find nothing there.
    listing(kRoot + QStringLiteral("Новости/"), {QStringLiteral("n.m3u")});
    listing(kRoot + QStringLiteral("Музыка/"), {QStringLiteral("m.m3u")});

    const StationStructure result = crawl(server.catalogue_url());

    EXPECT_EQ(result.keys(),
              (QStringList{QStringLiteral("Новости"), QStringLiteral("Музыка"), QStringLiteral("files")}));
    EXPECT_EQ(result.files(), QStringList{at(kRoot + QStringLiteral("Радио Шансон.m3u"))});
    EXPECT_EQ(server.request_count(kRoot + QStringLiteral("Новости/")), 1);
    EXPECT_EQ(server.request_count(kRoot + QStringLiteral("Музыка/")), 1);
    // The root and two folders; the "../" link adds no request.
    EXPECT_EQ(server.total_requests(), 3);
}

// A folder's station list stays free of duplicates however long it grows.
TEST_F(HostileCrawl, LongStationListKeepsEachStationOnce)
{
    QStringList hrefs;
    QStringList expected;
    for (int i = 0; i < 20000; ++i) {
        // Each pass adds one new name and one already listed: i = 4 gives s4 and s2, i = 0 gives
        // s0 twice. From 40000 links 20000 stations remain, in the order of their first
        // appearance.
        hrefs << QStringLiteral("s%1.m3u").arg(i) << QStringLiteral("s%1.m3u").arg(i / 2);
        expected << at(kRoot + QStringLiteral("s%1.m3u").arg(i));
    }
    listing(kRoot, hrefs);
    EXPECT_EQ(crawl(server.catalogue_url()).files(), expected);
}

// A listing whose end only the closing connection tells (HTTP/1.0, no length) is whole only when
// it ends as every listing does, in </html>; one cut short fails like any failed listing.
TEST(CrawlCut, AListingCutShortFailsAndItsSiblingsStay)
{
    wavelark_test::Http10Server old_server;
    old_server.set_reply("/server/db/",
                         listing_of({QStringLiteral("cut/"), QStringLiteral("whole/"), QStringLiteral("a.m3u")}));
    const QByteArray cut_listing =
        listing_of({QStringLiteral("x.m3u"), QStringLiteral("y.m3u"), QStringLiteral("z.m3u")});
    // The reply stops right before the first "y.m3u". What did arrive could pass for a shorter
    // folder, so it must be rejected as a whole and not kept in part.
    old_server.set_reply("/server/db/cut/", cut_listing, cut_listing.indexOf("y.m3u"));
    old_server.set_reply("/server/db/whole/", listing_of({QStringLiteral("b.m3u")}));
    StationStructure result;
    const QStringList lines =
        diag_lines([&] { result = fetch_directory_structure(old_server.url(QStringLiteral("/server/db/"))); });
    // "cut" is absent although part of its listing came through, while "whole" and the root's
    // station are unaffected.
    EXPECT_EQ(result.keys(), (QStringList{QStringLiteral("whole"), QStringLiteral("files")}));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(
        lines[0].startsWith(QStringLiteral("Ошибка загрузки ") + old_server.url(QStringLiteral("/server/db/cut/"))))
        << lines[0].toStdString();
}

// A listing that trickles a byte now and then ends at the floor rate instead of holding the
// crawl for ever; the crawl goes on with the next folder. Time runs at a tenth here.
TEST(CrawlSlow, ATricklingListingEndsAtTheFloorAndTheCrawlGoesOn)
{
    // No fixture restores the scale here, so the last line of the test does it.
    HttpClient::set_milliseconds_per_second(100);
    HostileServer server;
    server.set_reply(QStringLiteral("/server/db/"), 200,
                     listing_of({QStringLiteral("slow/"), QStringLiteral("fine/")}));
    // A gap of 400 ms is shorter than the 1000 ms that the 10-second limit on silence lasts at
    // this scale. That limit never fires, and only the rule on the average rate can end the
    // transfer.
    server.one_byte_every(QStringLiteral("/server/db/slow/"), 400, "<");
    server.set_reply(QStringLiteral("/server/db/fine/"), 200, listing_of({QStringLiteral("b.m3u")}));
    QElapsedTimer timer;
    timer.start();
    StationStructure result;
    const QStringList lines = diag_lines([&] { result = fetch_directory_structure(server.catalogue_url()); });
    // The rule's 30 seconds last 3000 ms here; the other 5000 ms are slack for a busy machine.
    EXPECT_LT(timer.elapsed(), 3000 + 5000);
    EXPECT_EQ(result.keys(), QStringList{QStringLiteral("fine")});
    ASSERT_EQ(lines.size(), 1);
    // Names the rule that ended the transfer, so a stop for another reason, such as the silence
    // limit, does not pass.
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("transfer slower than 1024 bytes per second for 30 seconds")))
        << lines[0].toStdString();
    HttpClient::set_milliseconds_per_second(1000);
}

}  // namespace
