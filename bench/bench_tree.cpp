// Building the catalogue view of a large catalogue: from a structure in memory, and the cached
// start (reading the catalogue cache, then building), each against plain loops that append the
// same number of tree items as the floor to compare with.
#include "catalogue/stream_loader.h"
#include "common/diagnostics.h"
#include "player/tree_view.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

namespace {

constexpr int kGenres = 100;
constexpr int kFoldersPerGenre = 9;      // 100 + 900 = 1,000 folders
constexpr int kStationsPerFolder = 10;   // in every folder: 10,000 stations
constexpr int kLocalFiles = 20;

const QString kRoot = QStringLiteral("http://127.0.0.1:8080/server/db/");

QString station_url(const QString& folder_url, int n)
{
    return folder_url + QStringLiteral("Радио Волна %1 FM.m3u").arg(n);
}

// Genres at the top, each with its own stations first and then its sub-folders, as a crawl of
// listings that put playlists before folders gives.
StationStructure catalogue()
{
    StationStructure root;
    int n = 0;
    for (int g = 0; g < kGenres; ++g) {
        const QString genre_name = QStringLiteral("Жанр %1").arg(g);
        const QString genre_url = kRoot + genre_name + QLatin1Char('/');
        StationStructure genre;
        for (int s = 0; s < kStationsPerFolder; ++s)
            genre.add_file(station_url(genre_url, n++));
        for (int f = 0; f < kFoldersPerGenre; ++f) {
            const QString folder_name = QStringLiteral("Папка %1").arg(f);
            const QString folder_url = genre_url + folder_name + QLatin1Char('/');
            StationStructure folder;
            for (int s = 0; s < kStationsPerFolder; ++s)
                folder.add_file(station_url(folder_url, n++));
            genre.set_folder(folder_name, std::move(folder));
        }
        root.set_folder(genre_name, std::move(genre));
    }
    return root;
}

constexpr int kItems = 1 + kLocalFiles + kGenres * (1 + kFoldersPerGenre) * (1 + kStationsPerFolder);

struct Fixture {
    QTemporaryDir base;
    QString local_dir;
    QStringList supported_ext{QStringLiteral(".mp3"), QStringLiteral(".wav"), QStringLiteral(".m3u")};
    StationStructure structure = catalogue();
    QWidget window;
    QTreeWidget* tree = new QTreeWidget(&window);

    Fixture()
    {
        local_dir = QDir(base.path()).filePath(QStringLiteral("local"));
        QDir().mkpath(local_dir);
        for (int i = 0; i < kLocalFiles; ++i) {
            QFile file(QDir(local_dir).filePath(QStringLiteral("Запись %1.mp3").arg(i)));
            file.open(QIODevice::WriteOnly);
        }
        set_base_dir(base.path());
        save_cache(structure);
        window.resize(400, 600);
        tree->resize(400, 600);
        window.show();
    }
};

Fixture* fixture = nullptr;
std::map<std::string, double> ns_per_build;

void BM_PopulateTree(benchmark::State& state)
{
    for (auto _ : state)
        station_tree::populate(fixture->tree, fixture->structure, fixture->local_dir, fixture->supported_ext);
    state.counters["items"] = kItems;
}

void BM_CachedStart(benchmark::State& state)
{
    for (auto _ : state) {
        const std::optional<StationStructure> cached = load_cache();
        if (!cached) {
            state.SkipWithError("no catalogue cache");
            return;
        }
        station_tree::populate(fixture->tree, *cached, fixture->local_dir, fixture->supported_ext);
    }
}

// The floor: the same number of items with their texts and station data ready, appended in one
// batch to the top level of a cleared tree.
struct PlainItems {
    QStringList texts;
    QStringList urls;
    int next = 0;

    PlainItems()
    {
        for (int i = 0; i < kItems; ++i) {
            texts << QStringLiteral("Радио Волна %1 FM").arg(i);
            urls << station_url(kRoot, i);
        }
    }
    QTreeWidgetItem* folder() { return make(false); }
    QTreeWidgetItem* station() { return make(true); }
    QTreeWidgetItem* make(bool with_data)
    {
        auto* item = new QTreeWidgetItem();
        item->setText(0, texts.at(next));
        if (with_data)
            item->setData(0, Qt::UserRole, urls.at(next));
        ++next;
        return item;
    }
    QList<QTreeWidgetItem*> stations(int count)
    {
        QList<QTreeWidgetItem*> items;
        for (int i = 0; i < count; ++i)
            items.append(station());
        return items;
    }
};

void BM_PlainLoop(benchmark::State& state)
{
    constexpr int kStations = kGenres * (1 + kFoldersPerGenre) * kStationsPerFolder;
    PlainItems plain;
    for (auto _ : state) {
        fixture->tree->clear();
        plain.next = 0;
        QList<QTreeWidgetItem*> items = plain.stations(kStations);
        while (plain.next < kItems)
            items.append(plain.folder());
        fixture->tree->addTopLevelItems(items);
    }
    state.counters["items"] = kItems;
}

// Keeps each benchmark's median time per iteration over its repetitions, for the ratios printed
// at the end; the median stands up best to other work on the machine.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                ns_per_build[run.run_name.function_name] =
                    run.GetAdjustedRealTime() *
                    (run.time_unit == benchmark::kMillisecond   ? 1e6
                     : run.time_unit == benchmark::kMicrosecond ? 1e3
                                                                : 1.0);
        ConsoleReporter::ReportRuns(runs);
    }
};

BENCHMARK(BM_PopulateTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly();
BENCHMARK(BM_CachedStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly();
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly();

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    QApplication app(argc, argv);

    Fixture instance;
    fixture = &instance;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double plain = ns_per_build["BM_PlainLoop"];
    if (plain > 0) {
        for (const char* name : {"BM_PopulateTree", "BM_CachedStart"})
            if (ns_per_build.count(name))
                diag(QStringLiteral("%1 / BM_PlainLoop: %2")
                         .arg(QLatin1String(name))
                         .arg(ns_per_build[name] / plain, 0, 'f', 2));
    }
    return 0;
}
