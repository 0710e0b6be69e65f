#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform {
class ChildProcess;
}

// Records the stream that plays into MP3 parts through ffmpeg, pauses and resumes by ending and
// starting the encoder, and joins the parts into one file in "records". Slow work runs on threads
// of its own, one per request; every result is told through its own message box, never through a
// caller. One lock guards every attribute and the mark of work under way.
class StreamRecorder {
public:
    StreamRecorder();
    // Waits for pause, resume and stop threads, their boxes included. A start still under way is
    // cut short: its probe is ended and it starts no encoder; a start's error box that is open is
    // not waited for.
    ~StreamRecorder();
    StreamRecorder(const StreamRecorder&) = delete;
    StreamRecorder& operator=(const StreamRecorder&) = delete;

    // True when the start was taken (its thread launched); false after the refusal box.
    bool start_recording(const QString& stream_url, const QString& station_name = QString());
    void toggle_pause();
    void stop_recording();

    // The recorder's message box: caption "Wavelark", information icon, one OK button, no owner.
    // Blocks the calling thread until it is closed.
    static void notify(const QString& message);

    // Read under the lock.
    bool has_process() const;
    bool is_paused() const;
    // A start, pause, resume or save is under way, or a save waits for one.
    bool work_under_way() const;

    // The steps of a start and a save, each on the thread that the operation runs on.
    QString _resolve_url(const QString& url) const;
    // The first line of a fetched playlist that is neither empty nor a comment, trimmed.
    static std::optional<QString> playlist_entry(const QByteArray& body);
    static QString extract_station_name(const QString& url);
    bool detect_format(const QString& url);
    void _async_start(const QString& url, const QString& station_name_argument);
    bool _start_new_part(QString* failure);
    void _async_pause();
    void _async_resume();
    void _stop_process();
    void _async_stop_and_save();
    void _cleanup();

    // What the encoder, the probe and the join are given, in order.
    static QStringList encoder_arguments(const QString& user_agent, const QString& stream_url, bool reencode,
                                         const QString& part_path);
    static QStringList probe_arguments(const QString& user_agent, const QString& url);
    static QStringList join_arguments(const QString& list_path, const QString& final_path);
    // The concat demuxer's script for the parts, CR LF line ends, UTF-8 without BOM. A part with an
    // in-point above zero (seconds, in the order of parts) starts there.
    static QByteArray join_list(const QStringList& parts, const std::vector<double>& inpoints = {});
    // The seconds of audio in an MP3 file, counted frame by frame; none when it holds no frame.
    static std::optional<double> audio_seconds(const QString& path);
    // The final file's name for a station: the name cut, at a whole character, to at most
    // kMaxStationNameBytes of UTF-8, then "_", the time and ".mp3".
    static QString final_base_name(const QString& station, const QDateTime& when);
    static constexpr int kMaxStationNameBytes = 200;

    // Attributes; read and written under `mutex`. Paths are set by the constructor from the
    // program folder; a test may point them elsewhere before the first operation.
    mutable std::mutex mutex;
    std::shared_ptr<platform::ChildProcess> process;
    QStringList recording_parts;
    QString current_part_path;
    QString stream_url;
    QString station_name;
    bool paused = false;
    bool reencode = true;
    QString user_agent;
    QString base_dir;
    QString root_dir;
    QString records_dir;
    QString temp_dir;
    QString ffmpeg_path;
    QString ffprobe_path;

private:
    enum class Work { none, start, pause, resume, save };
    using steady = std::chrono::steady_clock;

    // When a part's request was accepted (the start's or the resume's key) and when its encoder
    // was asked to end. A server sends a new listener audio from before it connected (a burst, the
    // segments behind a live edge); what a part holds beyond that span is cut at the join.
    struct PartSpan {
        steady::time_point asked;
        // When its encoder was asked to end.
        std::optional<steady::time_point> ended;
        // An HLS part: the seconds of the segment it was given at once, from behind the live edge.
        std::optional<double> behind_edge;
    };

    bool busy_locked() const { return work_ != Work::none || save_waiting_; }
    void finish_work_locked();
    // Runs body on a new thread that the destructor joins.
    template <typename Body>
    void launch(Body body, bool start = false);

    Work work_ = Work::none;
    // A stop was accepted while other work was under way; its save begins once that is done.
    bool save_waiting_ = false;
    std::condition_variable work_done_;
    // Set by the destructor: a start under way stops short and stays silent.
    bool abandoned_ = false;
    std::map<QString, PartSpan> spans_;
    // The acceptance time of the start or resume whose part is started next.
    steady::time_point next_part_asked_;
    std::shared_ptr<platform::ChildProcess> probe_;

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
        // Set by the thread once it no longer touches the recorder and only its box remains.
        std::shared_ptr<std::atomic<bool>> box;
        // A start thread: the end of the process does not wait for its box.
        bool start = false;
    };
    // The running thread's own `box` mark.
    static thread_local std::shared_ptr<std::atomic<bool>> only_box_left_;
    std::mutex workers_mutex_;
    std::vector<Worker> workers_;
};
