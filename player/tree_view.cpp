#include "player/radio_player.h"

void RadioPlayer::populate_tree(const StationStructure&) {}
void RadioPlayer::fill_local_node(QTreeWidgetItem*) {}
void RadioPlayer::on_current_item_changed(QTreeWidgetItem*, QTreeWidgetItem*) {}
