#include "player/radio_player.h"

#include "services/file_uploader.h"
#include "speech/speech.h"

#include <QKeyEvent>
#include <QTreeWidget>

namespace {

bool is_seek_key(const QKeyEvent* event)
{
    return (event->key() == Qt::Key_Z || event->key() == Qt::Key_X) &&
           event->modifiers().testFlag(Qt::ShiftModifier);
}

}  // namespace

void RadioPlayer::keyPressEvent(QKeyEvent* event)
{
    // Every key ends here: nothing is handed on to QMainWindow.
    event->accept();
    const int key = event->key();

    auto speak_pause_state = [this] {
        const bool paused = player->get_flag(QStringLiteral("pause")).value_or(false);
        speak(paused ? QStringLiteral("Пауза") : QStringLiteral("Воспроизведение"));
    };
    auto speak_volume = [this] {
        speak(QStringLiteral("Громкость ") + QString::number(volume) + QStringLiteral(" процентов"));
    };

    if (key == Qt::Key_MediaPlay || key == Qt::Key_MediaTogglePlayPause) {
        toggle_playback();
        speak_pause_state();
    } else if (key == Qt::Key_MediaNext) {
        next_station();
    } else if (key == Qt::Key_MediaPrevious) {
        prev_station();
    } else if (key == Qt::Key_Z && is_seek_key(event)) {
        seek_backward();
    } else if (key == Qt::Key_X && is_seek_key(event)) {
        seek_forward();
    } else if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        play_click();
        if (QTreeWidgetItem* item = tree_widget->currentItem())
            handle_item_click(item);
    } else if (key == Qt::Key_Backspace) {
        play_click();
        go_back();
    } else if (key == Qt::Key_F5) {
        play_click();
        adjust_volume(-10);
        speak_volume();
    } else if (key == Qt::Key_F6) {
        play_click();
        adjust_volume(10);
        speak_volume();
    } else if (key == Qt::Key_F1) {
        play_click();
        toggle_playback();
        speak_pause_state();
    } else if (key == Qt::Key_F2) {
        play_click();
        toggle_favorites_mode();
        speak(in_favorites_mode ? QStringLiteral("Избранное") : QStringLiteral("Главное меню программы"));
    } else if (key == Qt::Key_F3) {
        play_click();
        if (QTreeWidgetItem* item = tree_widget->currentItem()) {
            const QString name = item->text(0);
            // After a failed save the box has said so; no confirmation follows it.
            if (add_to_favorites())
                speak(name + QStringLiteral(" добавлено в избранное"));
        } else {
            speak(QStringLiteral("Нет выбранной станции"));
        }
    } else if (key == Qt::Key_F4) {
        sound_mixer::play(remove_sound);
        if (QTreeWidgetItem* item = tree_widget->currentItem()) {
            // Taken first: removing rebuilds the favorites view and deletes the item.
            const QString name = item->text(0);
            if (remove_from_favorites())
                speak(name + QStringLiteral(" удалено из избранного"));
        } else {
            speak(QStringLiteral("Нет выбранной станции"));
        }
    } else if (key == Qt::Key_F7) {
        play_click();
        // Said only of a file that reached the server, never after a refusal or a failure.
        if (file_uploader->upload_file())
            speak(QStringLiteral("Файл отправлен"));
    } else if (key == Qt::Key_F8) {
        play_click();
        const bool any_output = !audio_devices.isEmpty();
        switch_audio_device();
        if (any_output)
            speak(QStringLiteral("Аудиоустройство: ") + audio_devices.at(current_device_index).description);
    } else if (key == Qt::Key_F9) {
        play_click();
        toggle_video();
    } else if (key == Qt::Key_F12) {
        play_click();
        play_instruction();
        speak(QStringLiteral("Аудио инструкция"));
    }
}

bool RadioPlayer::eventFilter(QObject* watched, QEvent* event)
{
    // The tree would take Shift+Z and Shift+X for its type-to-find; the search field keeps them.
    if (watched == tree_widget && event->type() == QEvent::KeyPress) {
        auto* key_event = static_cast<QKeyEvent*>(event);
        if (is_seek_key(key_event)) {
            keyPressEvent(key_event);
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}
