#include "catalogue_view_support.h"
#include "modal_box.h"

#include "player/tree_view.h"
#include "tests/support/fake_server.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using wavelark_test::FakeServer;

namespace {

// The text of the top-level node for local files. It carries no data, so dump_tree gives it as a
// bare line.
const QString LOCAL = QStringLiteral("Локальные файлы");
const QString UPDATED = QStringLiteral("Категории успешно обновлены");

// A directory page as the crawl reads it, with the parent link first. The names are put in without
// escaping, so they must hold no quotes, angle brackets or ampersands.
QByteArray listing(const QStringList& hrefs)
{
    QByteArray html = "<html><body><pre><a href=\"../\">../</a>\n";
    for (const QString& href : hrefs)
        html += "<a href=\"" + href.toUtf8() + "\">" + href.toUtf8() + "</a>\n";
    return html + "</pre></body></html>\n";
}

// A URL on which nothing listens any more.
QString closed_catalogue_url()
{
    // The URL is computed before the local server is destroyed on return, which frees its port.
    FakeServer gone;
    return gone.catalogue_url();
}

class CatalogueLoading : public CatalogueWindowTest {
protected:
    // The window is left to the tests, since several of them must save a cache or prepare the
    // server before its constructor starts a load.
    void SetUp() override
    {
        CatalogueWindowTest::SetUp();
        ASSERT_TRUE(site.isValid());
        // Files left in the local folder by another test would appear under the local node and
        // change the dumps.
        QDir(QDir(root_folder()).filePath(QStringLiteral("local"))).removeRecursively();
        server.serve_tree(site.path());
    }

    // A playlist file of the served catalogue, by its path below the root.
    void add_station(const QString& path)
    {
        // The path may name sub-folders, which are created first. A failed assertion leaves this
        // helper but not the calling test.
        const QString file_path = QDir(site.path()).filePath(path);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file_path).absolutePath()));
        QFile file(file_path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("http://127.0.0.1:1/stream\n");
    }

    // The catalogue view that a structure gives, built on a spare tree.
    QStringList view_of(const StationStructure& structure)
    {
        // Needs an open window, whose local folder and supported extensions it borrows. The result
        // is text, so it outlives the spare tree.
        QTreeWidget spare;
        station_tree::populate(&spare, structure, local_dir(), window->local_manager->supported_ext);
        return dump_tree(&spare);
    }

    // Starts a load against the fake server and returns its worker.
    QPointer<LoaderThread> start_load()
    {
        // The address has to be set before load_streams, which hands it to the worker as base_url.
        // Tracking the worker makes TearDown wait until it is released.
        window->server_url = server.catalogue_url();
        window->load_streams();
        return track(window->loader_thread);
    }

    // Declared before the server, so that the server is destroyed first and does not outlive the
    // folder it serves.
    QTemporaryDir site;
    FakeServer server;
};

}  // namespace

TEST_F(CatalogueLoading, FirstStartWithTheServerDownShowsOnlyTheLocalNodeOnceTheCrawlEnds)
{
    // Made directly, not with open_window, because the empty tree has to be seen before the
    // constructor's load is delivered.
    window = make_window();
    QPointer<LoaderThread> constructor_load = track(window->loader_thread);
    ASSERT_FALSE(constructor_load.isNull());
    EXPECT_EQ(window->tree_widget->topLevelItemCount(), 0);
    finish(constructor_load);
    take_spoken();

    // Again against a port that refuses: nothing at first, then only the local node.
    window->tree_widget->clear();
    // The tree was emptied just above, so the local node found below must come from this second
    // load.
    window->server_url = closed_catalogue_url();
    window->load_streams();
    QPointer<LoaderThread> worker = track(window->loader_thread);
    EXPECT_NE(worker, constructor_load);
    EXPECT_EQ(worker->base_url, window->server_url);
    EXPECT_EQ(window->tree_widget->topLevelItemCount(), 0);
    finish(worker);
    EXPECT_EQ(dump_tree(window->tree_widget), QStringList{LOCAL});
    EXPECT_TRUE(window->radio_structure.isEmpty());
    EXPECT_TRUE(take_spoken().isEmpty());
    EXPECT_FALSE(QFile::exists(CACHE_FILE()));
}

TEST_F(CatalogueLoading, ACrawlThatFailsUnderACachedCatalogueIsNoUpdateAndKeepsIt)
{
    // Addresses in the cached structure need not answer: the tree is built from the structure
    // alone.
    const QString root = QStringLiteral("http://127.0.0.1:1/server/db");
    const StationStructure cached = structure_of({
        {QStringLiteral("Rock"), structure_of({{{root + QStringLiteral("/Rock/r.m3u")}}})},
        {{root + QStringLiteral("/top.m3u")}},
    });
    // Saved before the window exists, because its constructor already shows what the cache holds.
    save_cache(cached);
    server.set_reply(QStringLiteral("/server/db/"), 500, "broken");

    window = make_window();
    const QStringList cached_view = view_of(cached);
    // Four lines: the local node, the folder Rock, the station inside it and the station at the
    // root.
    ASSERT_EQ(cached_view.size(), 4);
    EXPECT_EQ(dump_tree(window->tree_widget), cached_view);
    EXPECT_EQ(window->radio_structure, cached);
    finish(track(window->loader_thread));
    take_spoken();

    QPointer<LoaderThread> worker = start_load();
    EXPECT_EQ(dump_tree(window->tree_widget), cached_view);
    EXPECT_EQ(window->radio_structure, cached);
    finish(worker);
    // Proves that the crawl did reach the fake server and got its error reply, so the unchanged
    // view is not due to a crawl that never ran.
    EXPECT_GE(server.request_count(QStringLiteral("/server/db/")), 1);

    // The empty delivery is not announced and leaves the accepted catalogue in place.
    EXPECT_TRUE(take_spoken().isEmpty());
    EXPECT_EQ(window->radio_structure, cached);
    EXPECT_EQ(dump_tree(window->tree_widget), cached_view);

    // So leaving favorites mode shows the catalogue, not the local node alone.
    ModalBoxCloser no_favorites_box;
    // With no favorites, F2 opens a modal box and the key press returns only after it is closed,
    // so the closer above must already be running.
    QTest::keyClick(window.get(), Qt::Key_F2);
    ASSERT_TRUE(window->in_favorites_mode);
    EXPECT_EQ(no_favorites_box.boxes.size(), 1);
    QTest::keyClick(window.get(), Qt::Key_F2);
    EXPECT_FALSE(window->in_favorites_mode);
    EXPECT_EQ(dump_tree(window->tree_widget), cached_view);

    // The failed crawl left the cache alone: the next load shows the cached catalogue again.
    window->tree_widget->clear();
    // The tree was emptied first, so the view can only have come back from the cache.
    finish(start_load());
    EXPECT_EQ(dump_tree(window->tree_widget), cached_view);
}

TEST_F(CatalogueLoading, AnEmptyDeliveryUnderOneItemBuildsTheLocalNodeButKeepsTheCatalogue)
{
    add_station(QStringLiteral("one.m3u"));
    open_window();
    finish(start_load());
    const StationStructure accepted = window->radio_structure;
    ASSERT_FALSE(accepted.isEmpty());
    take_spoken();

    // A search showing one match: the empty delivery rebuilds the view from itself, silently.
    window->tree_widget->clear();
    // One item is the largest tree that a delivery still rebuilds.
    new QTreeWidgetItem(window->tree_widget, {QStringLiteral("match 1")});
    // Called directly, without a worker, to hand over an empty structure at a known moment. The
    // view is built from that structure, hence the lone local node, while radio_structure keeps
    // the accepted one.
    window->on_load_finished_safe(StationStructure());
    EXPECT_EQ(dump_tree(window->tree_widget), QStringList{LOCAL});
    EXPECT_EQ(window->radio_structure, accepted);
    EXPECT_TRUE(take_spoken().isEmpty());
}

TEST_F(CatalogueLoading, AFreshStructureBuildsTheViewOnlyWhenTheTreeHoldsAtMostOneItem)
{
    add_station(QStringLiteral("Jazz/Blue Note.m3u"));
    add_station(QStringLiteral("Радио Рок.m3u"));
    open_window();
    ASSERT_EQ(dump_tree(window->tree_widget), QStringList{LOCAL});

    finish(start_load());
    // A crawl of the same server made by the test itself gives the expected structure. Its size is
    // 2: the folder Jazz and the station at the root.
    const StationStructure crawled = fetch_directory_structure(server.catalogue_url());
    ASSERT_EQ(crawled.size(), 2);
    EXPECT_EQ(window->radio_structure, crawled);
    EXPECT_EQ(dump_tree(window->tree_widget), view_of(crawled));
    EXPECT_TRUE(take_spoken().isEmpty());

    // A tree of two unrelated items (a search showing two matches) is only told.
    window->tree_widget->clear();
    new QTreeWidgetItem(window->tree_widget, {QStringLiteral("match 1")});
    new QTreeWidgetItem(window->tree_widget, {QStringLiteral("match 2")});
    // Emptied so that the next comparison shows that the delivery set it, and not the earlier
    // load.
    window->radio_structure = StationStructure();
    window->on_load_finished_safe(crawled);
    EXPECT_EQ(window->radio_structure, crawled);
    EXPECT_EQ(dump_tree(window->tree_widget), (QStringList{QStringLiteral("match 1"), QStringLiteral("match 2")}));
    EXPECT_EQ(take_spoken(), QStringList{UPDATED});

    // One match is rebuilt into the catalogue view, silently.
    delete window->tree_widget->topLevelItem(1);
    window->on_load_finished_safe(crawled);
    EXPECT_EQ(dump_tree(window->tree_widget), view_of(crawled));
    EXPECT_TRUE(take_spoken().isEmpty());
}

TEST_F(CatalogueLoading, OverlappingLoadsAreHandledInTheOrderTheirCrawlsEnd)
{
    struct Gate {
        std::atomic<int> requests{0};
        std::atomic<bool> release_first{false};
    };
    const auto gate = std::make_shared<Gate>();
    std::atomic<int>& requests = gate->requests;
    std::atomic<bool>& release_first = gate->release_first;
    server.handle(QStringLiteral("/server/db/"), [gate](const httplib::Request&, httplib::Response& response) {
        if (gate->requests.fetch_add(1) == 0) {
            for (int i = 0; i < 3000 && !gate->release_first; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            response.set_content(listing({QStringLiteral("slow.m3u")}).toStdString(), "text/html");
        } else {
            response.set_content(listing({QStringLiteral("fast.m3u")}).toStdString(), "text/html");
        }
    });
    open_window();

    QPointer<LoaderThread> first = start_load();
    ASSERT_TRUE(wait_until([&] { return requests.load() == 1; }, 10000));
    QPointer<LoaderThread> second = start_load();
    ASSERT_NE(first, second);
    finish(second);

    const QString url = server.catalogue_url();
    const StationStructure fast = structure_of({{{url + QStringLiteral("fast.m3u")}}});
    const StationStructure slow = structure_of({{{url + QStringLiteral("slow.m3u")}}});
    EXPECT_EQ(window->radio_structure, fast);
    EXPECT_EQ(dump_tree(window->tree_widget),
              (QStringList{LOCAL, QStringLiteral("fast -> ") + url + QStringLiteral("fast.m3u")}));
    EXPECT_TRUE(take_spoken().isEmpty());

    // The replaced worker still crawls and is kept alive meanwhile.
    ASSERT_FALSE(first.isNull());
    EXPECT_TRUE(first->isRunning());
    EXPECT_EQ(window->loader_thread, second.data());

    // Its result arrives last and decides radio_structure; the tree already shows a catalogue.
    release_first = true;
    ASSERT_TRUE(wait_until([&] { return window->radio_structure == slow; }, 30000));
    EXPECT_EQ(take_spoken(), QStringList{UPDATED});
    EXPECT_EQ(dump_tree(window->tree_widget),
              (QStringList{LOCAL, QStringLiteral("fast -> ") + url + QStringLiteral("fast.m3u")}));

    // Once its thread has ended the replaced worker is released; the latest one stays.
    EXPECT_TRUE(wait_until([&] { return first.isNull(); }, 30000));
    ASSERT_FALSE(second.isNull());
    EXPECT_EQ(window->loader_thread, second.data());
}

TEST_F(CatalogueLoading, AStructureArrivingInFavoritesModeIsDropped)
{
    add_station(QStringLiteral("one.m3u"));
    open_window();
    finish(start_load());
    const StationStructure accepted = window->radio_structure;
    ASSERT_EQ(accepted.files().size(), 1);

    add_station(QStringLiteral("two.m3u"));
    QPointer<LoaderThread> worker = start_load();
    window->in_favorites_mode = true;
    const QStringList before = dump_tree(window->tree_widget);
    ::testing::internal::CaptureStdout();
    finish(worker);
    const QString printed = QString::fromStdString(::testing::internal::GetCapturedStdout());

    EXPECT_TRUE(printed.split(QLatin1Char('\n'))
                    .contains(QStringLiteral("Пропуск обновления списка, пользователь в режиме избранного")))
        << printed.toStdString();
    EXPECT_EQ(window->radio_structure, accepted);
    EXPECT_EQ(dump_tree(window->tree_widget), before);
    EXPECT_TRUE(take_spoken().isEmpty());

    // The dropped structure went into the cache: the next load, which leaves favorites mode,
    // shows it at once.
    const std::optional<StationStructure> cached = load_cache();
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->files().size(), 2);
    QPointer<LoaderThread> next = start_load();
    EXPECT_FALSE(window->in_favorites_mode);
    EXPECT_EQ(window->radio_structure, *cached);
    EXPECT_EQ(dump_tree(window->tree_widget), view_of(*cached));
    finish(next);
}

TEST_F(CatalogueLoading, RefreshAfterAnUploadStartsANewLoadFromTheCache)
{
    add_station(QStringLiteral("one.m3u"));
    open_window();
    window->server_url = server.catalogue_url();
    finish(start_load());
    const StationStructure accepted = window->radio_structure;

    // An empty tree and favorites mode are set up so that the refresh has to undo both to pass.
    window->tree_widget->clear();
    window->in_favorites_mode = true;
    // Kept for comparison alone and not dereferenced, since the refresh may release the worker.
    LoaderThread* previous = window->loader_thread;
    window->refresh_user_stream();
    QPointer<LoaderThread> worker = track(window->loader_thread);
    EXPECT_NE(worker.data(), previous);
    EXPECT_FALSE(window->in_favorites_mode);
    EXPECT_EQ(dump_tree(window->tree_widget), view_of(accepted));
    finish(worker);
    // The cached view already has two top-level items, so the crawl's result is announced instead
    // of rebuilding the tree.
    EXPECT_EQ(take_spoken(), QStringList{UPDATED});
}
