// A folder's station list as the crawl fills it: every playlist link of one listing handed to
// add_file, a quarter of them twice, against the floor of the same work done by a plain list
// beside a hash set. The two take turns (random interleaving of their repetitions); the ratio of
// each repetition pair is printed as min / median / max.
#include "catalogue/station_structure.h"
#include "common/diagnostics.h"

#include <QSet>
#include <QStringList>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

QString station_url(int n)
{
    return QStringLiteral("http://127.0.0.1:8080/server/db/Радио/Станция номер %1 FM.m3u").arg(n);
}

QStringList links(int distinct)
{
    QStringList urls;
    urls.reserve(distinct + distinct / 4);
    for (int i = 0; i < distinct; ++i) {
        urls << station_url(i);
        if (i % 4 == 3)
            urls << station_url(i / 2);  // an earlier one, listed again
    }
    return urls;
}

void BM_AddFile(benchmark::State& state)
{
    const QStringList urls = links(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        StationStructure structure;
        for (const QString& url : urls)
            structure.add_file(url);
        benchmark::DoNotOptimize(structure.files().size());
    }
    state.counters["links"] = urls.size();
}

void BM_Floor(benchmark::State& state)
{
    const QStringList urls = links(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        QStringList files;
        QSet<QString> seen;
        for (const QString& url : urls) {
            if (seen.contains(url))
                continue;
            seen.insert(url);
            files.append(url);
        }
        benchmark::DoNotOptimize(files.size());
    }
    state.counters["links"] = urls.size();
}

constexpr int kRepetitions = 15;
BENCHMARK(BM_AddFile)->Arg(20000)->Arg(80000)->Arg(160000)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_Floor)->Arg(20000)->Arg(80000)->Arg(160000)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);

// Keeps every repetition's time per iteration, by benchmark and argument.
class TurnsReporter : public benchmark::ConsoleReporter {
public:
    // By benchmark name and argument (as a number, so that the summary runs from small to large).
    std::map<std::pair<std::string, long>, std::map<int64_t, double>> seconds;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            const std::string name = run.run_name.function_name;
            const long arg = std::stol(run.run_name.args);
            seconds[{name, arg}][run.repetition_index] = run.real_accumulated_time / run.iterations;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.push_back(interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    TurnsReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    for (const auto& [key, subject] : reporter.seconds) {
        if (key.first != "BM_AddFile")
            continue;
        const auto floor = reporter.seconds.find({"BM_Floor", key.second});
        if (floor == reporter.seconds.end())
            continue;
        std::vector<double> ratios;
        for (const auto& [repetition, time] : subject) {
            const auto other = floor->second.find(repetition);
            if (other != floor->second.end() && other->second > 0)
                ratios.push_back(time / other->second);
        }
        if (ratios.empty())
            continue;
        std::sort(ratios.begin(), ratios.end());
        std::vector<double> times;
        for (const auto& [repetition, time] : subject)
            times.push_back(time);
        std::sort(times.begin(), times.end());
        diag(QStringLiteral("%1 distinct links: BM_AddFile median %2 ms; BM_AddFile / BM_Floor min %3, median %4, "
                            "max %5 (%6 pairs)")
                 .arg(key.second)
                 .arg(times[times.size() / 2] * 1e3, 0, 'f', 1)
                 .arg(ratios.front(), 0, 'f', 2)
                 .arg(ratios[ratios.size() / 2], 0, 'f', 2)
                 .arg(ratios.back(), 0, 'f', 2)
                 .arg(ratios.size()));
    }
    return 0;
}
