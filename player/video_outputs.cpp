/*
 * Switches the picture on and off and moves the sound between audio devices by setting mpv options
 * and properties on the shared player. toggle_video decides by video_visible, which the hide and
 * show methods update once their options are set, and the outcome is spoken to the user.
 */
#include "player/radio_player.h"

#include "speech/speech.h"

QList<AudioDevice> RadioPlayer::get_audio_devices()
{
    QList<AudioDevice> devices;
    const auto entries = player->get_map_list(QStringLiteral("audio-device-list"));
    if (!entries)
        return devices;
    for (const QVariantMap& entry : *entries) {
        const QString name = entry.value(QStringLiteral("name")).toString();
        // An entry without a description is announced by its name, so the spoken text is not left
        // blank.
        const QString description = entry.contains(QStringLiteral("description"))
                                        ? entry.value(QStringLiteral("description")).toString()
                                        : name;
        devices.append({name, description});
    }
    return devices;
}

void RadioPlayer::hide_video_window()
{
    // The video track is dropped before its output goes away; show_video_window works the other
    // way round and selects the track last, once an output exists.
    player->set_option(QStringLiteral("vid"), QStringLiteral("no"));
    player->set_option(QStringLiteral("vo"), QStringLiteral("null"));
    player->set_option(QStringLiteral("force-window"), QStringLiteral("no"));
    video_visible = false;
}

void RadioPlayer::show_video_window()
{
    player->set_option(QStringLiteral("vo"), QStringLiteral("gpu"));
    player->set_option(QStringLiteral("force-window"), QStringLiteral("yes"));
    player->set_option(QStringLiteral("vid"), QStringLiteral("auto"));
    // The stream only gains its picture when it is opened again.
    if (current_stream && !current_stream->isEmpty())
        player->command({QStringLiteral("loadfile"), *current_stream, QStringLiteral("replace")});
    video_visible = true;
}

void RadioPlayer::toggle_video()
{
    play_click();
    if (video_visible) {
        hide_video_window();
        speak(QStringLiteral("Видео отключено"));
    } else {
        show_video_window();
        speak(QStringLiteral("Видео включено"));
    }
}

void RadioPlayer::switch_audio_device()
{
    if (audio_devices.isEmpty()) {
        speak(QStringLiteral("Нет доступных аудиоустройств"));
        return;
    }
    // Steps round the list: with three devices index 2 gives (2 + 1) % 3 = 0. The check for an
    // empty list above also keeps the remainder from dividing by zero.
    current_device_index = (current_device_index + 1) % audio_devices.size();
    const AudioDevice& device = audio_devices.at(current_device_index);
    player->set_property(QStringLiteral("audio-device"), device.name);
    speak(QStringLiteral("Переключено на устройство ") + device.description);
}
