/*
 * Plays instruction.wav from the program folder, letting the mixer's state decide whether a call
 * pauses, resumes or starts it.
 */
#include "player/radio_player.h"

#include "platform/paths.h"

#include <QFileInfo>
#include <QMessageBox>

void RadioPlayer::play_instruction()
{
    const QString path = QString::fromStdString(platform::program_folder()) + QLatin1Char(platform::path_separator())
                         + QStringLiteral("instruction.wav");
    QString error;
    bool ok = true;
    if (!QFileInfo::exists(path)) {
        error = QStringLiteral("File not found: ") + path;
        ok = false;
    } else if (sound_mixer::music_busy()) {
        // Busy is tested before position: a playing file is past 0 too and would otherwise be
        // resumed instead of paused.
        sound_mixer::pause_music();
    } else if (sound_mixer::music_position_ms() > 0) {
        sound_mixer::resume_music();
    } else {
        // Not started yet, or played to its end: from the beginning.
        ok = sound_mixer::load_music(path, &error) && sound_mixer::play_music(&error);
    }
    // Pausing and resuming leave ok true, so only a missing file or a failed load or start warns.
    if (!ok)
        QMessageBox::warning(this, QStringLiteral("Ошибка"),
                             QStringLiteral("Не удалось воспроизвести файл инструкции: ") + error);
}
