#include "catalogue/station_search.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <memory>

namespace {

constexpr int kSearchPauseMs = 400;

}  // namespace

StationSearchWidget::StationSearchWidget(QTreeWidget* tree_widget, SpeakCallback speak_callback,
                                         QWidget* parent)
    : QWidget(parent),
      tree(tree_widget),
      speak(std::move(speak_callback)),
      original_items(std::nullopt),
      _last_text()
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
    // The snapshot copies are ours until a clear hands them back to the tree.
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
    _save_original_tree();

    // Walk what the tree shows now: a later query narrows the results of the one before.
    QList<QTreeWidgetItem*> results;
    const int count = tree->topLevelItemCount();
    for (int i = 0; i < count; ++i)
        _collect_matches(tree->topLevelItem(i), text, results);

    tree->clear();
    tree->addTopLevelItems(results);
}

void StationSearchWidget::_collect_matches(QTreeWidgetItem* item, const QString& text,
                                           QList<QTreeWidgetItem*>& results)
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
    QList<QTreeWidgetItem*> copies;
    const int count = tree->topLevelItemCount();
    copies.reserve(count);
    for (int i = 0; i < count; ++i)
        copies.append(_clone_item(tree->topLevelItem(i)));
    original_items = std::move(copies);
}

QTreeWidgetItem* StationSearchWidget::_clone_item(QTreeWidgetItem* item)
{
    auto copy = std::make_unique<QTreeWidgetItem>();
    copy->setText(0, item->text(0));
    const QVariant data = item->data(0, Qt::UserRole);
    if (data.isValid())
        copy->setData(0, Qt::UserRole, data);
    const int child_count = item->childCount();
    for (int i = 0; i < child_count; ++i)
        copy->addChild(_clone_item(item->child(i)));
    return copy.release();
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

    {
        const QSignalBlocker blocker(search_edit);
        search_edit->clear();
    }

    if (speak)
        speak(QStringLiteral("Поиск очищен"));
}
