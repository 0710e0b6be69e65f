/*
 * Typing restarts a single-shot timer, and its timeout filters the tree: the first query moves the
 * tree's items into a snapshot, each query then shows flat copies of matching leaves, and clearing
 * puts the snapshot back.
 */
#pragma once

#include "speech/speech.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

class QLineEdit;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

// The search bar above the station tree: filters the shared tree in place.
class StationSearchWidget : public QWidget {
    Q_OBJECT
public:
    explicit StationSearchWidget(QTreeWidget* tree_widget, SpeakCallback speak_callback = {},
                                 QWidget* parent = nullptr);
    ~StationSearchWidget() override;

    QTreeWidget* const tree;
    const SpeakCallback speak;
    // Holds a value only while a filter is active; the widget then owns these items.
    std::optional<QList<QTreeWidgetItem*>> original_items;
    QString _last_text;
    QLineEdit* search_edit;
    QPushButton* clear_button;
    QTimer* search_timer;

    void apply_filter(const QString& text);
    void clear_search();

private:
    void _on_text_changed(const QString& text);
    void _run_search();
    void _on_enter_pressed();
    void _collect_matches(QTreeWidgetItem* item, const QString& text, QList<QTreeWidgetItem*>& results);
    void _save_original_tree();
};
