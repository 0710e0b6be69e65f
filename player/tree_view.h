#pragma once

#include "catalogue/station_structure.h"

#include <QString>
#include <QStringList>

class QTreeWidget;
class QTreeWidgetItem;

// The catalogue view's building blocks, apart from the window so that they can be measured alone.
namespace station_tree {

// "Локальные файлы", the first top-level item of every catalogue view.
extern const QString LOCAL_NODE_TEXT;

// A station's shown name: the decoded URL's last path segment without its extension.
QString station_text(const QString& url);
// A folder's shown name: the decoded key ("files/" shows as "files").
QString folder_text(const QString& key);

// Appends the catalogue items of structure under parent, depth first, in the structure's order.
void add_items(QTreeWidgetItem* parent, const StationStructure& structure);

// Appends the accepted entries of local_dir under parent_item, ordered by their lower-cased names.
void fill_local_node(QTreeWidgetItem* parent_item, const QString& local_dir, const QStringList& supported_ext);

// Replaces the tree's content by the catalogue view: the local node first, then the catalogue.
void populate(QTreeWidget* tree, const StationStructure& structure, const QString& local_dir,
              const QStringList& supported_ext);

}  // namespace station_tree
