#include "player/radio_player.h"

#include <QKeyEvent>

void RadioPlayer::keyPressEvent(QKeyEvent*) {}
bool RadioPlayer::eventFilter(QObject* watched, QEvent* event) { return QMainWindow::eventFilter(watched, event); }
