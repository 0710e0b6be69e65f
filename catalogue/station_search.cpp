#include "catalogue/station_search.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <memory>
#include <vector>

namespace {

constexpr int kSearchPauseMs = 400;

// The items that the folder walk hid keep that state while they are out of the tree and take it
// back with them; a restored view shows every item. Their expanded state stays behind.
void show_all(QTreeWidget* tree)
{
    std::vector<QTreeWidgetItem*> pending{tree->invisibleRootItem()};
    while (!pending.empty()) {
        QTreeWidgetItem* item = pending.back();
        pending.pop_back();
        const int child_count = item->childCount();
        for (int i = 0; i < child_count; ++i) {
            QTreeWidgetItem* child = item->child(i);
            if (child->isHidden())
                child->setHidden(false);
            if (child->childCount() > 0)
                pending.push_back(child);
        }
    }
}

}  // namespace

StationSearchWidget::StationSearchWidget(QTreeWidget* tree_widget, SpeakCallback speak_callback, QWidget* parent)
    : QWidget(parent), tree(tree_widget), speak(std::move(speak_callback)), original_items(std::nullopt), _last_text()
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);

    search_edit = new QLineEdit(this);
    search_edit->setPlaceholderText(QStringLiteral("Поиск станции..."));
    clear_button = new QPushButton(QStringLiteral("Очистить"), this);
    layout->addWidget(search_edit);
    layout->addWidget(clear_button);

    search_timer = new QTimer(this);
    search_timer->setSingleShot(true);

    connect(search_timer, &QTimer::timeout, this, &StationSearchWidget::_run_search);
    connect(search_edit, &QLineEdit::textChanged, this, &StationSearchWidget::_on_text_changed);
    // returnPressed leaves the key event unaccepted, so the window's own Enter command still runs.
    connect(search_edit, &QLineEdit::returnPressed, this, &StationSearchWidget::_on_enter_pressed);
    connect(clear_button, &QPushButton::clicked, this, &StationSearchWidget::clear_search);
}

StationSearchWidget::~StationSearchWidget()
{
    // The snapshot's items are ours until a clear hands them back to the tree.
    if (original_items)
        qDeleteAll(*original_items);
}

void StationSearchWidget::_on_text_changed(const QString& text)
{
    _last_text = text;
    search_timer->start(kSearchPauseMs);
}

void StationSearchWidget::_run_search()
{
    const QString query = _last_text.trimmed().toLower();
    if (query.isEmpty())
        clear_search();
    else
        apply_filter(query);
}

void StationSearchWidget::apply_filter(const QString& text)
{
    // Walk what the tree shows now: a later query narrows the results of the one before. On the
    // first query those are the items that the snapshot takes out of the tree.
    QList<QTreeWidgetItem*> shown;
    const bool first_query = !original_items;
    _save_original_tree();
    if (first_query) {
        shown = *original_items;
    } else {
        const int count = tree->topLevelItemCount();
        shown.reserve(count);
        for (int i = 0; i < count; ++i)
            shown.append(tree->topLevelItem(i));
    }

    QList<QTreeWidgetItem*> results;
    for (QTreeWidgetItem* item : qAsConst(shown))
        _collect_matches(item, text, results);

    tree->clear();
    tree->addTopLevelItems(results);
}

void StationSearchWidget::_collect_matches(QTreeWidgetItem* item, const QString& text, QList<QTreeWidgetItem*>& results)
{
    const int child_count = item->childCount();
    if (child_count == 0) {
        if (item->text(0).toLower().contains(text)) {
            auto copy = std::make_unique<QTreeWidgetItem>();
            copy->setText(0, item->text(0));
            const QVariant data = item->data(0, Qt::UserRole);
            if (data.isValid())
                copy->setData(0, Qt::UserRole, data);
            results.append(copy.release());
        }
        return;
    }
    for (int i = 0; i < child_count; ++i)
        _collect_matches(item->child(i), text, results);
}

void StationSearchWidget::_save_original_tree()
{
    if (original_items)
        return;
    // The snapshot keeps the view's own items, taken out of the tree in one batch, rather than
    // copies of them: copying and then deleting every item cost the first query the tree twice.
    // The view's items hold nothing but their texts and station data, which a copy took over.
    original_items = tree->invisibleRootItem()->takeChildren();
}

void StationSearchWidget::_on_enter_pressed()
{
    const int count = tree->topLevelItemCount();
    if (speak)
        speak(QStringLiteral("Найдено станций: ") + QString::number(count));
    if (count > 0) {
        tree->setFocus();
        tree->setCurrentItem(tree->topLevelItem(0));
    }
}

void StationSearchWidget::clear_search()
{
    if (!original_items)
        return;

    tree->clear();
    tree->addTopLevelItems(*original_items);
    original_items.reset();
    show_all(tree);

    {
        const QSignalBlocker blocker(search_edit);
        search_edit->clear();
    }

    if (speak)
        speak(QStringLiteral("Поиск очищен"));
}
