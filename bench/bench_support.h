#pragma once

// What every benchmark of bench/ shares: a subject and its floor, a program that does the same
// work as directly as the libraries allow, run in turns within one run, the heap handed back to
// the system before each phase, and the ratio of each turn kept for a min / median / max table.
#include "catalogue/station_structure.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// What one phase measured of its own timed part: wall seconds, and CPU seconds where it counts them.
struct Sample {
    double wall = 0;
    double cpu = 0;
};

// Times work on the wall clock.
template <class Work>
Sample timed(Work&& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0};
}

// User and system CPU seconds of this process, or of its waited-for children.
inline double cpu_seconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One row of the table: the subject's measure over the floor's, with its goal.
struct Goal {
    std::string what;
    std::optional<double> at_most;  // the highest ratio that meets the goal; none for a row shown only
    bool cpu = false;               // the ratio of CPU seconds rather than wall seconds
};

struct Row {
    Goal goal;
    std::vector<double> subject;
    std::vector<double> floor;
    std::vector<double> ratio;
};

inline std::vector<Row>& rows()
{
    static std::vector<Row> all;
    return all;
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

using Phase = std::function<Sample()>;

// Runs subject and floor once per iteration, each of them first on every other iteration, with
// malloc_trim before each phase so that neither inherits the other's free lists. The iteration's
// time is the subject's; register the benchmark with UseManualTime and a fixed Iterations count.
inline void take_turns(benchmark::State& state, const std::vector<Goal>& goals, const Phase& subject,
                       const Phase& floor)
{
    const size_t first = rows().size();
    for (const Goal& goal : goals)
        rows().push_back(Row{goal, {}, {}, {}});
    bool subject_first = true;
    for (auto _ : state) {
        Sample s;
        Sample f;
        if (subject_first) {
            malloc_trim(0);
            s = subject();
            malloc_trim(0);
            f = floor();
        } else {
            malloc_trim(0);
            f = floor();
            malloc_trim(0);
            s = subject();
        }
        subject_first = !subject_first;
        state.SetIterationTime(s.wall);
        for (size_t i = 0; i < goals.size(); ++i) {
            Row& row = rows()[first + i];
            const double a = goals[i].cpu ? s.cpu : s.wall;
            const double b = goals[i].cpu ? f.cpu : f.wall;
            row.subject.push_back(a);
            row.floor.push_back(b);
            row.ratio.push_back(b > 0 ? a / b : 0);
        }
    }
    for (size_t i = 0; i < goals.size(); ++i) {
        const Row& row = rows()[first + i];
        state.counters[goals[i].cpu ? "cpu_ratio" : "ratio"] = median(row.ratio);
    }
}

// Prints each row as a line of a Markdown table, each prefixed with "row: " so that
// scripts/bench.sh can gather the rows of every program.
inline void print_rows()
{
    for (const Row& row : rows()) {
        if (row.ratio.empty())
            continue;
        const auto [lo, hi] = std::minmax_element(row.ratio.begin(), row.ratio.end());
        const double mid = median(row.ratio);
        const char* unit = row.goal.cpu ? "ms CPU" : "ms";
        std::string goal = "shown only";
        if (row.goal.at_most) {
            char text[64];
            std::snprintf(text, sizeof text, "at most %.2fx: %s", *row.goal.at_most,
                          mid <= *row.goal.at_most ? "met" : "NOT met");
            goal = text;
        }
        std::printf("row: | %s | %.1f %s | %.1f %s | %.2f / %.2f / %.2f | %zu | %s |\n", row.goal.what.c_str(),
                    median(row.subject) * 1e3, unit, median(row.floor) * 1e3, unit, *lo, mid, *hi, row.ratio.size(),
                    goal.c_str());
    }
    std::fflush(stdout);
}

// A catalogue of `genres` genre folders, each with its own 10 stations and then 9 sub-folders of
// 10 stations: 100 stations a genre, with Cyrillic and blanks in every name.
inline StationStructure catalogue(int genres)
{
    const QString root = QStringLiteral("http://127.0.0.1:8080/server/db/");
    StationStructure structure;
    int n = 0;
    for (int g = 0; g < genres; ++g) {
        const QString genre_name = QStringLiteral("Жанр %1").arg(g);
        const QString genre_url = root + genre_name + QLatin1Char('/');
        StationStructure genre;
        for (int s = 0; s < 10; ++s)
            genre.add_file(genre_url + QStringLiteral("Радио Волна %1 FM.m3u").arg(n++));
        for (int f = 0; f < 9; ++f) {
            const QString folder_name = QStringLiteral("Папка %1").arg(f);
            const QString folder_url = genre_url + folder_name + QLatin1Char('/');
            StationStructure folder;
            for (int s = 0; s < 10; ++s)
                folder.add_file(folder_url + QStringLiteral("Радио Волна %1 FM.m3u").arg(n++));
            genre.set_folder(folder_name, std::move(folder));
        }
        structure.set_folder(genre_name, std::move(genre));
    }
    return structure;
}

}  // namespace bench
