#include "catalogue/stream_loader.h"
#include "tests/catalogue/catalogue_fixtures.h"
#include "common/http_client.h"
#include "tests/support/hostile_server.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <atomic>
#include <QTemporaryDir>
#include <QThread>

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
        QObject::connect(&loader, &LoaderThread::finished, &loader, [&] { ++emitted; }, Qt::DirectConnection);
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
    server.set_reply(QStringLiteral("/server/db/"), 200, listing_of({QStringLiteral("rock/"), QStringLiteral("a.m3u")}));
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
    run_worker(server.catalogue_url(), partial, &lines);
    EXPECT_EQ(partial.structure.keys(), (QStringList{QStringLiteral("after"), QStringLiteral("files")}));
    EXPECT_EQ(lines.size(), 1);
    EXPECT_EQ(load_cache(), partial.structure);
}

}  // namespace
