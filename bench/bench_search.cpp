// The search box over a large catalogue view: the first query (snapshot and filter), a narrowing
// second query, and a plain loop over the same station names as the floor to compare with.
#include "catalogue/station_search.h"
#include "common/diagnostics.h"

#include <QApplication>
#include <QPair>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

namespace {

constexpr int kFolders = 100;
constexpr int kStationsPerFolder = 100;  // 10,000 stations

const QStringList& genres()
{
    static const QStringList words{
        QStringLiteral("Рок"),     QStringLiteral("Джаз"),    QStringLiteral("Поп"),
        QStringLiteral("Классика"), QStringLiteral("Шансон"), QStringLiteral("Ретро"),
        QStringLiteral("Дэнс"),    QStringLiteral("Хиты"),    QStringLiteral("Новости"),
        QStringLiteral("Спорт"),   QStringLiteral("Блюз"),    QStringLiteral("Кантри"),
        QStringLiteral("Метал"),   QStringLiteral("Фолк"),    QStringLiteral("Лаунж"),
        QStringLiteral("Детское"), QStringLiteral("Юмор"),    QStringLiteral("Регги"),
        QStringLiteral("Техно"),   QStringLiteral("Эмбиент")};
    return words;
}

QString station_name(int folder, int index)
{
    const QStringList& words = genres();
    return QStringLiteral("Радио %1 %2 FM")
        .arg(words[(folder * 7 + index) % words.size()])
        .arg(folder * kStationsPerFolder + index);
}

// The catalogue view: the local node, then folders of stations; every fifth folder keeps its
// stations one level deeper, in two sub-folders.
void populate(QTreeWidget* tree)
{
    tree->clear();
    auto* local = new QTreeWidgetItem;
    local->setText(0, QStringLiteral("Локальные файлы"));
    tree->addTopLevelItem(local);
    QList<QTreeWidgetItem*> top;
    for (int f = 0; f < kFolders; ++f) {
        auto* folder = new QTreeWidgetItem;
        folder->setText(0, QStringLiteral("Папка %1").arg(f));
        QTreeWidgetItem* halves[2] = {folder, folder};
        if (f % 5 == 0) {
            for (QTreeWidgetItem*& half : halves) {
                half = new QTreeWidgetItem(folder);
                half->setText(0, QStringLiteral("Раздел %1").arg(&half - halves));
            }
        }
        for (int s = 0; s < kStationsPerFolder; ++s) {
            auto* station = new QTreeWidgetItem(halves[s % 2]);
            station->setText(0, station_name(f, s));
            station->setData(0, Qt::UserRole,
                             QStringLiteral("http://radio.example/server/db/%1/%2.m3u").arg(f).arg(s));
        }
        top.append(folder);
    }
    tree->addTopLevelItems(top);
}

QStringList station_names()
{
    QStringList names;
    for (int f = 0; f < kFolders; ++f)
        for (int s = 0; s < kStationsPerFolder; ++s)
            names.append(station_name(f, s));
    return names;
}

const QString kFirstQuery = QStringLiteral("рок");
const QString kSecondQuery = QStringLiteral("рок 1");

struct View {
    QWidget window;
    QTreeWidget* tree = new QTreeWidget(&window);
    std::unique_ptr<StationSearchWidget> search;

    View()
    {
        window.resize(400, 600);
        tree->resize(400, 600);
        window.show();
    }
    void fresh()
    {
        search.reset();
        populate(tree);
        search = std::make_unique<StationSearchWidget>(tree);
    }
};

View* view = nullptr;
std::map<std::string, double> ns_per_query;

void BM_FirstQuery(benchmark::State& state)
{
    int results = 0;
    for (auto _ : state) {
        state.PauseTiming();
        view->fresh();
        state.ResumeTiming();
        view->search->apply_filter(kFirstQuery);
        results = view->tree->topLevelItemCount();
    }
    state.counters["results"] = results;
}

void BM_NarrowingQuery(benchmark::State& state)
{
    view->fresh();
    view->search->apply_filter(kFirstQuery);
    // The first query's results, put back on view before each narrowing; the search stays active.
    QList<QPair<QString, QVariant>> first_results;
    for (int i = 0; i < view->tree->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = view->tree->topLevelItem(i);
        first_results.append({item->text(0), item->data(0, Qt::UserRole)});
    }
    int results = 0;
    for (auto _ : state) {
        state.PauseTiming();
        view->tree->clear();
        QList<QTreeWidgetItem*> items;
        for (const auto& result : first_results) {
            auto* item = new QTreeWidgetItem;
            item->setText(0, result.first);
            item->setData(0, Qt::UserRole, result.second);
            items.append(item);
        }
        view->tree->addTopLevelItems(items);
        state.ResumeTiming();
        view->search->apply_filter(kSecondQuery);
        results = view->tree->topLevelItemCount();
    }
    state.counters["results"] = results;
}

void BM_PlainLoop(benchmark::State& state)
{
    const QStringList names = station_names();
    int results = 0;
    for (auto _ : state) {
        results = 0;
        for (const QString& name : names)
            if (name.toLower().contains(kFirstQuery))
                ++results;
        benchmark::DoNotOptimize(results);
    }
    state.counters["results"] = results;
}

// Keeps each benchmark's mean time per iteration for the ratio printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                ns_per_query[run.run_name.function_name] =
                    run.GetAdjustedRealTime() *
                    (run.time_unit == benchmark::kMillisecond   ? 1e6
                     : run.time_unit == benchmark::kMicrosecond ? 1e3
                                                                : 1.0);
        ConsoleReporter::ReportRuns(runs);
    }
};

BENCHMARK(BM_FirstQuery)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NarrowingQuery)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    QApplication app(argc, argv);

    View instance;
    view = &instance;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    instance.search.reset();

    const double plain = ns_per_query["BM_PlainLoop"];
    if (plain > 0) {
        for (const char* name : {"BM_FirstQuery", "BM_NarrowingQuery"})
            if (ns_per_query.count(name))
                diag(QStringLiteral("%1 / BM_PlainLoop: %2")
                         .arg(QLatin1String(name))
                         .arg(ns_per_query[name] / plain, 0, 'f', 2));
    }
    return 0;
}
