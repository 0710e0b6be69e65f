// The search box over catalogue views of 10,000 and 100,000 stations: the first query, which
// takes the snapshot and filters, and a narrowing second query, each in turns with a floor that
// does the same work on the same view directly: walk the tree, copy the matches, take the
// originals out (the first query) or clear the tree (a later one), add the results.
#include "bench/bench_support.h"
#include "catalogue/station_search.h"

#include <QApplication>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <memory>

namespace {

constexpr int kStationsPerFolder = 100;

const QStringList& genres()
{
    // The list length matters: 100 stations per folder is five full rounds of these 20 words, so a
    // folder holds each word five times wherever its round starts.
    static const QStringList words{
        QStringLiteral("Рок"),     QStringLiteral("Джаз"),  QStringLiteral("Поп"),   QStringLiteral("Классика"),
        QStringLiteral("Шансон"),  QStringLiteral("Ретро"), QStringLiteral("Дэнс"),  QStringLiteral("Хиты"),
        QStringLiteral("Новости"), QStringLiteral("Спорт"), QStringLiteral("Блюз"),  QStringLiteral("Кантри"),
        QStringLiteral("Метал"),   QStringLiteral("Фолк"),  QStringLiteral("Лаунж"), QStringLiteral("Детское"),
        QStringLiteral("Юмор"),    QStringLiteral("Регги"), QStringLiteral("Техно"), QStringLiteral("Эмбиент")};
    return words;
}

// One station in twenty holds the first query's word.
QString station_name(int folder, int index)
{
    // Folder 3, station 4 takes word (21 + 4) % 20 = 5 and number 304, giving "Радио Ретро 304
    // FM". The numbers run on across folders, so no two names are equal.
    const QStringList& words = genres();
    return QStringLiteral("Радио %1 %2 FM")
        .arg(words[(folder * 7 + index) % words.size()])
        .arg(folder * kStationsPerFolder + index);
}

// The catalogue view: the local node, then folders of 100 stations; every fifth folder keeps its
// stations one level deeper, in two sub-folders.
void populate(QTreeWidget* tree, int folders)
{
    tree->clear();
    auto* local = new QTreeWidgetItem;
    local->setText(0, QStringLiteral("Локальные файлы"));
    // The top level is gathered here and handed over in one call at the end, so the tree takes
    // ownership of it all at once.
    QList<QTreeWidgetItem*> top{local};
    for (int f = 0; f < folders; ++f) {
        auto* folder = new QTreeWidgetItem;
        folder->setText(0, QStringLiteral("Папка %1").arg(f));
        // Both halves are the folder itself unless sub-folders replace them, so the station loop
        // needs no second case: even stations go to the first parent, odd ones to the second.
        QTreeWidgetItem* halves[2] = {folder, folder};
        if (f % 5 == 0) {
            for (int h = 0; h < 2; ++h) {
                halves[h] = new QTreeWidgetItem(folder);
                halves[h]->setText(0, QStringLiteral("Раздел %1").arg(h));
            }
        }
        for (int s = 0; s < kStationsPerFolder; ++s) {
            auto* station = new QTreeWidgetItem(halves[s % 2]);
            station->setText(0, station_name(f, s));
            station->setData(0, Qt::UserRole, QStringLiteral("http://radio.example/server/db/%1/%2.m3u").arg(f).arg(s));
        }
        top.append(folder);
    }
    tree->addTopLevelItems(top);
}

// Queries must be lower case already, because copy_matches lowers the item's text but not the
// query.
const QString kFirstQuery = QStringLiteral("рок");
// The space ties the digit to the start of the station number: "Радио Рок 113 FM" matches, "Радио
// Рок 213 FM" does not. With 100 folders, 55 of the 500 first results remain: 5 from folder 1 and
// 50 from folders 10 to 19.
const QString kSecondQuery = QStringLiteral("рок 1");

// The floor's matching: the same test and the same copy as the search box's.
void copy_matches(QTreeWidgetItem* item, const QString& text, QList<QTreeWidgetItem*>& results)
{
    // An item without children is taken for a station, so the local node is tested too; its text
    // holds neither query. Folder names are never matched.
    const int child_count = item->childCount();
    if (child_count == 0) {
        if (item->text(0).toLower().contains(text)) {
            auto* copy = new QTreeWidgetItem;
            copy->setText(0, item->text(0));
            const QVariant data = item->data(0, Qt::UserRole);
            if (data.isValid())
                copy->setData(0, Qt::UserRole, data);
            results.append(copy);
        }
        return;
    }
    for (int i = 0; i < child_count; ++i)
        copy_matches(item->child(i), text, results);
}

// The copies have no parent, so the caller owns them until it adds them to a tree. They stand in
// the view's order, depth first.
QList<QTreeWidgetItem*> matches_in(QTreeWidget* tree, const QString& text)
{
    QList<QTreeWidgetItem*> results;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        copy_matches(tree->topLevelItem(i), text, results);
    return results;
}

// Holds the one window and tree that the runs share. The window comes first because it is the
// tree's parent and deletes it.
struct View {
    QWidget window;
    QTreeWidget* tree = new QTreeWidget(&window);
    std::unique_ptr<StationSearchWidget> search;
    // Originals the floor took out of the tree; no tree owns them any more, so reset deletes them.
    QList<QTreeWidgetItem*> floor_snapshot;

    View()
    {
        window.resize(400, 600);
        tree->resize(400, 600);
        window.show();
    }
    ~View() { reset(); }
    void reset()
    {
        search.reset();
        qDeleteAll(floor_snapshot);
        // qDeleteAll leaves the pointers in the list, and without this the next reset would delete
        // them again.
        floor_snapshot.clear();
    }
    void fresh(int folders)
    {
        // The old search goes before populate clears the tree it was built on.
        reset();
        populate(tree, folders);
        search = std::make_unique<StationSearchWidget>(tree);
    }
};

// Set while main runs the benchmarks and null otherwise; the benchmark functions use it unchecked.
View* view = nullptr;

std::string size_name(int folders)
{
    // Any count but 100 is labelled 100k, so a further Arg needs its own name here.
    return folders == 100 ? "10k stations" : "100k stations";
}

void BM_FirstQuery(benchmark::State& state)
{
    const int folders = static_cast<int>(state.range(0));
    int subject_results = 0;
    int floor_results = 0;
    bench::take_turns(
        state, {{"first search, " + size_name(folders), 1.5}},
        [&] {
            // Rebuilding stays outside the timed part, as do the deletions that reset makes.
            view->fresh(folders);
            const bench::Sample sample = bench::timed([&] { view->search->apply_filter(kFirstQuery); });
            subject_results = view->tree->topLevelItemCount();
            return sample;
        },
        [&] {
            view->fresh(folders);
            const bench::Sample sample = bench::timed([&] {
                const QList<QTreeWidgetItem*> results = matches_in(view->tree, kFirstQuery);
                // Order matters: the matches are copied while the originals are still in the tree,
                // and added after the taking, which would otherwise remove them as well.
                // takeChildren deletes nothing.
                view->floor_snapshot = view->tree->invisibleRootItem()->takeChildren();
                view->tree->addTopLevelItems(results);
            });
            floor_results = view->tree->topLevelItemCount();
            return sample;
        });
    if (subject_results != floor_results)
        state.SkipWithError("the search and its floor found different stations");
    state.counters["results"] = subject_results;
}

void BM_NarrowingQuery(benchmark::State& state)
{
    const int folders = static_cast<int>(state.range(0));
    int subject_results = 0;
    int floor_results = 0;
    // Both start from the first query's results on view, the search still active.
    const auto after_first_query = [&] {
        view->fresh(folders);
        view->search->apply_filter(kFirstQuery);
    };
    bench::take_turns(
        state, {{"narrowing search, " + size_name(folders), std::nullopt}},
        [&] {
            after_first_query();
            const bench::Sample sample = bench::timed([&] { view->search->apply_filter(kSecondQuery); });
            subject_results = view->tree->topLevelItemCount();
            return sample;
        },
        [&] {
            after_first_query();
            const bench::Sample sample = bench::timed([&] {
                // This walks the first query's flat results, not the whole catalogue. The copies
                // must exist before clear deletes the items they come from.
                const QList<QTreeWidgetItem*> results = matches_in(view->tree, kSecondQuery);
                view->tree->clear();
                view->tree->addTopLevelItems(results);
            });
            floor_results = view->tree->topLevelItemCount();
            return sample;
        });
    if (subject_results != floor_results)
        state.SkipWithError("the search and its floor found different stations");
    state.counters["results"] = subject_results;
}

// The arguments are folder counts, and UseManualTime reports the times the benchmark hands over,
// not the whole loop with its rebuilding.
BENCHMARK(BM_FirstQuery)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);
BENCHMARK(BM_NarrowingQuery)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);

}  // namespace

int main(int argc, char** argv)
{
    // Must precede QApplication, which picks its platform plugin when constructed. A value already
    // set is kept, so the run can be put on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    QApplication app(argc, argv);
    {
        // The inner scope destroys the widgets while the application object still exists, as Qt
        // requires.
        View instance;
        view = &instance;
        benchmark::RunSpecifiedBenchmarks();
        view = nullptr;
    }
    bench::print_rows();
    benchmark::Shutdown();
    return 0;
}
