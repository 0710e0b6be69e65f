#pragma once

#include "platform/process.h"
#include "recorder/rec.h"
#include "recorder/rec_testing.h"
#include "tests/support/live_stream.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace recorder_test {

// The recorder's boxes, recorded through its seam. A box whose text starts with a held prefix stays
// "open" (its thread blocked) until release().
class NotifyLog {
public:
    NotifyLog()
    {
        set_notify_handler_for_tests([this](const QString& text) { shown(text); });
    }
    ~NotifyLog() { set_notify_handler_for_tests({}); }

    void hold(const QString& prefix)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_prefix_ = prefix;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_prefix_.clear();
        changed_.notify_all();
    }
    QStringList texts() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }
    // Waits until count boxes have been shown (closed or held open).
    bool wait_for_count(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return texts_.size() >= count; });
    }
    // Waits until a box is held open.
    bool wait_until_open(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return open_ > 0; });
    }

    // Waits until no box is held open.
    bool wait_until_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return open_ == 0; });
    }

private:
    void shown(const QString& text)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        texts_.append(text);
        changed_.notify_all();
        if (held_prefix_.isEmpty() || !text.startsWith(held_prefix_))
            return;
        ++open_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return held_prefix_.isEmpty(); });
        --open_;
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    QStringList texts_;
    QString held_prefix_;
    int open_ = 0;
};

// Audio made by ffmpeg once per test program: a 6 s MP3 (CBR 128 kbit/s, 44.1 kHz, stereo) and a
// 6 s AAC in ADTS (48 kHz, mono), each a tone, each repeatable end to end without a gap in framing.
struct TestAudio {
    QByteArray mp3;
    QByteArray aac;
    double seconds = 6.0;
};

inline QByteArray make_audio(const QStringList& codec_arguments, const QString& format)
{
    static QTemporaryDir folder;
    const QString out = folder.filePath(QStringLiteral("audio.") + format);
    QStringList arguments{QStringLiteral("-nostdin"),
                          QStringLiteral("-hide_banner"),
                          QStringLiteral("-loglevel"),
                          QStringLiteral("error"),
                          QStringLiteral("-y"),
                          QStringLiteral("-f"),
                          QStringLiteral("lavfi"),
                          QStringLiteral("-i"),
                          QStringLiteral("sine=frequency=440:sample_rate=48000:duration=6")};
    arguments << codec_arguments << QStringLiteral("-f") << format << out;
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral(WAVELARK_FFMPEG), arguments);
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0)
        return QByteArray();
    QFile file(out);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline const TestAudio& test_audio()
{
    static const TestAudio audio = [] {
        TestAudio made;
        made.mp3 = make_audio({QStringLiteral("-ar"), QStringLiteral("44100"), QStringLiteral("-ac"),
                               QStringLiteral("2"), QStringLiteral("-c:a"), QStringLiteral("libmp3lame"),
                               QStringLiteral("-b:a"), QStringLiteral("128k"), QStringLiteral("-write_xing"),
                               QStringLiteral("0"), QStringLiteral("-id3v2_version"), QStringLiteral("0")},
                              QStringLiteral("mp3"));
        made.aac =
            make_audio({QStringLiteral("-ar"), QStringLiteral("48000"), QStringLiteral("-ac"), QStringLiteral("1"),
                        QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("64k")},
                       QStringLiteral("adts"));
        return made;
    }();
    return audio;
}

// What ffprobe says of a file's first audio stream and its duration.
inline QMap<QString, QString> probe_file(const QString& path)
{
    QProcess ffprobe;
    ffprobe.start(QStringLiteral(WAVELARK_FFPROBE),
                  {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                   QStringLiteral("a:0"), QStringLiteral("-show_entries"),
                   QStringLiteral("stream=codec_name,sample_rate,channels,bit_rate:format=duration,format_name"),
                   QStringLiteral("-of"), QStringLiteral("default=noprint_wrappers=1"), path});
    QMap<QString, QString> values;
    if (!ffprobe.waitForFinished(30000))
        return values;
    for (const QString& line : QString::fromUtf8(ffprobe.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals > 0)
            values.insert(line.left(equals), line.mid(equals + 1).trimmed());
    }
    return values;
}

inline QStringList files_in(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
}

inline bool write_bytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// ffmpeg writes nothing until it has read the stream's first second or so; a part that is to hold
// audio records longer than that.
constexpr std::chrono::milliseconds kPartWithAudio(2500);

// A recorder whose root folder is a private temporary folder (named with a blank and a single
// quote, as a user's folder may be), using the system's ffmpeg and ffprobe.
class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(base.isValid());
        root = base.filePath(QStringLiteral("it's a root"));
        ASSERT_TRUE(QDir().mkpath(root));
        recorder = std::make_unique<StreamRecorder>();
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->root_dir = root;
        recorder->base_dir = root + QStringLiteral("/App");
        recorder->records_dir = root + QStringLiteral("/records");
        recorder->temp_dir = root + QStringLiteral("/temp/stream_record_parts");
        recorder->ffmpeg_path = QStringLiteral(WAVELARK_FFMPEG);
        recorder->ffprobe_path = QStringLiteral(WAVELARK_FFPROBE);
    }

    void TearDown() override
    {
        // Encoders outlive their recorder by design; a test ends its own.
        notes.release();
        eventually([&] { return idle(); });
        recorder->_stop_process();
        recorder.reset();
    }

    void add_stream(const QString& path, const QByteArray& data, bool endless = true, int delay_ms = 0,
                    double seconds = 6.0, int requests_served = -1)
    {
        wavelark_test::LiveStreamServer::Stream stream;
        stream.data = data;
        stream.bytes_per_second = data.size() / seconds;
        stream.endless = endless;
        stream.first_byte_delay_ms = delay_ms;
        stream.requests_served = requests_served;
        server.add(path, stream);
    }

    QStringList parts() const
    {
        std::lock_guard<std::mutex> lock(recorder->mutex);
        return recorder->recording_parts;
    }
    QString records() const { return root + QStringLiteral("/records"); }
    QString temp() const { return root + QStringLiteral("/temp/stream_record_parts"); }
    bool idle() const { return !recorder->work_under_way(); }
    bool encoder_started() const { return recorder->has_process(); }

    QTemporaryDir base;
    QString root;
    wavelark_test::LiveStreamServer server;
    NotifyLog notes;
    std::unique_ptr<StreamRecorder> recorder;
};

}  // namespace recorder_test
