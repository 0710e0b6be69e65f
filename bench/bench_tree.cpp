// Building the catalogue view of 10,000 and 100,000 stations from a structure in memory, in turns
// with a floor that does the same work inside its timing as directly as Qt allows: the local
// folder listed by QDir, each station's and folder's text taken from its URL or key with Qt's
// percent decoder, the items built and handed over in the same batches.
#include "bench/bench_support.h"
#include "catalogue/stream_loader.h"
#include "player/tree_view.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QUrl>

#include <memory>

namespace {

constexpr int kLocalFiles = 20;

// The shown name of a station or a folder: the last path segment, decoded, without its extension.
QString floor_name(const QString& text, bool strip_extension)
{
    // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole text; a bare folder key such
    // as "Жанр 3" passes through unchanged.
    QString name = text.mid(text.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.contains(QLatin1Char('%')))
        name = QUrl::fromPercentEncoding(name.toUtf8());
    if (strip_extension) {
        const int dot = name.lastIndexOf(QLatin1Char('.'));
        // A dot at position 0 is not taken for an extension: ".m3u" stays whole, while "Радио
        // Волна 7 FM.m3u" becomes "Радио Волна 7 FM".
        if (dot > 0)
            name.truncate(dot);
    }
    return name;
}

// Builds one level of items and recurses for each folder. The items come back without a parent, so
// the caller must hand them to a tree or a parent item, which then owns them.
QList<QTreeWidgetItem*> floor_items(const StationStructure& structure)
{
    QList<QTreeWidgetItem*> items;
    items.reserve(structure.files().size() + static_cast<int>(structure.folders().size()));
    // Advances once for each key other than FILES_KEY, so the loop relies on folders() having the
    // same order as those keys.
    auto next_folder = structure.folders().begin();
    for (const QString& key : structure.keys()) {
        if (key == StationStructure::FILES_KEY) {
            for (const QString& url : structure.files()) {
                auto* item = new QTreeWidgetItem;
                item->setText(0, floor_name(url, true));
                // digest reads this role back. Folder items leave it unset, which reads as an
                // empty text there.
                item->setData(0, Qt::UserRole, url);
                items.append(item);
            }
            continue;
        }
        auto* item = new QTreeWidgetItem;
        // Only station names lose an extension; a dot in a folder's key is part of its name.
        item->setText(0,
                      key == StationStructure::FILES_FOLDER_KEY ? StationStructure::FILES_KEY : floor_name(key, false));
        item->addChildren(floor_items(*next_folder++));
        items.append(item);
    }
    return items;
}

QTreeWidgetItem* floor_local_node(const QString& local_dir)
{
    auto* node = new QTreeWidgetItem;
    node->setText(0, station_tree::LOCAL_NODE_TEXT);
    const QDir dir(local_dir);
    // The name filters apply to folders as well as files, because AllDirs is not set. The patterns
    // match the fixture's supported_ext, and a change to one needs the other, or the two listings
    // can differ and the digests with them.
    const QStringList names = dir.entryList({QStringLiteral("*.mp3"), QStringLiteral("*.wav"), QStringLiteral("*.m3u")},
                                            QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    QList<QTreeWidgetItem*> entries;
    entries.reserve(names.size());
    for (const QString& name : names) {
        auto* entry = new QTreeWidgetItem;
        entry->setText(0, name);
        entry->setData(0, Qt::UserRole, QDir::toNativeSeparators(dir.filePath(name)));
        entries.append(entry);
    }
    node->addChildren(entries);
    return node;
}

// Needs a living QApplication, as it holds widgets. window is declared before tree because tree's
// initialiser takes its address; window then owns the tree and deletes it. The temporary folder is
// declared first, so it goes last.
struct Fixture {
    QTemporaryDir base;
    QString local_dir;
    QStringList supported_ext{QStringLiteral(".mp3"), QStringLiteral(".wav"), QStringLiteral(".m3u")};
    QWidget window;
    QTreeWidget* tree = new QTreeWidget(&window);

    Fixture()
    {
        local_dir = QDir(base.path()).filePath(QStringLiteral("local"));
        QDir().mkpath(local_dir);
        for (int i = 0; i < kLocalFiles; ++i) {
            // The number is padded to two digits, so that sorting by name is also sorting by
            // number: 02 comes before 10.
            const QString name = QStringLiteral("Запись %1.mp3").arg(i, 2, 10, QLatin1Char('0'));
            QFile file(QDir(local_dir).filePath(name));
            // Opening for writing is enough to create the file; it stays empty and closes when
            // file leaves the scope.
            file.open(QIODevice::WriteOnly);
        }
        window.resize(400, 600);
        tree->resize(400, 600);
        window.show();
    }
};

// Benchmarks are registered before main runs and receive only a State, so the widgets reach them
// through this pointer. It is set only while main runs the benchmarks.
Fixture* fixture = nullptr;

std::string size_name(int genres)
{
    // A genre has 100 stations, so 100 genres make 10,000. Every other argument gets the second
    // label, so a new size needs its own name here.
    return genres == 100 ? "10k stations" : "100k stations";
}

// The texts and station data of every item below item, in order, as one hash; and their number.
void digest(const QTreeWidgetItem* item, uint& hash, int& count)
{
    for (int i = 0; i < item->childCount(); ++i) {
        const QTreeWidgetItem* child = item->child(i);
        // Each step is seeded with the hash so far, which makes the order of the items count as
        // well as their contents.
        hash = qHash(child->text(0), hash) ^ (qHash(child->data(0, Qt::UserRole).toString(), hash) * 31u);
        // The number of children goes in too, so that the same items nested differently give
        // another hash.
        hash = hash * 1000003u + static_cast<uint>(child->childCount());
        ++count;
        digest(child, hash, count);
    }
}

void BM_PopulateTree(benchmark::State& state)
{
    const int genres = static_cast<int>(state.range(0));
    // Built once, outside every timed part, and read by both phases.
    const StationStructure structure = bench::catalogue(genres);
    QTreeWidget* tree = fixture->tree;
    uint subject_hash = 0;
    uint floor_hash = 0;
    int subject_items = 0;
    int floor_items_count = 0;
    bench::take_turns(
        state, {{"populate_tree, " + size_name(genres), 1.15}},
        [&] {
            const bench::Sample sample = bench::timed(
                [&] { station_tree::populate(tree, structure, fixture->local_dir, fixture->supported_ext); });
            // digest adds to what it is given, so both values restart on each turn. It runs after
            // the timing has ended and does not count in the sample.
            subject_hash = 0;
            subject_items = 0;
            digest(tree->invisibleRootItem(), subject_hash, subject_items);
            return sample;
        },
        [&] {
            const bench::Sample sample = bench::timed([&] {
                // The tree still holds what the previous phase put there, so deleting those items
                // is part of the floor's time.
                tree->clear();
                tree->addTopLevelItem(floor_local_node(fixture->local_dir));
                tree->addTopLevelItems(floor_items(structure));
            });
            floor_hash = 0;
            floor_items_count = 0;
            digest(tree->invisibleRootItem(), floor_hash, floor_items_count);
            return sample;
        });
    // The ratio means something only when both built the same items. The values compared are those
    // of the last turn.
    if (subject_items != floor_items_count || subject_hash != floor_hash)
        state.SkipWithError("the view and its floor hold different items");
    // With 100 genres the floor makes 21 local items and 110 per genre, 11,021 in all.
    state.counters["items"] = subject_items;
}

// The arguments are genres, not stations. The count of turns is odd, so the median is one measured
// ratio, values[20] after sorting.
BENCHMARK(BM_PopulateTree)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(41);

}  // namespace

int main(int argc, char** argv)
{
    // Qt reads the variable when QApplication is constructed, so it must be set before that. A
    // platform the user has chosen is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Takes the benchmark flags it knows out of argv; any argument left over then ends the program
    // with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    QApplication app(argc, argv);
    {
        // The block destroys the widgets while app still exists. The rows outlive it in a static
        // list and are printed afterwards.
        Fixture instance;
        fixture = &instance;
        benchmark::RunSpecifiedBenchmarks();
        fixture = nullptr;
    }
    bench::print_rows();
    benchmark::Shutdown();
    return 0;
}
