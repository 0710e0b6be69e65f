#pragma once

#include "window_fixture.h"

#include "catalogue/local_manager.h"
#include "catalogue/station_structure.h"
#include "catalogue/stream_loader.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <initializer_list>
#include <utility>

// A structure built in the order its parts are given: a QStringList adds stations to "files",
// a (name, structure) pair adds a sub-folder under the key the crawl would use.
struct Part {
    Part(QStringList urls) : urls(std::move(urls)) {}
    Part(QString name, StationStructure folder) : name(std::move(name)), folder(std::move(folder)), is_folder(true) {}
    QStringList urls;
    QString name;
    StationStructure folder;
    bool is_folder = false;
};

inline StationStructure structure_of(std::initializer_list<Part> parts)
{
    StationStructure structure;
    for (const Part& part : parts) {
        if (part.is_folder)
            structure.set_folder(StationStructure::folder_key(part.name), part.folder);
        for (const QString& url : part.urls)
            structure.add_file(url);
    }
    return structure;
}

// The tree as lines: two blanks of indent per level, the text, and " -> data" for items with data.
inline QStringList dump_tree(const QTreeWidget* tree)
{
    QStringList lines;
    std::function<void(const QTreeWidgetItem*, int)> walk = [&](const QTreeWidgetItem* item, int depth) {
        QString line = QString(depth * 2, QLatin1Char(' ')) + item->text(0);
        const QVariant data = item->data(0, Qt::UserRole);
        if (data.isValid())
            line += QStringLiteral(" -> ") + data.toString();
        lines << line;
        for (int i = 0; i < item->childCount(); ++i)
            walk(item->child(i), depth + 1);
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        walk(tree->topLevelItem(i), 0);
    return lines;
}

// Window tests whose catalogue cache lives in a folder of their own and whose window has its
// start-up catalogue load (against the built-in server, which tests never reach) behind it.
class CatalogueWindowTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        ASSERT_TRUE(cache_dir.isValid());
        set_base_dir(cache_dir.path());
    }

    void TearDown() override
    {
        window.reset();
        // Every worker ends and is released; deferred deletes posted outside an event loop are
        // delivered explicitly.
        for (const QPointer<LoaderThread>& worker : workers) {
            EXPECT_TRUE(wait_until(
                [&] {
                    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                    return worker.isNull();
                },
                30000))
                << "a catalogue worker was never released";
        }
        WindowTest::TearDown();
    }

    // The window, with the constructor's load delivered and its speech taken.
    void open_window()
    {
        window = make_window();
        ASSERT_NE(window->loader_thread, nullptr);
        finish(track(window->loader_thread));
        take_spoken();
    }

    QPointer<LoaderThread> track(LoaderThread* worker)
    {
        workers.append(worker);
        return worker;
    }

    // Lets worker end and its result reach the window.
    static void finish(const QPointer<LoaderThread>& worker)
    {
        ASSERT_TRUE(wait_until([&] { return !worker || worker->isFinished(); }, 30000));
        // The result was queued before the thread counted as finished.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    QString local_dir() const { return window->local_manager->local_dir; }

    QTemporaryDir cache_dir;
    QList<QPointer<LoaderThread>> workers;
};
