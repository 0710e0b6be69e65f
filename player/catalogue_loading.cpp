#include "player/radio_player.h"

void RadioPlayer::load_streams() {}
void RadioPlayer::on_load_finished_safe(const StationStructure&) {}
void RadioPlayer::refresh_user_stream() {}
