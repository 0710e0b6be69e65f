#include "player/radio_player.h"

#include "common/diagnostics.h"
#include "common/http_client.h"
#include "common/percent.h"
#include "speech/speech.h"

#include <QMessageBox>
#include <QRegularExpression>
#include <QTextCodec>

#include <algorithm>

namespace {

const int PLAYLIST_TIMEOUT_SECONDS = 10;

// The charset parameter of a Content-Type value, empty when none is given.
QByteArray declared_charset(const QByteArray& content_type)
{
    for (const QByteArray& part : content_type.split(';')) {
        const QByteArray param = part.trimmed();
        if (param.toLower().startsWith("charset=")) {
            QByteArray value = param.mid(8).trimmed();
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
                value = value.mid(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

QString decode_body(const HttpResult& reply)
{
    const QByteArray charset = declared_charset(reply.content_type);
    if (!charset.isEmpty()) {
        if (QTextCodec* codec = QTextCodec::codecForName(charset))
            return codec->toUnicode(reply.body);
    }
    return QString::fromUtf8(reply.body);
}

// Every line break counts: LF, CR, CR LF and the other Unicode line and paragraph separators.
QStringList split_lines(const QString& text)
{
    static const QRegularExpression breaks(
        QStringLiteral("\\r\\n|[\\n\\r\\x0B\\x0C\\x1C\\x1D\\x1E\\x{0085}\\x{2028}\\x{2029}]"));
    return text.split(breaks);
}

std::optional<QString> first_entry(const QString& body)
{
    for (const QString& line : split_lines(body)) {
        const QString trimmed = line.trimmed();
        // The "#" test is on the untrimmed line: "  #x" is an entry.
        if (!trimmed.isEmpty() && !line.startsWith(QLatin1Char('#')))
            return percent_decode(trimmed);
    }
    return std::nullopt;
}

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

void RadioPlayer::play_station(const QString& url)
{
    QString error;
    const HttpResult reply = HttpClient().get(url, {PLAYLIST_TIMEOUT_SECONDS, 0, kPlaylistMaxBody, {}});
    if (!reply.ok) {
        error = reply.error;
    } else if (const std::optional<QString> entry = first_entry(decode_body(reply))) {
        // Loaded here rather than through start_stream, whose failure would go unreported.
        current_stream = *entry;
        if (load_stream(*player, *current_stream, &error))
            return;
    } else {
        error = QStringLiteral("Файл .m3u не содержит ссылок на потоки.");
    }
    QMessageBox::critical(this, QStringLiteral("Ошибка"), QStringLiteral("Не удалось загрузить поток: ") + error);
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
    if (!player->command({QStringLiteral("seek"), QString::number(seek_seconds), QStringLiteral("relative")},
                         &error)) {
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
