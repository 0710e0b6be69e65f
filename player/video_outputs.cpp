#include "player/radio_player.h"

QList<AudioDevice> RadioPlayer::get_audio_devices()
{
    QList<AudioDevice> devices;
    const auto entries = player->get_map_list(QStringLiteral("audio-device-list"));
    if (!entries)
        return devices;
    for (const QVariantMap& entry : *entries) {
        const QString name = entry.value(QStringLiteral("name")).toString();
        const QString description = entry.contains(QStringLiteral("description"))
                                        ? entry.value(QStringLiteral("description")).toString()
                                        : name;
        devices.append({name, description});
    }
    return devices;
}

void RadioPlayer::hide_video_window() {}
void RadioPlayer::show_video_window() {}
void RadioPlayer::toggle_video() {}
void RadioPlayer::switch_audio_device() {}
