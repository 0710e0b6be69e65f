#include "recorder/rec.h"

#include "common/diagnostics.h"
#include "common/http_client.h"
#include "common/stream_url.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "recorder/mp3_frames.h"
#include "recorder/rec_testing.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

constexpr std::chrono::seconds PROBE_TIMEOUT(5);
// ffmpeg keeps a quarter megabyte of its output in memory and loses it when ended by force: at
// 128 kbit/s sixteen seconds of every part. Asked to end, it writes everything out at once.
constexpr std::chrono::seconds ENCODER_GRACE(3);
constexpr int PLAYLIST_TIMEOUT_SECONDS = 5;
// The whole playlist fetch, which holds the window: as long as the window's own fetch may take.
constexpr int PLAYLIST_TOTAL_TIMEOUT_SECONDS = 10;
// A server's backlog shorter than this is left in the part: less than a frame's worth of error.
constexpr double MIN_INPOINT_SECONDS = 0.05;
// A backlog is a burst of seconds (icecast sends 64 KiB, 16 s at 32 kbit/s; an HLS segment lasts
// up to 10 s). A part far ahead of its time was read faster than it plays (a file, a recording
// served whole): it is no live stream, and nothing of it is cut.
constexpr double MAX_INPOINT_SECONDS = 20.0;
// An HLS reader is given the newest segment at once, then each segment as it is published: what
// a part holds of the first one lies behind the live edge at its key. It is measured once the
// part has stopped growing for a moment, within a bound as long as a segment may take.
constexpr std::chrono::seconds HLS_SEGMENT_WAIT(10);
constexpr std::chrono::milliseconds HLS_SEGMENT_SETTLED(300);
// The newest segment may have been published in the moment between the key and the reader's
// first look at the list, and then it is no backlog. So much of it is kept: less than half a
// second, so that after a pause too short for a new segment no stretch is heard twice for longer.
constexpr double HLS_EDGE_MARGIN_SECONDS = 0.45;
// The joined file may differ from the sum of its parts by a frame at each join, not by seconds.
constexpr double JOIN_TOLERANCE_SECONDS = 1.0;
constexpr double JOIN_TOLERANCE_PER_PART_SECONDS = 0.05;
// A part of this size or less holds no audio worth keeping.
constexpr qint64 EMPTY_PART_BYTES = 5120;

// Guards the handler alone; the recorder's own state has a separate mutex.
std::mutex g_notify_mutex;
std::function<void(const QString&)> g_notify_handler;

QString join_path(const QString& folder, const QString& name)
{
    return folder + QChar::fromLatin1(platform::path_separator()) + name;
}

std::filesystem::path fs_path(const QString& path)
{
    // Goes through UTF-8 explicitly, so that Cyrillic names do not depend on the narrow code page
    // of a Windows system.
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
    // A folder that is already there is no error, so this can run before each recording.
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
    // The plain name is tried first and the numbers start at 2: if "a.mp3" and "a_2.mp3" are
    // taken, the result is "a_3.mp3".
    QString path = join_path(folder, base + QStringLiteral(".mp3"));
    for (int n = 2; taken(path); ++n)
        path = join_path(folder, base + QLatin1Char('_') + QString::number(n) + QStringLiteral(".mp3"));
    return path;
}

bool exists_on_disk(const QString& path)
{
    std::error_code code;
    // The link itself is examined, so one whose target is gone still counts as taken. A lookup
    // that fails counts as absent; otherwise an unreadable folder would keep the loop in
    // unique_mp3_path running for ever.
    return std::filesystem::symlink_status(fs_path(path), code).type() != std::filesystem::file_type::not_found
           && !code;
}

// The last line of ffmpeg's error output, as the system words the failure: "Error writing trailer
// of x.mp3: No space left on device" gives "No space left on device".
QString ffmpeg_reason(const std::string& error_output)
{
    const QStringList lines =
        QString::fromUtf8(QByteArray::fromStdString(error_output)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (int i = lines.size() - 1; i >= 0; --i) {
        const QString line = lines.at(i).trimmed();
        // A part that starts at an in-point is read from the frame before it, which overlaps the
        // part before; the muxer drops that frame and says so. That is the cut, not a failure.
        if (line.isEmpty() || line.contains(QLatin1String("non monotonically increasing dts")))
            continue;
        const int colon = line.lastIndexOf(QLatin1String(": "));
        return colon >= 0 && colon + 2 < line.size() ? line.mid(colon + 2) : line;
    }
    return QString();
}

}  // namespace

thread_local std::shared_ptr<std::atomic<bool>> StreamRecorder::only_box_left_;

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
    // The parent of the program folder: for "/opt/w/app" recordings go to "/opt/w/records" and
    // parts to "/opt/w/temp/stream_record_parts". This counts on a folder name without a trailing
    // separator, since path() would otherwise strip just that separator.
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
    for (Worker& worker : workers) {
        if (!worker.start) {
            worker.thread.join();
            continue;
        }
        // A start that was cut short ends at once; one whose error box is open no longer touches
        // the recorder, and the end of the process does not wait for that box.
        while (!worker.done->load() && !worker.box->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (worker.done->load())
            worker.thread.join();
        else
            worker.thread.detach();
    }
}

template <typename Body>
void StreamRecorder::launch(Body body, bool start)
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
    auto box = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([body, done, box] {
                                  only_box_left_ = box;
                                  body();
                                  only_box_left_.reset();
                                  done->store(true);
                              }),
                              done, box, start});
}

// The caller must hold the mutex. Each worker path has to end here, or work_ stays claimed and a
// waiting save never wakes.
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
        // Copied under the lock and called outside it, so a handler may replace itself without
        // deadlock.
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

bool StreamRecorder::start_recording(const QString& url, const QString& name)
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The parts of a paused recording are its only copy: a new start would drop them from the
        // list, and the next clean-up would delete them unsaved. A resume or a save comes first.
        if (process || paused || busy_locked()) {
            lock.unlock();
            notify(QStringLiteral("Запись уже идёт"));
            return false;
        }
        work_ = Work::start;
        next_part_asked_ = steady::now();
    }
    const QString resolved = _resolve_url(url);
    launch([this, resolved, name] { _async_start(resolved, name); }, true);
    return true;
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
    if (!ok && !cut_short) {
        // From here on the recorder is not touched: the end of the process need not wait.
        if (only_box_left_)
            only_box_left_->store(true);
        notify(QStringLiteral("Ошибка старта: ") + failure);
    }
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
        spans_[current_part_path] = PartSpan{
            next_part_asked_ == steady::time_point() ? steady::now() : next_part_asked_, std::nullopt, std::nullopt};
        next_part_asked_ = steady::time_point();
        program = ffmpeg_path;
        arguments = encoder_arguments(user_agent, stream_url, reencode, current_part_path);
    }
    platform::ChildOptions options;
    options.hide_window = true;
    // Asked to end, the encoder writes out what it holds (Windows: "q" on this pipe).
    options.input_pipe = true;
    std::string error;
    std::shared_ptr<platform::ChildProcess> child =
        platform::ChildProcess::start(program.toStdString(), to_std(arguments), options, &error);
    if (!child) {
        *failure = QString::fromStdString(error);
        return false;
    }
    bool live_list = false;
    QString part;
    {
        std::lock_guard<std::mutex> lock(mutex);
        process = child;
        part = current_part_path;
        live_list = stream_url.toLower().contains(QLatin1String(".m3u8"));
    }
    if (live_list) {
        // The first segment comes at once; the part is measured when it has stopped growing.
        const auto limit = steady::now() + HLS_SEGMENT_WAIT;
        qint64 size = 0;
        auto changed = steady::now();
        while (child->running() && steady::now() < limit) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (abandoned_)
                    break;
            }
            const qint64 now_size = QFileInfo(part).size();
            if (now_size != size) {
                size = now_size;
                changed = steady::now();
            } else if (size > 0 && steady::now() - changed >= HLS_SEGMENT_SETTLED) {
                break;
            }
            child->wait_for(std::chrono::milliseconds(20));
        }
        const std::optional<double> behind = size > 0 ? audio_seconds(part) : std::nullopt;
        std::lock_guard<std::mutex> lock(mutex);
        auto span = spans_.find(part);
        if (behind && span != spans_.end())
            span->second.behind_edge = behind;
    }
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
        next_part_asked_ = steady::now();
        launch([this] { _async_resume(); });
    }
}

void StreamRecorder::_async_pause()
{
    // The stream is not held back during a pause: the encoder ends, the part is closed, and what
    // is broadcast until the resume is not recorded.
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
    QString part;
    {
        std::lock_guard<std::mutex> lock(mutex);
        child = process;
        part = current_part_path;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // An encoder that ended by itself (the stream ended, a file was read to its end) gives no
        // span: what it holds is not the time it ran.
        auto span = spans_.find(part);
        if (child && child->running() && span != spans_.end() && !span->second.ended)
            span->second.ended = steady::now();
    }
    if (child)
        child->terminate(ENCODER_GRACE);
    std::lock_guard<std::mutex> lock(mutex);
    process.reset();
}

void StreamRecorder::stop_recording()
{
    std::lock_guard<std::mutex> lock(mutex);
    // A save already running or already waiting covers this request, so a double press does not
    // save twice.
    if (work_ == Work::save || save_waiting_)
        return;
    // A start, pause or resume still under way is not interrupted. The worker launched below waits
    // for it: a stop pressed during the format probe takes effect once _async_start has finished.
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

    // How much of each part to skip: what it holds beyond the span from its key to the request
    // that ended it came from before that key (a server's burst to a new listener, the segments
    // behind a live edge).
    std::vector<double> inpoints;
    double expected_seconds = 0;
    bool measured = true;
    for (const QString& part : counted) {
        std::optional<PartSpan> span;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto found = spans_.find(part);
            if (found != spans_.end())
                span = found->second;
        }
        const std::optional<double> held = audio_seconds(part);
        double inpoint = 0;
        if (held && span && span->ended) {
            const double ran = std::chrono::duration<double>(*span->ended - span->asked).count();
            const double ahead = span->behind_edge ? *span->behind_edge - HLS_EDGE_MARGIN_SECONDS : *held - ran;
            if (ahead >= MIN_INPOINT_SECONDS && ahead <= MAX_INPOINT_SECONDS && ahead < *held)
                inpoint = ahead;
        }
        inpoints.push_back(inpoint);
        if (held)
            expected_seconds += *held - inpoint;
        else
            measured = false;
    }

    QString failure;
    // A second save within the same second must not meet the first one's file.
    const QString final_path =
        unique_mp3_path(records, final_base_name(name, QDateTime::currentDateTime()), exists_on_disk);
    const QString list_path = join_path(temp, QStringLiteral("concat_list.txt"));
    bool ok = false;
    {
        // Written to its end: a full disk shows at the flush or the close, not at the write.
        QFile list(list_path);
        const QByteArray text = join_list(counted, inpoints);
        if (list.open(QIODevice::WriteOnly | QIODevice::Truncate) && list.write(text) == text.size() && list.flush()) {
            list.close();
            ok = list.error() == QFileDevice::NoError;
        }
        if (!ok)
            failure = list.errorString() + QStringLiteral(": '") + list_path + QLatin1Char('\'');
    }
    bool joined = false;
    if (ok) {
        platform::ChildOptions options;
        options.hide_window = true;
        // Standard output stays empty; the error output says why a join failed.
        options.capture_error = true;
        std::string error;
        auto join = platform::ChildProcess::start(program.toStdString(), to_std(join_arguments(list_path, final_path)),
                                                  options, &error);
        if (!join) {
            ok = false;
            failure = QString::fromStdString(error);
        } else {
            joined = true;
            const int status = join->wait();
            const QString reason = ffmpeg_reason(join->output());
            if (status != 0) {
                ok = false;
                failure = !reason.isEmpty() ? reason
                          : status < 0      ? QStringLiteral("ffmpeg завершился аварийно")
                                       : QStringLiteral("ffmpeg завершился с кодом %1").arg(status);
            } else if (!reason.isEmpty()) {
                // ffmpeg ends with 0 even when the trailer could not be written.
                ok = false;
                failure = reason;
            }
        }
    }
    if (ok) {
        // The file must hold what the parts hold; a join cut short (a full disk) is no save.
        const std::optional<double> saved = audio_seconds(final_path);
        const double tolerance = JOIN_TOLERANCE_SECONDS + JOIN_TOLERANCE_PER_PART_SECONDS * counted.size();
        if (!saved || (measured && std::abs(*saved - expected_seconds) > tolerance)) {
            ok = false;
            failure = QStringLiteral("объединённый файл неполон: %1 с из %2 с")
                          .arg(saved ? *saved : 0.0, 0, 'f', 1)
                          .arg(expected_seconds, 0, 'f', 1);
        }
    }

    if (ok) {
        notify(QStringLiteral("Файл сохранен:\n") + QFileInfo(final_path).fileName());
        _cleanup();
    } else {
        // What a failed join left is no recording; the parts are its only copy. They stay listed
        // and the recording stays paused, so that the next stop tries the join again.
        if (joined) {
            std::error_code code;
            std::filesystem::remove(fs_path(final_path), code);
        }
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
    // Everything in the folder goes; the folder itself stays (or is made), so that it is never
    // missing while the clean-up runs. The first entry that cannot be deleted ends it.
    std::error_code code;
    const std::filesystem::path folder = fs_path(temp);
    if (std::filesystem::is_directory(folder, code)) {
        std::vector<std::filesystem::path> entries;
        for (std::filesystem::directory_iterator it(folder, code), end; !code && it != end; it.increment(code))
            entries.push_back(it->path());
        for (const std::filesystem::path& entry : entries) {
            if (code)
                break;
            std::filesystem::remove_all(entry, code);
        }
    } else if (!code) {
        std::filesystem::remove_all(folder, code);
    }
    if (!code)
        std::filesystem::create_directories(folder, code);
    std::lock_guard<std::mutex> lock(mutex);
    recording_parts = QStringList();
    spans_.clear();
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
    HttpOptions options;
    options.timeout_seconds = PLAYLIST_TIMEOUT_SECONDS;
    // The window waits for this fetch: a server that drips its playlist must not hold it.
    options.total_timeout_seconds = PLAYLIST_TOTAL_TIMEOUT_SECONDS;
    options.max_body = kPlaylistMaxBody;
    options.headers = {{"User-Agent", agent.toUtf8()}};
    const HttpResult reply = HttpClient().get(trimmed, options);
    if (!reply.ok)
        return trimmed;
    const std::optional<QString> entry = playlist_entry(reply.body);
    // Whatever a server writes is data: only a network stream is handed to the encoder.
    return entry && is_network_stream_url(*entry) ? *entry : trimmed;
}

// True means the stream is already MP3 and can be copied; false means it is re-encoded. Each
// doubtful outcome gives false: a missing ffprobe, one that does not start, or one still running
// after five seconds.
bool StreamRecorder::detect_format(const QString& url)
{
    const QString lower = url.toLower();
    // These address fragments settle the question without a probe. Case is ignored and the place
    // does not matter, so "/Mono/live" is re-encoded.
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
    // Only the standard output names the format: the error lines name the URL, which may hold
    // "mp3" whatever the stream is.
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

std::optional<double> StreamRecorder::audio_seconds(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() <= 0)
        return std::nullopt;
    // Mapped, not read: a recording of hours is hundreds of megabytes.
    const qint64 size = file.size();
    const uchar* data = file.map(0, size);
    if (!data)
        return std::nullopt;
    const std::optional<double> seconds = mp3_seconds(data, static_cast<size_t>(size));
    file.unmap(const_cast<uchar*>(data));
    return seconds;
}
