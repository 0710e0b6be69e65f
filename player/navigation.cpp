#include "player/radio_player.h"

#include "catalogue/local_manager.h"
#include "speech/speech.h"

#include <QFileInfo>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <functional>

namespace {

// Qt gives a top-level item no parent, though the tree's invisible root holds it; mapping one to
// the other lets the callers treat both cases alike.
QTreeWidgetItem* container_of(QTreeWidget* tree, QTreeWidgetItem* item)
{
    return item->parent() ? item->parent() : tree->invisibleRootItem();
}

// The nearest shown station (an item without children) beside item, stepping by step (+1 or -1).
QTreeWidgetItem* neighbour_station(QTreeWidget* tree, QTreeWidgetItem* item, int step)
{
    QTreeWidgetItem* container = container_of(tree, item);
    // There is no wrap-around: from index 2 of 5, step 1 tries 3 and 4 and stops at 5, step -1
    // tries 1 and 0 and stops at -1.
    for (int i = container->indexOfChild(item) + step; i >= 0 && i < container->childCount(); i += step) {
        QTreeWidgetItem* candidate = container->child(i);
        if (candidate->childCount() == 0 && !candidate->isHidden())
            return candidate;
    }
    return nullptr;
}

}  // namespace

void RadioPlayer::handle_item_click(QTreeWidgetItem* item)
{
    if (!item)
        return;

    const std::function<int(const QTreeWidgetItem*)> count_files = [&](const QTreeWidgetItem* node) {
        int n = 0;
        for (int i = 0; i < node->childCount(); ++i) {
            const QTreeWidgetItem* child = node->child(i);
            n += child->childCount() > 0 ? count_files(child) : 1;
        }
        return n;
    };

    if (item->childCount() > 0) {
        QTreeWidgetItem* container = container_of(tree_widget, item);
        for (int i = 0; i < container->childCount(); ++i) {
            QTreeWidgetItem* sibling = container->child(i);
            sibling->setHidden(sibling != item);
        }
        item->setExpanded(true);
        for (int i = 0; i < item->childCount(); ++i)
            item->child(i)->setHidden(false);
        const int n = count_files(item);
        speak(QStringLiteral("Вошли в ") + item->text(0) + QStringLiteral(", файлов: ") + QString::number(n));
        tree_widget->setCurrentItem(item->child(0));
        return;
    }

    const QString data = item->data(0, Qt::UserRole).toString();
    if (data.isEmpty())
        return;  // the local node of an empty local media folder

    current_stream = data;
    start_stream();
    const QString playing = QStringLiteral("Играет ") + item->text(0);

    if (QFileInfo(data).isFile()) {
        const std::optional<QString> target = local_manager->resolve_local_file(data);
        if (target && !target->isEmpty()) {
            current_stream = *target;
            start_stream();
            speak(playing);
            return;
        }
    }
    // Favorites hold the stream itself, so only catalogue playlists are fetched here; a playlist
    // that could not be fetched or played is told by its box alone, never as playing.
    if (!in_favorites_mode && data.endsWith(QLatin1String(".m3u"))) {
        if (play_station(data))
            speak(playing);
        return;
    }
    speak(playing);
}

void RadioPlayer::go_back()
{
    QTreeWidgetItem* item = tree_widget->currentItem();
    if (!item)
        return;

    QTreeWidgetItem* folder = item->parent();
    if (!folder) {
        // Already at the top: the hidden siblings come back and the selection stays where it is.
        QTreeWidgetItem* root = tree_widget->invisibleRootItem();
        for (int i = 0; i < root->childCount(); ++i)
            root->child(i)->setHidden(false);
        speak(QStringLiteral("Главное меню"));
        return;
    }

    folder->setExpanded(false);
    QTreeWidgetItem* container = container_of(tree_widget, folder);
    for (int i = 0; i < container->childCount(); ++i)
        container->child(i)->setHidden(false);
    tree_widget->setCurrentItem(folder);
    if (folder->parent())
        speak(QStringLiteral("Назад в ") + folder->text(0));
    else
        speak(QStringLiteral("Главное меню программы"));
}

void RadioPlayer::next_station()
{
    QTreeWidgetItem* item = tree_widget->currentItem();
    QTreeWidgetItem* next = item ? neighbour_station(tree_widget, item, 1) : nullptr;
    if (!next)
        return;
    // The selection has to move here, because handle_item_click leaves it alone for a station and
    // the next step starts from it.
    tree_widget->setCurrentItem(next);
    handle_item_click(next);
}

void RadioPlayer::prev_station()
{
    QTreeWidgetItem* item = tree_widget->currentItem();
    QTreeWidgetItem* previous = item ? neighbour_station(tree_widget, item, -1) : nullptr;
    if (!previous)
        return;
    tree_widget->setCurrentItem(previous);
    handle_item_click(previous);
}
