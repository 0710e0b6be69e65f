#include "player/tree_view.h"

#include "catalogue/local_manager.h"
#include "common/percent.h"
#include "player/radio_player.h"
#include "speech/speech.h"

#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QVector>

#include <algorithm>
#include <utility>
#include <vector>

namespace station_tree {

const QString LOCAL_NODE_TEXT = QStringLiteral("Локальные файлы");

namespace {

// QString's operator< compares UTF-16 code units, which puts U+E000..U+FFFF after the supplementary
// planes; names are ordered by code point instead.
bool code_point_less(const QString& a, const QString& b)
{
    const int n = std::min(a.size(), b.size());
    for (int i = 0; i < n; ++i) {
        ushort x = a.at(i).unicode();
        ushort y = b.at(i).unicode();
        if (x == y)
            continue;
        auto rank = [](ushort u) -> ushort {
            if (u >= 0xE000)
                return static_cast<ushort>(u - 0x800);
            if (u >= 0xD800)
                return static_cast<ushort>(u + 0x2000);
            return u;
        };
        return rank(x) < rank(y);
    }
    return a.size() < b.size();
}

// percent_decode leaves text without "%" and without surrogates as it is; station and folder
// names nearly always are such text, and the view is built for thousands of them.
bool needs_decoding(const QChar* begin, const QChar* end)
{
    for (const QChar* c = begin; c != end; ++c) {
        if (*c == QLatin1Char('%') || c->isSurrogate())
            return true;
    }
    return false;
}

QString decoded(const QString& text)
{
    return needs_decoding(text.constBegin(), text.constEnd()) ? percent_decode(text) : text;
}

// The file name of a path: what follows its last slash or backslash, without the extension when
// some character other than "." stands before the extension's dot.
QString name_without_extension(const QString& path, int from)
{
    const QChar* const data = path.constData();
    int start = from;
    for (int i = path.size() - 1; i >= from; --i) {
        if (data[i] == QLatin1Char('/') || data[i] == QLatin1Char('\\')) {
            start = i + 1;
            break;
        }
    }
    int end = path.size();
    for (int i = end - 1; i > start; --i) {
        if (data[i] == QLatin1Char('.')) {
            for (int j = start; j < i; ++j) {
                if (data[j] != QLatin1Char('.')) {
                    end = i;
                    break;
                }
            }
            break;
        }
    }
    return path.mid(start, end - start);
}

}  // namespace

QString station_text(const QString& url)
{
    // A separator is never part of an escape or of a UTF-8 sequence, so decoding what follows the
    // last one written gives the end of the decoded URL; an escaped separator in it still counts.
    const QChar* const data = url.constData();
    int tail = 0;
    for (int i = url.size() - 1; i >= 0; --i) {
        if (data[i] == QLatin1Char('/') || data[i] == QLatin1Char('\\')) {
            tail = i + 1;
            break;
        }
    }
    if (!needs_decoding(data + tail, data + url.size()))
        return name_without_extension(url, tail);
    return name_without_extension(percent_decode(url.mid(tail)), 0);
}

QString folder_text(const QString& key)
{
    if (key == StationStructure::FILES_FOLDER_KEY)
        return StationStructure::FILES_KEY;
    return decoded(key);
}

void add_items(QTreeWidgetItem* parent, const StationStructure& structure)
{
    // Items are built detached and handed over in one batch: a tree that owns the parent then
    // announces one insertion instead of one per item.
    QList<QTreeWidgetItem*> children;
    children.reserve(structure.files().size() + static_cast<int>(structure.folders().size()));
    auto next_folder = structure.folders().begin();
    for (const QString& key : structure.keys()) {
        if (key == StationStructure::FILES_KEY) {
            for (const QString& url : structure.files()) {
                auto* station = new QTreeWidgetItem();
                station->setText(0, station_text(url));
                station->setData(0, Qt::UserRole, url);
                children.append(station);
            }
            continue;
        }
        auto* folder = new QTreeWidgetItem();
        folder->setText(0, folder_text(key));
        add_items(folder, *next_folder++);
        children.append(folder);
    }
    parent->addChildren(children);
}

void fill_local_node(QTreeWidgetItem* parent_item, const QString& local_dir, const QStringList& supported_ext)
{
    if (!QFileInfo::exists(local_dir))
        return;
    // Whatever cannot be listed as a folder (a file of that name, no read access) lists nothing.
    const QStringList names = QDir(local_dir).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);

    std::vector<std::pair<QString, QString>> entries;  // lower-cased name, name as listed
    entries.reserve(static_cast<size_t>(names.size()));
    for (const QString& name : names)
        entries.emplace_back(name.toLower(), name);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return code_point_less(a.first, b.first); });

    QList<QTreeWidgetItem*> children;
    for (const auto& [lower, name] : entries) {
        // C++17 cannot capture a structured binding (clang refuses it); an init-capture can.
        const bool accepted = std::any_of(supported_ext.begin(), supported_ext.end(),
                                          [&lower = lower](const QString& ext) { return lower.endsWith(ext); });
        if (!accepted)
            continue;
        auto* entry = new QTreeWidgetItem();
        entry->setText(0, name);
        entry->setData(0, Qt::UserRole, QDir::toNativeSeparators(QDir::cleanPath(local_dir + QLatin1Char('/') + name)));
        children.append(entry);
    }
    parent_item->addChildren(children);
}

void populate(QTreeWidget* tree, const StationStructure& structure, const QString& local_dir,
              const QStringList& supported_ext)
{
    tree->clear();
    auto* local_node = new QTreeWidgetItem();
    local_node->setText(0, LOCAL_NODE_TEXT);
    fill_local_node(local_node, local_dir, supported_ext);
    tree->addTopLevelItem(local_node);
    add_items(tree->invisibleRootItem(), structure);
}

}  // namespace station_tree

namespace {

const QString SPOKEN_ITEM_WATCH = QStringLiteral("wavelark-spoken-item-watch");

// Row numbers from the top level down to item; empty when item is not in tree.
QVector<int> row_path(const QTreeWidget* tree, const QTreeWidgetItem* item)
{
    QVector<int> path;
    for (; item; item = item->parent()) {
        const int row = item->parent() ? item->parent()->indexOfChild(const_cast<QTreeWidgetItem*>(item))
                                       : tree->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(item));
        if (row < 0)
            return {};
        path.prepend(row);
    }
    return path;
}

QVector<int> row_path(QModelIndex index)
{
    QVector<int> path;
    for (; index.isValid(); index = index.parent())
        path.prepend(index.row());
    return path;
}

// Forgets last_spoken_item as soon as the tree is about to delete or give up that item, whoever
// rebuilds the tree, so that a later item at the same address is never taken for it.
void watch_spoken_item(RadioPlayer* window)
{
    QTreeWidget* tree = window->tree_widget;
    if (tree->findChild<QObject*>(SPOKEN_ITEM_WATCH, Qt::FindDirectChildrenOnly))
        return;
    auto* watch = new QObject(tree);
    watch->setObjectName(SPOKEN_ITEM_WATCH);

    // The tree's model also resets while the window itself is being destroyed; by then the object
    // is no RadioPlayer any more, which qobject_cast tells safely.
    QObject* const owner = window;
    auto live_window = [owner]() { return qobject_cast<RadioPlayer*>(owner); };

    QObject::connect(tree->model(), &QAbstractItemModel::modelAboutToBeReset, watch, [live_window]() {
        if (RadioPlayer* self = live_window())
            self->last_spoken_item = nullptr;
    });
    QObject::connect(tree->model(), &QAbstractItemModel::rowsAboutToBeRemoved, watch,
                     [live_window](const QModelIndex& parent, int first, int last) {
                         RadioPlayer* self = live_window();
                         if (!self || !self->last_spoken_item)
                             return;
                         const QVector<int> item = row_path(self->tree_widget, self->last_spoken_item);
                         const QVector<int> removed_under = row_path(parent);
                         const int depth = removed_under.size();
                         if (item.size() > depth && item.mid(0, depth) == removed_under && item[depth] >= first
                             && item[depth] <= last)
                             self->last_spoken_item = nullptr;
                     });
}

}  // namespace

void RadioPlayer::populate_tree(const StationStructure& structure)
{
    watch_spoken_item(this);
    station_tree::populate(tree_widget, structure, local_manager->local_dir, local_manager->supported_ext);
}

void RadioPlayer::fill_local_node(QTreeWidgetItem* parent_item)
{
    station_tree::fill_local_node(parent_item, local_manager->local_dir, local_manager->supported_ext);
}

void RadioPlayer::on_current_item_changed(QTreeWidgetItem* current, QTreeWidgetItem*)
{
    if (!current || current == last_spoken_item)
        return;
    int index = 0;
    int total = 0;
    if (QTreeWidgetItem* parent = current->parent()) {
        total = parent->childCount();
        index = parent->indexOfChild(current) + 1;
    } else {
        total = tree_widget->topLevelItemCount();
        index = tree_widget->indexOfTopLevelItem(current) + 1;
    }
    watch_spoken_item(this);
    last_spoken_item = current;
    speak(current->text(0) + QStringLiteral(", ") + QString::number(index) + QStringLiteral(" из ")
          + QString::number(total));
}
