#include "player/radio_player.h"

void RadioPlayer::play_instruction() {}
