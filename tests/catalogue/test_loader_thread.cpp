#include "catalogue/stream_loader.h"
#include "common/http_client.h"
#include "tests/catalogue/catalogue_fixtures.h"
#include "tests/support/hostile_server.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <QTemporaryDir>
#include <QThread>
#include <atomic>

#include <gtest/gtest.h>

using wavelark_test::diag_lines;
using wavelark_test::FakeServer;
using wavelark_test::listing_of;
using wavelark_test::read_file;

namespace {

// Receives the worker's result the way the main window does: an object of the GUI thread.
class Receiver : public QObject {
public:
    int calls = 0;
    QThread* thread = nullptr;
    StationStructure structure;

    // Connected by member pointer, so the class needs no Q_OBJECT. It runs on the thread the
    // receiver lives in, which keeps these plain fields free of races with the worker.
    void on_finished(const StationStructure& value)
    {
        ++calls;
        thread = QThread::currentThread();
        structure = value;
    }
};

class Loader : public ::testing::Test {
protected:
    QTemporaryDir base;
    wavelark_test::HostileServer server;

    void SetUp() override
    {
        ASSERT_TRUE(base.isValid());
        set_base_dir(base.path());
    }

    // Runs one worker to its end and lets its queued emission arrive.
    void run_worker(const QString& url, Receiver& receiver, QStringList* lines = nullptr)
    {
        LoaderThread loader(url);
        EXPECT_EQ(loader.base_url, url);
        QObject::connect(&loader, &LoaderThread::finished, &receiver, &Receiver::on_finished);
        // Counted on the worker thread itself; an atomic, since QThread::wait's synchronisation is
        // invisible to ThreadSanitizer.
        std::atomic<int> emitted{0};
        QObject::connect(
            &loader, &LoaderThread::finished, &loader, [&] { ++emitted; }, Qt::DirectConnection);
        const QStringList printed = diag_lines([&] {
            loader.start();
            EXPECT_TRUE(loader.wait(60000));
        });
        if (lines)
            *lines = printed;
        // Emitted on the worker thread: nothing has reached the GUI thread's receiver yet.
        EXPECT_EQ(receiver.calls, 0);
        QCoreApplication::processEvents();
        EXPECT_EQ(emitted.load(), 1);
    }
};

TEST_F(Loader, DeliversOneResultIntoTheGuiThreadAndWritesTheCache)
{
    server.set_reply(QStringLiteral("/server/db/"), 200,
                     listing_of({QStringLiteral("rock/"), QStringLiteral("a.m3u")}));
    server.set_reply(QStringLiteral("/server/db/rock/"), 200, listing_of({QStringLiteral("b.m3u")}));

    Receiver receiver;
    run_worker(server.catalogue_url(), receiver);

    EXPECT_EQ(receiver.calls, 1);
    EXPECT_EQ(receiver.thread, QCoreApplication::instance()->thread());
    EXPECT_EQ(receiver.structure.keys(), (QStringList{QStringLiteral("rock"), QStringLiteral("files")}));
    EXPECT_EQ(receiver.structure, fetch_directory_structure(server.catalogue_url()));
    EXPECT_EQ(load_cache(), receiver.structure);
}

TEST_F(Loader, EmptyResultIsDeliveredButNeverCached)
{
    struct Case {
        const char* name;
        int status;
        QByteArray body;
        int lines;
    };
    const std::vector<Case> cases = {
        {"failed_root", 500, "broken", 1},
        {"nothing_found", 200, listing_of({QStringLiteral("../"), QStringLiteral("notes.txt")}), 0},
    };
    for (const bool had_cache : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (had_cache ? " with previous cache" : " first start"));
            // All four runs share one base directory, so files left by the run before have to go,
            // or the checks on which files exist would depend on it.
            QFile::remove(CACHE_FILE());
            QFile::remove(KEY_FILE());
            StationStructure previous;
            previous.add_file(QStringLiteral("http://h/server/db/old.m3u"));
            if (had_cache)
                save_cache(previous);
            const QByteArray cache_before = read_file(CACHE_FILE());
            server.set_reply(QStringLiteral("/server/db/"), c.status, c.body);

            Receiver receiver;
            QStringList lines;
            run_worker(server.catalogue_url(), receiver, &lines);

            EXPECT_EQ(receiver.calls, 1);
            EXPECT_TRUE(receiver.structure.isEmpty());
            EXPECT_EQ(lines.size(), c.lines) << lines.join(QLatin1Char('\n')).toStdString();
            // Without a previous cache neither file may appear, and with one its bytes must stay
            // as saved: an empty result must not even create a key.
            EXPECT_EQ(QFileInfo::exists(CACHE_FILE()), had_cache);
            EXPECT_EQ(read_file(CACHE_FILE()), cache_before);
            EXPECT_EQ(QFileInfo::exists(KEY_FILE()), had_cache);
        }
    }
}

TEST_F(Loader, WorkersRunningTogetherEachDeliverOnce)
{
    server.set_reply(QStringLiteral("/server/db/"), 200, listing_of({QStringLiteral("a.m3u")}));
    server.set_stall(QStringLiteral("/server/db/"), 200);
    // Two workers that both make a missing key may leave a key on disk that is not the token's.
    catalogue_key();

    Receiver receiver;
    LoaderThread first(server.catalogue_url());
    LoaderThread second(server.catalogue_url());
    QObject::connect(&first, &LoaderThread::finished, &receiver, &Receiver::on_finished);
    QObject::connect(&second, &LoaderThread::finished, &receiver, &Receiver::on_finished);
    first.start();
    second.start();
    ASSERT_TRUE(first.wait(60000));
    ASSERT_TRUE(second.wait(60000));
    QCoreApplication::processEvents();

    EXPECT_EQ(receiver.calls, 2);
    EXPECT_EQ(receiver.structure.files(), QStringList{server.url(QStringLiteral("/server/db/a.m3u"))});
    EXPECT_EQ(load_cache(), receiver.structure);
}

// A hostile root leaves the good cache as it was; a hostile sub-folder costs only that folder, and
// the cache takes the rest of the catalogue, the folders after it included.
TEST_F(Loader, HostileListingsNeverCutTheCacheDown)
{
    StationStructure previous;
    previous.add_file(QStringLiteral("http://h/server/db/old.m3u"));
    save_cache(previous);
    const QByteArray cache_before = read_file(CACHE_FILE());
    // Links of 26 bytes each, 104000 bytes in all, so passing the limit of 33554432 bytes (32 MiB)
    // takes about 323 repeats. The filler is made of valid station links, so an empty result shows
    // that an oversized reply is dropped whole rather than read up to the cut.
    const QByteArray endless_fill = QByteArray("<a href=\"x.m3u\">x.m3u</a>\n").repeated(4000);

    server.endless(QStringLiteral("/server/db/"), "<html><body><pre>", endless_fill);
    Receiver failed_root;
    QStringList lines;
    run_worker(server.catalogue_url(), failed_root, &lines);
    EXPECT_TRUE(failed_root.structure.isEmpty());
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(": reply larger than 33554432 bytes"))) << lines[0].toStdString();
    EXPECT_EQ(read_file(CACHE_FILE()), cache_before);

    server.set_reply(QStringLiteral("/server/db/"), 200,
                     listing_of({QStringLiteral("endless/"), QStringLiteral("after/"), QStringLiteral("a.m3u")}));
    server.handle(QStringLiteral("/server/db/"), {});  // an empty handler lets the reply answer
    server.endless(QStringLiteral("/server/db/endless/"), "<html><body><pre>", endless_fill);
    server.set_reply(QStringLiteral("/server/db/after/"), 200, listing_of({QStringLiteral("b.m3u")}));
    Receiver partial;
    // run_worker replaces the contents of lines, so the count below covers this crawl alone: one
    // line, for the endless folder.
    run_worker(server.catalogue_url(), partial, &lines);
    EXPECT_EQ(partial.structure.keys(), (QStringList{QStringLiteral("after"), QStringLiteral("files")}));
    EXPECT_EQ(lines.size(), 1);
    EXPECT_EQ(load_cache(), partial.structure);
}

// The catalogue before a crawl: folders f00 to f19 of the root, each with three stations "old-N".
StationStructure previous_catalogue(const QString& root)
{
    StationStructure catalogue;
    for (int i = 0; i < 20; ++i) {
        StationStructure folder;
        for (int n = 0; n < 3; ++n)
            folder.add_file(root + QStringLiteral("f%1/old-%2.m3u").arg(i, 2, 10, QLatin1Char('0')).arg(n));
        catalogue.set_folder(QStringLiteral("f%1").arg(i, 2, 10, QLatin1Char('0')), folder);
    }
    return catalogue;
}

QString folder_name(int i)
{
    return QStringLiteral("f%1").arg(i, 2, 10, QLatin1Char('0'));
}

// A server that fails halfway never shrinks the catalogue: a folder whose listing failed keeps
// what the cache held for it (nothing when it held none), every folder that was read is taken
// anew, and a root listing that fails, or is cut short, leaves the cache as it was.
TEST_F(Loader, AFailedFolderKeepsWhatTheCacheHeldForIt)
{
    const QString root = server.catalogue_url();
    const QByteArray endless_fill = QByteArray("<a href=\"x.m3u\">x.m3u</a>\n").repeated(4000);
    QStringList root_links;
    for (int i = 0; i < 20; ++i)
        root_links << folder_name(i) + QLatin1Char('/');
    root_links << QStringLiteral("new/");  // not in the cache: when its listing fails, it is absent
    const QByteArray root_listing = listing_of(root_links);
    auto fresh_listing = [](int i) { return listing_of({QStringLiteral("new-%1.m3u").arg(i)}); };

    // The cache after each scenario, folder by folder: "new" when the crawl read it, "old" when
    // the cache's subtree was kept, absent otherwise.
    struct Case {
        const char* name;
        std::function<void()> serve;
        std::function<QString(int folder)> expected;  // "new", "old" or "" for f00..f19
        bool new_folder_present;
    };
    const Case cases[] = {
        // The root and four folders are answered, then "429 Too Many Requests" for everything.
        {"429 after 5 requests",
         [&] {
             std::vector<std::pair<QString, QByteArray>> replies{{QStringLiteral("/server/db/"), root_listing}};
             for (int i = 0; i < 20; ++i)
                 replies.push_back(
                     {QStringLiteral("/server/db/") + folder_name(i) + QLatin1Char('/'), fresh_listing(i)});
             replies.push_back({QStringLiteral("/server/db/new/"), fresh_listing(99)});
             server.answer_then_refuse(replies, 5);
         },
         [](int i) { return i < 4 ? QStringLiteral("new") : QStringLiteral("old"); }, false},
        // One sub-listing without end fails at its cap; the rest is read.
        {"one endless sub-listing",
         [&] {
             server.handle(QStringLiteral("/server/db/"), {});
             server.set_reply(QStringLiteral("/server/db/"), 200, root_listing);
             for (int i = 0; i < 20; ++i) {
                 const QString path = QStringLiteral("/server/db/") + folder_name(i) + QLatin1Char('/');
                 server.handle(path, {});
                 server.set_reply(path, 200, fresh_listing(i));
             }
             server.endless(QStringLiteral("/server/db/f07/"), "<html><body><pre>", endless_fill);
             server.handle(QStringLiteral("/server/db/new/"), {});
             server.set_reply(QStringLiteral("/server/db/new/"), 200, fresh_listing(99));
         },
         [](int i) { return i == 7 ? QStringLiteral("old") : QStringLiteral("new"); }, true},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(CACHE_FILE());
        save_cache(previous_catalogue(root));
        c.serve();
        Receiver receiver;
        QStringList lines;
        run_worker(root, receiver, &lines);

        const std::optional<StationStructure> cache = load_cache();
        ASSERT_TRUE(cache);
        EXPECT_EQ(receiver.structure, *cache);
        QStringList expected_keys;
        for (int i = 0; i < 20; ++i) {
            SCOPED_TRACE(folder_name(i).toStdString());
            const QString kind = c.expected(i);
            const StationStructure* folder = cache->folder(folder_name(i));
            ASSERT_TRUE(folder);
            expected_keys << folder_name(i);
            if (kind == QLatin1String("new"))
                EXPECT_EQ(folder->files(), QStringList{root + folder_name(i) + QStringLiteral("/new-%1.m3u").arg(i)});
            else
                EXPECT_EQ(*folder, *previous_catalogue(root).folder(folder_name(i)));
        }
        if (c.new_folder_present)
            expected_keys << QStringLiteral("new");
        // The order is the listing's, kept folders in their places.
        EXPECT_EQ(cache->keys(), expected_keys);
        EXPECT_FALSE(lines.isEmpty());
    }
}

// A root listing cut short by an HTTP/1.0 server (no length: the close ends it) is a failed
// root: the cache and the catalogue shown stay as they were. A whole one is taken.
TEST_F(Loader, ARootListingCutShortIsAFailedRoot)
{
    wavelark_test::Http10Server old_server;
    const QString root = old_server.url(QStringLiteral("/server/db/"));
    QStringList stations;
    for (int i = 0; i < 100; ++i)
        stations << QStringLiteral("station-%1.m3u").arg(i);
    const QByteArray listing = listing_of(stations);
    ASSERT_GT(listing.size(), 1500);
    save_cache(previous_catalogue(root));
    const QByteArray cache_before = read_file(CACHE_FILE());

    old_server.set_reply("/server/db/", listing, 1500);
    Receiver cut;
    QStringList lines;
    run_worker(root, cut, &lines);
    EXPECT_TRUE(cut.structure.isEmpty());
    EXPECT_EQ(read_file(CACHE_FILE()), cache_before);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("cut short"))) << lines[0].toStdString();

    old_server.set_reply("/server/db/", listing);
    Receiver whole;
    run_worker(root, whole, &lines);
    EXPECT_EQ(whole.structure.files().size(), 100);
    EXPECT_EQ(load_cache(), whole.structure);
}

// A server whose links loop (every folder links to itself three times: 88,573 listings down to
// the depth limit) is given up at the crawl's bound of listings, as a failed crawl: one line, and
// the cache kept. A catalogue of exactly the bound is read whole.
TEST_F(Loader, ALoopingServerIsGivenUpAtTheBoundAndTheCacheKept)
{
    QTemporaryDir tree;
    ASSERT_TRUE(tree.isValid());
    wavelark_test::write_file(QDir(tree.path()).filePath(QStringLiteral("s.m3u")), "http://h/a\n");
    for (const char* name : {"l1", "l2", "l3"})
        ASSERT_TRUE(QFile::link(QStringLiteral("."), QDir(tree.path()).filePath(QString::fromLatin1(name))));
    server.serve_tree(tree.path());
    const QString root = server.catalogue_url();
    save_cache(previous_catalogue(root));
    const QByteArray cache_before = read_file(CACHE_FILE());

    set_crawl_listing_limit_for_tests(300);
    Receiver looping;
    QStringList lines;
    run_worker(root, looping, &lines);
    EXPECT_TRUE(looping.structure.isEmpty());
    EXPECT_EQ(server.total_requests(), 300);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("more than 300 folders in one crawl"))) << lines[0].toStdString();
    EXPECT_EQ(read_file(CACHE_FILE()), cache_before);

    // The root and three loops of two levels: 1 + 3 + 9 listings, below the depth limit by hand.
    QTemporaryDir small;
    ASSERT_TRUE(small.isValid());
    for (const char* path : {"a/a/s.m3u", "a/b/s.m3u", "a/c/s.m3u", "b/a/s.m3u", "b/b/s.m3u", "b/c/s.m3u", "c/a/s.m3u",
                             "c/b/s.m3u", "c/c/s.m3u"})
        wavelark_test::write_file(QDir(small.path()).filePath(QString::fromLatin1(path)), "http://h/a\n");
    server.serve_tree(small.path());
    for (const auto& [limit, whole] : {std::pair<int, bool>{13, true}, {12, false}}) {
        SCOPED_TRACE(limit);
        set_crawl_listing_limit_for_tests(limit);
        Receiver receiver;
        run_worker(root, receiver, &lines);
        EXPECT_EQ(receiver.structure.isEmpty(), !whole);
    }
    set_crawl_listing_limit_for_tests(0);
}

}  // namespace
