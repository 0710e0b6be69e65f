#include "player/radio_player.h"

void RadioPlayer::start_stream() {}
void RadioPlayer::play_station(const QString&) {}
void RadioPlayer::toggle_playback() {}
void RadioPlayer::adjust_volume(int) {}
void RadioPlayer::seek_forward() {}
void RadioPlayer::seek_backward() {}
