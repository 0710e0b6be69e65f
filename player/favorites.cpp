#include "player/radio_player.h"

void RadioPlayer::populate_favorites() {}
void RadioPlayer::toggle_favorites_mode() {}
void RadioPlayer::add_to_favorites() {}
void RadioPlayer::remove_from_favorites() {}
void RadioPlayer::save_favorites() {}
Favorites RadioPlayer::load_favorites() { return {}; }
QByteArray RadioPlayer::get_key() { return {}; }
