#include "recorder/rec.h"

#include "common/diagnostics.h"
#include "common/http_client.h"
#include "common/percent.h"
#include "common/stream_url.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "recorder/rec_testing.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextCodec>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

constexpr std::chrono::seconds PROBE_TIMEOUT(5);
// ffmpeg keeps a quarter megabyte of its output in memory and loses it when ended by force: at
// 128 kbit/s sixteen seconds of every part. Asked to end, it writes everything out at once.
constexpr std::chrono::seconds ENCODER_GRACE(3);
constexpr int PLAYLIST_TIMEOUT_SECONDS = 5;
// A part of this size or less holds no audio worth keeping.
constexpr qint64 EMPTY_PART_BYTES = 5120;

std::mutex g_notify_mutex;
std::function<void(const QString&)> g_notify_handler;

QString join_path(const QString& folder, const QString& name)
{
    return folder + QChar::fromLatin1(platform::path_separator()) + name;
}

std::filesystem::path fs_path(const QString& path)
{
    return std::filesystem::u8path(path.toStdString());
}

// The failure's text as the system words it, with the path it concerns.
QString os_failure(const std::error_code& code, const QString& path)
{
    return QString::fromStdString(code.message()) + QStringLiteral(": '") + path + QLatin1Char('\'');
}

bool make_folder(const QString& path, QString* failure)
{
    std::error_code code;
    std::filesystem::create_directories(fs_path(path), code);
    if (code) {
        *failure = os_failure(code, path);
        return false;
    }
    return true;
}

std::vector<std::string> to_std(const QStringList& list)
{
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(list.size()));
    for (const QString& item : list)
        out.push_back(item.toStdString());
    return out;
}

// The first name of base + suffix + ".mp3", suffix "", "_2", "_3"..., that taken() refuses.
template <typename Taken>
QString unique_mp3_path(const QString& folder, const QString& base, Taken taken)
{
    QString path = join_path(folder, base + QStringLiteral(".mp3"));
    for (int n = 2; taken(path); ++n)
        path = join_path(folder, base + QLatin1Char('_') + QString::number(n) + QStringLiteral(".mp3"));
    return path;
}

bool exists_on_disk(const QString& path)
{
    std::error_code code;
    return std::filesystem::symlink_status(fs_path(path), code).type() != std::filesystem::file_type::not_found
           && !code;
}

// Bytes that are no valid UTF-8 are dropped; the rest is decoded. A byte-order mark in front is
// read as one: kept, it would stand before the first entry's scheme.
QString decode_dropping_invalid(const QByteArray& bytes)
{
    QTextCodec* codec = QTextCodec::codecForName("UTF-8");
    QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
    QString text = codec->toUnicode(bytes.constData(), bytes.size(), &state);
    text.remove(QChar(QChar::Null));
    return text;
}

// Line breaks as Unicode knows them: LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, LS and PS.
QStringList split_lines(const QString& text)
{
    static const QRegularExpression breaks(
        QStringLiteral("\r\n|[\n\r\x0B\x0C\x1C\x1D\x1E\u0085\u2028\u2029]"));
    return text.split(breaks);
}

bool allowed_name_character(char32_t c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_'
           || c == U'-' || (c >= 0x0430 && c <= 0x044F) || (c >= 0x0410 && c <= 0x042F) || c == 0x0451
           || c == 0x0401;
}

bool is_scheme_character(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
           || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('+') || c == QLatin1Char('-')
           || c == QLatin1Char('.');
}

// The path of a URL: after scheme and host, before "?" or "#", without the ";" parameters of its
// last segment. A drive letter reads as a scheme, so "C:\x\y.mp3" gives "\x\y.mp3".
QString url_path(QString url)
{
    const int colon = url.indexOf(QLatin1Char(':'));
    if (colon > 0 && url.at(0).isLetter() && url.at(0).unicode() < 0x80) {
        bool scheme = true;
        for (int i = 0; i < colon && scheme; ++i)
            scheme = is_scheme_character(url.at(i));
        if (scheme)
            url = url.mid(colon + 1);
    }
    if (url.startsWith(QLatin1String("//"))) {
        int end = url.size();
        for (QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
            const int at = url.indexOf(stop, 2);
            if (at >= 0 && at < end)
                end = at;
        }
        url = url.mid(end);
    }
    const int hash = url.indexOf(QLatin1Char('#'));
    if (hash >= 0)
        url.truncate(hash);
    const int question = url.indexOf(QLatin1Char('?'));
    if (question >= 0)
        url.truncate(question);
    const int last_slash = url.lastIndexOf(QLatin1Char('/'));
    const int semicolon = url.indexOf(QLatin1Char(';'), last_slash < 0 ? 0 : last_slash);
    if (semicolon >= 0)
        url.truncate(semicolon);
    return url;
}

}  // namespace

void set_notify_handler_for_tests(std::function<void(const QString&)> handler)
{
    std::lock_guard<std::mutex> lock(g_notify_mutex);
    g_notify_handler = std::move(handler);
}

StreamRecorder::StreamRecorder()
{
    process.reset();
    recording_parts.clear();
    current_part_path.clear();
    stream_url.clear();
    station_name.clear();
    paused = false;
    reencode = true;
    user_agent = QString::fromLatin1(USER_AGENT);
    base_dir = QString::fromStdString(platform::program_folder());
    root_dir = QFileInfo(base_dir).path();
    records_dir = join_path(root_dir, QStringLiteral("records"));
    temp_dir = join_path(join_path(root_dir, QStringLiteral("temp")), QStringLiteral("stream_record_parts"));
    ffmpeg_path = join_path(base_dir, QString::fromStdString(platform::executable_file_name("ffmpeg")));
    ffprobe_path = join_path(base_dir, QString::fromStdString(platform::executable_file_name("ffprobe")));
}

StreamRecorder::~StreamRecorder()
{
    std::shared_ptr<platform::ChildProcess> probe;
    {
        std::lock_guard<std::mutex> lock(mutex);
        abandoned_ = true;
        probe = probe_;
    }
    if (probe)
        probe->kill();
    std::vector<Worker> workers;
    {
        std::lock_guard<std::mutex> lock(workers_mutex_);
        workers.swap(workers_);
    }
    for (Worker& worker : workers)
        worker.thread.join();
}

template <typename Body>
void StreamRecorder::launch(Body body)
{
    std::lock_guard<std::mutex> lock(workers_mutex_);
    // Threads that have ended are joined here, so the list stays short over a long run.
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([body, done] {
                                  body();
                                  done->store(true);
                              }),
                              done});
}

void StreamRecorder::finish_work_locked()
{
    work_ = Work::none;
    work_done_.notify_all();
}

bool StreamRecorder::has_process() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return process != nullptr;
}

bool StreamRecorder::is_paused() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return paused;
}

bool StreamRecorder::work_under_way() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return busy_locked();
}

void StreamRecorder::notify(const QString& message)
{
    std::function<void(const QString&)> handler;
    {
        std::lock_guard<std::mutex> lock(g_notify_mutex);
        handler = g_notify_handler;
    }
    if (handler) {
        handler(message);
        return;
    }
    std::string error;
    if (!platform::show_message_box(message.toStdString(), &error))
        diag(QStringLiteral("Не удалось показать сообщение: ") + QString::fromStdString(error));
}

void StreamRecorder::start_recording(const QString& url, const QString& name)
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (process || busy_locked()) {
            lock.unlock();
            notify(QStringLiteral("Запись уже идёт"));
            return;
        }
        work_ = Work::start;
    }
    const QString resolved = _resolve_url(url);
    launch([this, resolved, name] { _async_start(resolved, name); });
}

void StreamRecorder::_async_start(const QString& url, const QString& station_name_argument)
{
    QString records;
    QString temp;
    {
        std::lock_guard<std::mutex> lock(mutex);
        records = records_dir;
        temp = temp_dir;
    }
    QString failure;
    bool ok = make_folder(records, &failure) && make_folder(temp, &failure);
    bool cut_short = false;
    if (ok) {
        const QString name = station_name_argument.isEmpty() ? extract_station_name(url) : station_name_argument;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stream_url = url;
            station_name = name;
        }
        const bool copy = detect_format(url);
        {
            std::lock_guard<std::mutex> lock(mutex);
            reencode = !copy;
            recording_parts = QStringList();
            cut_short = abandoned_;
        }
        ok = !cut_short && _start_new_part(&failure);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (ok)
            paused = false;
        cut_short = cut_short || abandoned_;
        finish_work_locked();
    }
    if (!ok && !cut_short)
        notify(QStringLiteral("Ошибка старта: ") + failure);
}

bool StreamRecorder::_start_new_part(QString* failure)
{
    QString program;
    QStringList arguments;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const QString base =
            QStringLiteral("part_") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
        // Parts started within one second would share a name, and the encoder must never meet an
        // existing file: the second gets "_2", the third "_3".
        current_part_path = unique_mp3_path(temp_dir, base, [this](const QString& path) {
            return recording_parts.contains(path) || exists_on_disk(path);
        });
        recording_parts.append(current_part_path);
        program = ffmpeg_path;
        arguments = encoder_arguments(user_agent, stream_url, reencode, current_part_path);
    }
    platform::ChildOptions options;
    options.hide_window = true;
    std::string error;
    std::shared_ptr<platform::ChildProcess> child =
        platform::ChildProcess::start(program.toStdString(), to_std(arguments), options, &error);
    if (!child) {
        *failure = QString::fromStdString(error);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    process = std::move(child);
    return true;
}

void StreamRecorder::toggle_pause()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (busy_locked())
        return;
    if (process) {
        work_ = Work::pause;
        launch([this] { _async_pause(); });
    } else if (paused) {
        work_ = Work::resume;
        launch([this] { _async_resume(); });
    }
}

void StreamRecorder::_async_pause()
{
    _stop_process();
    {
        std::lock_guard<std::mutex> lock(mutex);
        paused = true;
        finish_work_locked();
    }
    notify(QStringLiteral("Запись приостановлена"));
}

void StreamRecorder::_async_resume()
{
    QString failure;
    const bool ok = _start_new_part(&failure);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (ok)
            paused = false;
        finish_work_locked();
    }
    // A resume whose encoder cannot start stays paused without a word; the next toggle tries again.
    if (ok)
        notify(QStringLiteral("Запись продолжена"));
}

void StreamRecorder::_stop_process()
{
    std::shared_ptr<platform::ChildProcess> child;
    {
        std::lock_guard<std::mutex> lock(mutex);
        child = process;
    }
    if (child)
        child->terminate(ENCODER_GRACE);
    std::lock_guard<std::mutex> lock(mutex);
    process.reset();
}

void StreamRecorder::stop_recording()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (work_ == Work::save || save_waiting_)
        return;
    if (work_ != Work::none)
        save_waiting_ = true;
    else
        work_ = Work::save;
    launch([this] { _async_stop_and_save(); });
}

void StreamRecorder::_async_stop_and_save()
{
    QStringList parts;
    QString name;
    QString records;
    QString temp;
    QString program;
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (save_waiting_) {
            work_done_.wait(lock, [this] { return work_ == Work::none; });
            save_waiting_ = false;
            work_ = Work::save;
        }
    }
    _stop_process();
    {
        std::unique_lock<std::mutex> lock(mutex);
        parts = recording_parts;
        name = station_name;
        records = records_dir;
        temp = temp_dir;
        program = ffmpeg_path;
        if (parts.isEmpty()) {
            finish_work_locked();
            lock.unlock();
            notify(QStringLiteral("Нечего сохранять"));
            return;
        }
    }

    QStringList counted;
    for (const QString& part : parts) {
        const QFileInfo info(part);
        if (info.isFile() && info.size() > EMPTY_PART_BYTES)
            counted.append(part);
    }
    if (counted.isEmpty()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            finish_work_locked();
        }
        notify(QStringLiteral("Запись пустая. Возможно, поток защищен или недоступен."));
        return;
    }

    QString failure;
    const QString base = name + QLatin1Char('_')
                         + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    // A second save within the same second must not meet the first one's file.
    const QString final_path = unique_mp3_path(records, base, exists_on_disk);
    const QString list_path = join_path(temp, QStringLiteral("concat_list.txt"));
    bool ok = false;
    {
        QFile list(list_path);
        const QByteArray text = join_list(counted);
        if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate) || list.write(text) != text.size()) {
            failure = list.errorString() + QStringLiteral(": '") + list_path + QLatin1Char('\'');
        } else {
            list.close();
            ok = true;
        }
    }
    if (ok) {
        platform::ChildOptions options;
        options.hide_window = true;
        std::string error;
        auto join = platform::ChildProcess::start(program.toStdString(),
                                                  to_std(join_arguments(list_path, final_path)), options, &error);
        if (!join) {
            ok = false;
            failure = QString::fromStdString(error);
        } else {
            const int status = join->wait();
            if (status != 0) {
                ok = false;
                failure = status < 0 ? QStringLiteral("ffmpeg завершился аварийно")
                                     : QStringLiteral("ffmpeg завершился с кодом %1").arg(status);
            }
        }
    }

    if (ok) {
        notify(QStringLiteral("Файл сохранен:\n") + QFileInfo(final_path).fileName());
        _cleanup();
    } else {
        // The parts are the only copy of the recording: they stay listed and the recording stays
        // paused, so that the next stop tries the join again.
        {
            std::lock_guard<std::mutex> lock(mutex);
            paused = true;
        }
        notify(QStringLiteral("Ошибка сохранения: ") + failure);
    }
    std::lock_guard<std::mutex> lock(mutex);
    finish_work_locked();
}

void StreamRecorder::_cleanup()
{
    QString temp;
    {
        std::lock_guard<std::mutex> lock(mutex);
        temp = temp_dir;
    }
    std::error_code code;
    const std::filesystem::path folder = fs_path(temp);
    if (std::filesystem::exists(folder, code))
        std::filesystem::remove_all(folder, code);
    if (!code)
        std::filesystem::create_directories(folder, code);
    std::lock_guard<std::mutex> lock(mutex);
    recording_parts = QStringList();
    paused = false;
}

QString StreamRecorder::_resolve_url(const QString& url) const
{
    if (url.isEmpty())
        return url;
    const QString trimmed = url.trimmed();
    if (!trimmed.toLower().endsWith(QLatin1String(".m3u")))
        return trimmed;
    QString agent;
    {
        std::lock_guard<std::mutex> lock(mutex);
        agent = user_agent;
    }
    const HttpResult reply = HttpClient().get(
        trimmed, HttpOptions{PLAYLIST_TIMEOUT_SECONDS, 0, kPlaylistMaxBody, {{"User-Agent", agent.toUtf8()}}, QString()});
    if (!reply.ok)
        return trimmed;
    const std::optional<QString> entry = playlist_entry(reply.body);
    // Whatever a server writes is data: only a network stream is handed to the encoder.
    return entry && is_network_stream_url(*entry) ? *entry : trimmed;
}

std::optional<QString> StreamRecorder::playlist_entry(const QByteArray& body)
{
    for (const QString& raw : split_lines(decode_dropping_invalid(body))) {
        const QString line = raw.trimmed();
        if (!line.isEmpty() && !line.startsWith(QLatin1Char('#')))
            return line;
    }
    return std::nullopt;
}

QString StreamRecorder::extract_station_name(const QString& url)
{
    QString path = url_path(url);
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);

    QString segment = path;
    if (segment.size() >= 2 && segment.at(1) == QLatin1Char(':') && segment.at(0).unicode() < 0x80
        && segment.at(0).isLetter())
        segment.remove(0, 2);
    const int separator = std::max(segment.lastIndexOf(QLatin1Char('/')), segment.lastIndexOf(QLatin1Char('\\')));
    segment = segment.mid(separator + 1);

    const int dot = segment.lastIndexOf(QLatin1Char('.'));
    if (dot > 0) {
        bool other_before = false;
        for (int i = 0; i < dot && !other_before; ++i)
            other_before = segment.at(i) != QLatin1Char('.');
        if (other_before)
            segment.truncate(dot);
    }

    QString name;
    for (char32_t c : percent_decode(segment).toUcs4())
        name += allowed_name_character(c) ? QString::fromUcs4(&c, 1) : QStringLiteral("_");
    return name.isEmpty() ? QStringLiteral("station") : name;
}

bool StreamRecorder::detect_format(const QString& url)
{
    const QString lower = url.toLower();
    for (const char* marker : {".m3u8", ".smil", "variant", "tracks-", "mono"}) {
        if (lower.contains(QLatin1String(marker)))
            return false;
    }
    QString program;
    QString agent;
    {
        std::lock_guard<std::mutex> lock(mutex);
        program = ffprobe_path;
        agent = user_agent;
    }
    if (!exists_on_disk(program))
        return false;

    platform::ChildOptions options;
    options.capture_output = true;
    std::string error;
    std::shared_ptr<platform::ChildProcess> probe =
        platform::ChildProcess::start(program.toStdString(), to_std(probe_arguments(agent, url)), options, &error);
    if (!probe)
        return false;
    bool cut_short = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        probe_ = probe;
        cut_short = abandoned_;
    }
    // The destructor ends a probe that it finds; one started just after it looked is ended here.
    if (cut_short)
        probe->kill();
    const bool ended = probe->wait_for(PROBE_TIMEOUT);
    if (!ended)
        probe->kill();
    {
        std::lock_guard<std::mutex> lock(mutex);
        probe_.reset();
    }
    if (!ended)
        return false;
    return QString::fromUtf8(QByteArray::fromStdString(probe->output())).toLower().contains(QLatin1String("mp3"));
}

QStringList StreamRecorder::encoder_arguments(const QString& agent, const QString& url, bool encode,
                                              const QString& part_path)
{
    QStringList arguments{QStringLiteral("-hide_banner"),
                          QStringLiteral("-loglevel"), QStringLiteral("error"),
                          QStringLiteral("-user_agent"), agent,
                          QStringLiteral("-reconnect"), QStringLiteral("1"),
                          QStringLiteral("-reconnect_streamed"), QStringLiteral("1"),
                          QStringLiteral("-reconnect_delay_max"), QStringLiteral("5"),
                          QStringLiteral("-i"), url,
                          QStringLiteral("-vn")};
    if (encode)
        arguments << QStringLiteral("-acodec") << QStringLiteral("libmp3lame") << QStringLiteral("-b:a")
                  << QStringLiteral("192k");
    else
        arguments << QStringLiteral("-c:a") << QStringLiteral("copy");
    arguments << QStringLiteral("-metadata") << QStringLiteral("copyright=Wavelark") << QStringLiteral("-f")
              << QStringLiteral("mp3") << part_path;
    return arguments;
}

QStringList StreamRecorder::probe_arguments(const QString& agent, const QString& url)
{
    return {QStringLiteral("-v"), QStringLiteral("error"),
            QStringLiteral("-user_agent"), agent,
            QStringLiteral("-show_entries"), QStringLiteral("format=format_name"),
            QStringLiteral("-of"), QStringLiteral("default=noprint_wrappers=1:nokey=1"),
            url};
}

QStringList StreamRecorder::join_arguments(const QString& list_path, const QString& final_path)
{
    return {QStringLiteral("-f"), QStringLiteral("concat"), QStringLiteral("-safe"), QStringLiteral("0"),
            QStringLiteral("-i"), list_path, QStringLiteral("-c"), QStringLiteral("copy"), final_path};
}

QByteArray StreamRecorder::join_list(const QStringList& parts)
{
    QByteArray text;
    for (QString path : parts) {
        // The concat script reads "/" on every system; where "\" separates folders it becomes "/".
        if (platform::path_separator() == '\\')
            path.replace(QLatin1Char('\\'), QLatin1Char('/'));
        path.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
        text += "file '" + path.toUtf8() + "'\r\n";
    }
    return text;
}
