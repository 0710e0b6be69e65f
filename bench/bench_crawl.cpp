// The crawl of a catalogue of 1,000 folders and 10,000 stations over loopback, against wget's
// recursive download of the same tree from the same server, and the catalogue cache of its result.
#include "catalogue/stream_loader.h"
#include "common/diagnostics.h"
#include "common/http_client.h"
#include "tests/support/fake_server.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <map>
#include <memory>

namespace {

constexpr int kTopFolders = 10;
constexpr int kMiddleFolders = 9;
constexpr int kLeafFolders = 10;
constexpr int kStationsPerFolder = 10;

struct World {
    QTemporaryDir tree;
    QTemporaryDir cache_dir;
    std::unique_ptr<wavelark_test::FakeServer> server;
    StationStructure structure;
    int folders = 0;
    int stations = 0;
    std::map<std::string, double> seconds_per_run;  // mean wall time of each benchmark
};

World* world = nullptr;

void add_stations(const QString& folder)
{
    QDir().mkpath(folder);
    for (int i = 0; i < kStationsPerFolder; ++i) {
        QFile file(QDir(folder).filePath(QStringLiteral("Радио %1 FM.m3u").arg(i)));
        if (file.open(QIODevice::WriteOnly))
            file.write("#EXTM3U\nhttp://127.0.0.1:8000/stream\n");
        ++world->stations;
    }
    ++world->folders;
}

void make_tree()
{
    const QDir root(world->tree.path());
    for (int top = 0; top < kTopFolders; ++top) {
        const QString top_name = root.filePath(QStringLiteral("Жанр %1").arg(top));
        add_stations(top_name);
        for (int middle = 0; middle < kMiddleFolders; ++middle) {
            const QString middle_name = top_name + QStringLiteral("/Country %1").arg(middle);
            add_stations(middle_name);
            for (int leaf = 0; leaf < kLeafFolders; ++leaf)
                add_stations(middle_name + QStringLiteral("/City & Region %1").arg(leaf));
        }
    }
}

double peak_rss_mib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void record(benchmark::State& state, const char* name, std::chrono::steady_clock::duration total)
{
    if (state.iterations() > 0)
        world->seconds_per_run[name] = std::chrono::duration<double>(total).count() / state.iterations();
}

void BM_Crawl(benchmark::State& state)
{
    std::chrono::steady_clock::duration total{};
    int requests = 0;
    for (auto _ : state) {
        world->server->reset_counters();
        const auto start = std::chrono::steady_clock::now();
        StationStructure result = fetch_directory_structure(world->server->catalogue_url());
        total += std::chrono::steady_clock::now() - start;
        requests = world->server->total_requests();
        if (result != world->structure)
            state.SkipWithError("the crawl gave another structure");
        benchmark::DoNotOptimize(result);
    }
    record(state, "crawl", total);
    state.counters["folders"] = world->folders;
    state.counters["requests"] = requests;
    state.counters["connections"] = world->server->connection_count();
    state.counters["requests_per_s"] = benchmark::Counter(requests, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void run_wget(benchmark::State& state, const char* name, const QStringList& extra)
{
    std::chrono::steady_clock::duration total{};
    int requests = 0;
    for (auto _ : state) {
        QTemporaryDir target;
        world->server->reset_counters();
        QProcess wget;
        QStringList arguments = {QStringLiteral("-r"), QStringLiteral("-np"), QStringLiteral("-q"), QStringLiteral("-l"),
                                 QStringLiteral("inf"), QStringLiteral("-e"), QStringLiteral("robots=off"),
                                 QStringLiteral("-P"), target.path()};
        arguments << extra << world->server->catalogue_url();
        const auto start = std::chrono::steady_clock::now();
        wget.start(QStringLiteral("wget"), arguments);
        if (!wget.waitForFinished(600000)) {
            state.SkipWithError("wget did not finish");
            break;
        }
        total += std::chrono::steady_clock::now() - start;
        requests = world->server->total_requests();
    }
    record(state, name, total);
    state.counters["requests"] = requests;
    state.counters["connections"] = world->server->connection_count();
    state.counters["requests_per_s"] = benchmark::Counter(requests, benchmark::Counter::kIsIterationInvariantRate);
}

// The reference as asked of it: every listing and every playlist.
void BM_WgetRecursive(benchmark::State& state)
{
    run_wget(state, "wget", {});
}

// The same walk without the playlists, so that both sides make one request per folder.
void BM_WgetListingsOnly(benchmark::State& state)
{
    run_wget(state, "wget_listings", {QStringLiteral("--reject=m3u")});
}

void BM_SaveCache(benchmark::State& state)
{
    for (auto _ : state)
        save_cache(world->structure);
    state.counters["cache_bytes"] = static_cast<double>(QFileInfo(CACHE_FILE()).size());
}

void BM_LoadCache(benchmark::State& state)
{
    save_cache(world->structure);
    for (auto _ : state) {
        std::optional<StationStructure> loaded = load_cache();
        if (!loaded || *loaded != world->structure)
            state.SkipWithError("the cache gave another structure");
        benchmark::DoNotOptimize(loaded);
    }
}

BENCHMARK(BM_Crawl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_WgetRecursive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_WgetListingsOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SaveCache)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadCache)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    World instance;
    world = &instance;
    make_tree();
    instance.server = std::make_unique<wavelark_test::FakeServer>();
    instance.server->serve_tree(instance.tree.path());
    set_base_dir(instance.cache_dir.path());
    instance.structure = fetch_directory_structure(instance.server->catalogue_url());
    diag(QStringLiteral("catalogue: %1 folders, %2 stations").arg(instance.folders).arg(instance.stations));

    benchmark::RunSpecifiedBenchmarks();

    const auto& times = instance.seconds_per_run;
    if (times.count("crawl")) {
        for (const char* reference : {"wget", "wget_listings"}) {
            if (times.count(reference))
                diag(QStringLiteral("crawl / %1 wall time: %2 (%3 s against %4 s)")
                         .arg(QString::fromLatin1(reference))
                         .arg(times.at("crawl") / times.at(reference), 0, 'f', 3)
                         .arg(times.at("crawl"), 0, 'f', 3)
                         .arg(times.at(reference), 0, 'f', 3));
        }
    }
    diag(QStringLiteral("peak RSS of the whole run: %1 MiB").arg(peak_rss_mib(), 0, 'f', 1));
    benchmark::Shutdown();
    world = nullptr;
    return 0;
}
