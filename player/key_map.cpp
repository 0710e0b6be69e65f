#include "player/radio_player.h"

#include "player/key_bindings.h"
#include "services/file_uploader.h"
#include "speech/speech.h"

#include <QKeyEvent>
#include <QTreeWidget>

void RadioPlayer::keyPressEvent(QKeyEvent* event)
{
    // Every key ends here: nothing is handed on to QMainWindow.
    event->accept();
    const std::optional<Command> command = key_map_command(event->key(), event->modifiers());
    if (!command)
        return;

    auto speak_pause_state = [this] {
        const bool paused = player->get_flag(QStringLiteral("pause")).value_or(false);
        speak(paused ? QStringLiteral("Пауза") : QStringLiteral("Воспроизведение"));
    };
    auto speak_volume = [this] {
        speak(QStringLiteral("Громкость ") + QString::number(volume) + QStringLiteral(" процентов"));
    };

    switch (*command) {
    case Command::media_play_pause:
        toggle_playback();
        speak_pause_state();
        break;
    case Command::next_station: next_station(); break;
    case Command::prev_station: prev_station(); break;
    case Command::seek_backward: seek_backward(); break;
    case Command::seek_forward: seek_forward(); break;
    case Command::activate_item:
        play_click();
        if (QTreeWidgetItem* item = tree_widget->currentItem())
            handle_item_click(item);
        break;
    case Command::go_back:
        play_click();
        go_back();
        break;
    case Command::volume_down:
        play_click();
        adjust_volume(-10);
        speak_volume();
        break;
    case Command::volume_up:
        play_click();
        adjust_volume(10);
        speak_volume();
        break;
    case Command::play_pause:
        play_click();
        toggle_playback();
        speak_pause_state();
        break;
    case Command::toggle_favorites:
        play_click();
        toggle_favorites_mode();
        speak(in_favorites_mode ? QStringLiteral("Избранное") : QStringLiteral("Главное меню программы"));
        break;
    case Command::add_favorite:
        play_click();
        if (QTreeWidgetItem* item = tree_widget->currentItem()) {
            const QString name = item->text(0);
            // After a failed save the box has said so; no confirmation follows it.
            if (add_to_favorites())
                speak(name + QStringLiteral(" добавлено в избранное"));
        } else {
            speak(QStringLiteral("Нет выбранной станции"));
        }
        break;
    case Command::remove_favorite:
        sound_mixer::play(remove_sound);
        if (QTreeWidgetItem* item = tree_widget->currentItem()) {
            // Taken first: removing rebuilds the favorites view and deletes the item.
            const QString name = item->text(0);
            if (remove_from_favorites())
                speak(name + QStringLiteral(" удалено из избранного"));
        } else {
            speak(QStringLiteral("Нет выбранной станции"));
        }
        break;
    case Command::upload_playlist:
        play_click();
        // Said only of a file that reached the server, never after a refusal or a failure.
        if (file_uploader->upload_file())
            speak(QStringLiteral("Файл отправлен"));
        break;
    case Command::switch_audio_device: {
        play_click();
        const bool any_output = !audio_devices.isEmpty();
        switch_audio_device();
        if (any_output)
            speak(QStringLiteral("Аудиоустройство: ") + audio_devices.at(current_device_index).description);
        break;
    }
    case Command::toggle_video:
        play_click();
        toggle_video();
        break;
    case Command::play_instruction:
        play_click();
        play_instruction();
        speak(QStringLiteral("Аудио инструкция"));
        break;
    case Command::start_recording:
    case Command::toggle_pause_recording:
    case Command::stop_recording:
    case Command::exit_program:
    case Command::hide_to_tray:
        // Shortcuts and menu accelerators: Qt runs them before a key press gets here.
        break;
    }
}

bool RadioPlayer::eventFilter(QObject* watched, QEvent* event)
{
    // The tree would take a letter of the key map (Shift+Z, Shift+X) for its type-to-find; the
    // search field keeps them for typing.
    if (watched == tree_widget && event->type() == QEvent::KeyPress) {
        auto* key_event = static_cast<QKeyEvent*>(event);
        const QString text = key_event->text();
        if (text.size() == 1 && text.at(0).isLetterOrNumber()
            && key_map_command(key_event->key(), key_event->modifiers())) {
            keyPressEvent(key_event);
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}
