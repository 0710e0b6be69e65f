#include "player/radio_player.h"

#include "common/diagnostics.h"
#include "common/http_client.h"
#include "common/percent.h"
#include "common/stream_url.h"
#include "player/remote_playlist.h"
#include "speech/speech.h"

#include <QMessageBox>

#include <algorithm>

namespace {

const int PLAYLIST_TIMEOUT_SECONDS = 10;
// The fetch holds the GUI thread, so a server that trickles cannot keep it longer than this.
const int PLAYLIST_TOTAL_TIMEOUT_SECONDS = 10;

// libmpv drops what it plays and opens stream at once; pause is left as it is.
bool load_stream(MpvPlayer& player, const QString& stream, QString* error)
{
    return player.command({QStringLiteral("loadfile"), stream, QStringLiteral("replace")}, error);
}

}  // namespace

void RadioPlayer::start_stream()
{
    if (current_stream && !current_stream->isEmpty())
        load_stream(*player, *current_stream, nullptr);
}

bool RadioPlayer::play_station(const QString& url)
{
    QString error;
    // The crawl made catalogue URLs from decoded names, so a "#" or "?" in them belongs to a name.
    const QString request_url = url.startsWith(server_url) ? escape_name_delimiters(url) : url;
    const HttpResult reply = HttpClient().get(
        request_url, {PLAYLIST_TIMEOUT_SECONDS, PLAYLIST_TOTAL_TIMEOUT_SECONDS, kPlaylistMaxBody, {}, {}});
    const std::optional<QString> entry =
        reply.ok ? first_entry(decode_playlist_body(reply.body, reply.content_type)) : std::nullopt;
    if (!reply.ok) {
        error = reply.error;
    } else if (entry && !is_network_stream_url(*entry)) {
        // What a server sends is never a local file or a libmpv input of its own.
        error = QStringLiteral("Адрес ") + *entry + QStringLiteral(" не является сетевым потоком.");
    } else if (entry) {
        // Loaded here rather than through start_stream, whose failure would go unreported.
        current_stream = *entry;
        if (load_stream(*player, *current_stream, &error))
            return true;
    } else {
        error = QStringLiteral("Файл .m3u не содержит ссылок на потоки.");
    }
    QMessageBox::critical(this, QStringLiteral("Ошибка"), QStringLiteral("Не удалось загрузить поток: ") + error);
    return false;
}

void RadioPlayer::toggle_playback()
{
    const bool paused = player->get_flag(QStringLiteral("pause")).value_or(false);
    player->set_property(QStringLiteral("pause"), paused ? QStringLiteral("no") : QStringLiteral("yes"));
}

void RadioPlayer::adjust_volume(int delta)
{
    volume = std::max(std::min(volume + delta, 200), 0);
    // Written at a bound too, so that libmpv always holds the window's value.
    player->set_property(QStringLiteral("volume"), QString::number(volume));
}

void RadioPlayer::seek_forward()
{
    play_click();
    QString error;
    if (!player->command({QStringLiteral("seek"), QString::number(seek_seconds), QStringLiteral("relative")}, &error)) {
        diag(QStringLiteral("seek_forward error: ") + error);
        return;
    }
    speak(QStringLiteral("Перемотка вперед на ") + QString::number(seek_seconds) + QStringLiteral(" секунд"));
}

void RadioPlayer::seek_backward()
{
    play_click();
    QString error;
    if (!player->command({QStringLiteral("seek"), QString::number(-seek_seconds), QStringLiteral("relative")},
                         &error)) {
        diag(QStringLiteral("seek_backward error: ") + error);
        return;
    }
    speak(QStringLiteral("Перемотка назад на ") + QString::number(seek_seconds) + QStringLiteral(" секунд"));
}
