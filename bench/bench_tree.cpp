// Building the catalogue view of 10,000 and 100,000 stations from a structure in memory, in turns
// with a floor that builds the same nested items with the same texts and station data, worked
// out beforehand, directly and in the same batches.
#include "bench/bench_support.h"
#include "catalogue/stream_loader.h"
#include "player/tree_view.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <memory>

namespace {

// Files put in the local folder; the floor's local node gets as many children, so both sides show
// the same number of items.
constexpr int kLocalFiles = 20;

// Folders carry an invalid QVariant as data and stations their URL; item_of uses the difference to
// decide whether to set the user role.
struct Node {
    QString text;
    QVariant data;
    std::vector<Node> children;
};

// The items the view shows for structure, as plain data.
std::vector<Node> nodes_of(const StationStructure& structure)
{
    std::vector<Node> nodes;
    // Advances only on keys other than FILES_KEY, so it relies on folders() having the same order
    // as keys() without that entry.
    auto next_folder = structure.folders().begin();
    for (const QString& key : structure.keys()) {
        if (key == StationStructure::FILES_KEY) {
            for (const QString& url : structure.files())
                nodes.push_back(Node{station_tree::station_text(url), url, {}});
        } else {
            nodes.push_back(Node{station_tree::folder_text(key), QVariant(), nodes_of(*next_folder++)});
        }
    }
    return nodes;
}

// Builds the whole subtree before it belongs to a tree and attaches the children in one
// addChildren call, which avoids a view update per item. The caller owns the returned item until
// it adds it to a parent or tree.
QTreeWidgetItem* item_of(const Node& node)
{
    auto* item = new QTreeWidgetItem;
    item->setText(0, node.text);
    if (node.data.isValid())
        item->setData(0, Qt::UserRole, node.data);
    if (!node.children.empty()) {
        QList<QTreeWidgetItem*> children;
        children.reserve(static_cast<int>(node.children.size()));
        for (const Node& child : node.children)
            children.append(item_of(child));
        item->addChildren(children);
    }
    return item;
}

// Holds widgets, so it may exist only while a QApplication does. The tree is a child of window and
// is deleted with it, which is why window is declared first.
struct Fixture {
    QTemporaryDir base;
    QString local_dir;
    QStringList supported_ext{QStringLiteral(".mp3"), QStringLiteral(".wav"), QStringLiteral(".m3u")};
    QWidget window;
    QTreeWidget* tree = new QTreeWidget(&window);
    Node local{station_tree::LOCAL_NODE_TEXT, QVariant(), {}};

    Fixture()
    {
        local_dir = QDir(base.path()).filePath(QStringLiteral("local"));
        QDir().mkpath(local_dir);
        for (int i = 0; i < kLocalFiles; ++i) {
            // Padding to two digits, from 00 to 19, makes the order by name equal to the order by
            // number.
            const QString name = QStringLiteral("Запись %1.mp3").arg(i, 2, 10, QLatin1Char('0'));
            QFile file(QDir(local_dir).filePath(name));
            file.open(QIODevice::WriteOnly);
            local.children.push_back(Node{name, QDir(local_dir).filePath(name), {}});
        }
        window.resize(400, 600);
        tree->resize(400, 600);
        // The window is shown so that both sides fill a visible tree of a real size.
        window.show();
    }
};

// Benchmark functions receive only their state, so main passes the fixture through this pointer.
// It is set only while the benchmarks run.
Fixture* fixture = nullptr;

std::string size_name(int genres)
{
    return genres == 100 ? "10k stations" : "100k stations";
}

// Counts all descendants but not item itself. For 100 genres the floor gives 11,021: each genre
// has 1 item, 10 stations, 9 folders and 90 stations, together 110, and the local node adds 1 +
// 20.
int items_in(QTreeWidgetItem* item)
{
    int n = item->childCount();
    for (int i = 0; i < item->childCount(); ++i)
        n += items_in(item->child(i));
    return n;
}

void BM_PopulateTree(benchmark::State& state)
{
    const int genres = static_cast<int>(state.range(0));
    const StationStructure structure = bench::catalogue(genres);
    // Worked out before the turns begin, so the floor's time holds no text formatting or walking
    // of the structure.
    const std::vector<Node> nodes = nodes_of(structure);
    QTreeWidget* tree = fixture->tree;
    int subject_items = 0;
    int floor_items = 0;
    bench::take_turns(
        state, {{"populate_tree, " + size_name(genres), 1.15}},
        [&] {
            const bench::Sample sample = bench::timed([&] {
                station_tree::populate(tree, structure, fixture->local_dir, fixture->supported_ext);
            });
            // Counted after the sample is complete, so the walk over the items is not timed.
            subject_items = items_in(tree->invisibleRootItem());
            return sample;
        },
        [&] {
            const bench::Sample sample = bench::timed([&] {
                // Inside the timed part, because removing the items left by the previous phase
                // belongs to refilling the view.
                tree->clear();
                tree->addTopLevelItem(item_of(fixture->local));
                QList<QTreeWidgetItem*> top;
                top.reserve(static_cast<int>(nodes.size()));
                for (const Node& node : nodes)
                    top.append(item_of(node));
                tree->addTopLevelItems(top);
            });
            floor_items = items_in(tree->invisibleRootItem());
            return sample;
        });
    // The ratio means something only if both sides build equally many items. The counts compared
    // are those of the last turn.
    if (subject_items != floor_items)
        state.SkipWithError("the view and its floor hold different numbers of items");
    state.counters["items"] = subject_items;
}

// An odd number of iterations makes the median ratio one that was actually measured.
BENCHMARK(BM_PopulateTree)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(41);

}  // namespace

int main(int argc, char** argv)
{
    // Qt picks its platform when QApplication is constructed, so the default must be set before
    // that. A value already given by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    QApplication app(argc, argv);
    {
        // The inner scope destroys the widgets before QApplication goes, as Qt requires.
        Fixture instance;
        fixture = &instance;
        benchmark::RunSpecifiedBenchmarks();
        fixture = nullptr;
    }
    bench::print_rows();
    benchmark::Shutdown();
    return 0;
}
