#include "player/radio_player.h"

void RadioPlayer::handle_item_click(QTreeWidgetItem*) {}
void RadioPlayer::go_back() {}
void RadioPlayer::next_station() {}
void RadioPlayer::prev_station() {}
