// Recording an MP3 stream in copy mode through the recorder (probe, encoder, join) against the
// floor of one plain `ffmpeg -c copy` of the same stream for the same time, taking turns in one run.
// Both are measured as the CPU time of their child processes. The stream is served on loopback at
// the pace it plays, as a radio server sends it, so each turn lasts as long as it records.
// WAVELARK_BENCH_RECORD_SECONDS sets the seconds recorded per turn (default 60).
#include "bench_support.h"
#include "platform/process.h"
#include "recorder/rec.h"
#include "recorder/rec_testing.h"
#include "tests/support/live_stream.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

// atoi gives 0 for text that is no number, so an unset, empty, zero, negative or unreadable value
// ends at 60, while "90s" is taken as 90.
int record_seconds()
{
    const char* value = std::getenv("WAVELARK_BENCH_RECORD_SECONDS");
    const int seconds = value ? std::atoi(value) : 60;
    return seconds > 0 ? seconds : 60;
}

// 10 s of a 128 kbit/s stereo MP3, looped by the server.
QByteArray source_audio(const QString& folder)
{
    const QString out = QDir(folder).filePath(QStringLiteral("source.mp3"));
    QProcess ffmpeg;
    // The Xing frame and the ID3 tag are turned off, so the file is nothing but audio frames and
    // can be repeated end to end without a header turning up in the middle of the stream. At 128
    // kbit/s, 10 s come to about 160,000 bytes.
    ffmpeg.start(QStringLiteral(WAVELARK_FFMPEG),
                 {QStringLiteral("-nostdin"),
                  QStringLiteral("-loglevel"),
                  QStringLiteral("error"),
                  QStringLiteral("-f"),
                  QStringLiteral("lavfi"),
                  QStringLiteral("-i"),
                  QStringLiteral("sine=frequency=440:beep_factor=4:sample_rate=44100:duration=10"),
                  QStringLiteral("-ac"),
                  QStringLiteral("2"),
                  QStringLiteral("-c:a"),
                  QStringLiteral("libmp3lame"),
                  QStringLiteral("-b:a"),
                  QStringLiteral("128k"),
                  QStringLiteral("-write_xing"),
                  QStringLiteral("0"),
                  QStringLiteral("-id3v2_version"),
                  QStringLiteral("0"),
                  QStringLiteral("-f"),
                  QStringLiteral("mp3"),
                  out});
    // The outcome is judged by the file: if it cannot be opened, the empty array tells the callers
    // that there is no source.
    ffmpeg.waitForFinished(60000);
    QFile file(out);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Collects the texts of the recorder's message boxes. The handler may run on another thread than
// the benchmark, hence the mutex and the condition variable.
struct Boxes {
    std::mutex mutex;
    std::condition_variable shown;
    QStringList texts;

    // count is the total since the beginning, not the number of new boxes. The condition is tested
    // before waiting, so a box that came earlier is not missed. False means that two minutes
    // passed without it.
    bool wait_for(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return shown.wait_for(lock, std::chrono::minutes(2), [&] { return texts.size() >= count; });
    }
};

void BM_RecordCopyModeAgainstFfmpegCopy(benchmark::State& state)
{
    // Declared first and so removed last, after the server and everything else that uses it.
    QTemporaryDir work;
    const QByteArray audio = source_audio(work.path());
    if (audio.isEmpty()) {
        state.SkipWithError("ffmpeg could not make the source audio");
        return;
    }
    wavelark_test::LiveStreamServer server;
    wavelark_test::LiveStreamServer::Stream stream;
    stream.data = audio;
    // The source lasts 10 s, so about 160,000 bytes are sent at some 16,000 a second, the speed at
    // which they play.
    stream.bytes_per_second = audio.size() / 10.0;
    server.add(QStringLiteral("/live/radio.mp3"), stream);
    const QString url = server.url(QStringLiteral("/live/radio.mp3"));

    Boxes boxes;
    // The handler holds a reference to boxes, so it must be taken away again before this function
    // returns.
    set_notify_handler_for_tests([&](const QString& text) {
        std::lock_guard<std::mutex> lock(boxes.mutex);
        boxes.texts.append(text);
        boxes.shown.notify_all();
    });

    const auto turn = std::chrono::seconds(record_seconds());
    double probe_total = 0;
    int turns = 0;
    int copies = 0;
    bool failed = false;
    const bench::Phase record = [&] {
        // A root folder for each turn, so that no parts or records of an earlier one are found.
        const QString root = QDir(work.path()).filePath(QStringLiteral("root%1").arg(turns++));
        // RUSAGE_CHILDREN counts children that have ended and been waited for. The differences
        // below are therefore complete only once the process in question has been reaped.
        const double before = bench::cpu_seconds(RUSAGE_CHILDREN);
        const auto started = std::chrono::steady_clock::now();
        StreamRecorder recorder;
        {
            // The paths are set under the recorder's own mutex and before the start, which needs
            // them.
            std::lock_guard<std::mutex> lock(recorder.mutex);
            recorder.records_dir = root + QStringLiteral("/records");
            recorder.temp_dir = root + QStringLiteral("/temp/stream_record_parts");
            recorder.ffmpeg_path = QStringLiteral(WAVELARK_FFMPEG);
            recorder.ffprobe_path = QStringLiteral(WAVELARK_FFPROBE);
        }
        // Remembers how many boxes earlier turns have left: with two there, this turn waits for
        // the third.
        const int shown = [&] {
            std::lock_guard<std::mutex> lock(boxes.mutex);
            return boxes.texts.size();
        }();
        recorder.start_recording(url);
        // Both conditions are needed: work may not have begun yet, or may still be going on before
        // the encoder runs. The recorded time starts after this loop.
        while (!recorder.has_process() || recorder.work_under_way())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The probe has been reaped by now; the encoder and the join are counted at the end.
        probe_total += bench::cpu_seconds(RUSAGE_CHILDREN) - before;
        std::this_thread::sleep_for(turn);
        recorder.stop_recording();
        // The text is looked at only if a box came in time. Any box but the one reporting a saved
        // file counts as a failure.
        if (!boxes.wait_for(shown + 1) || !boxes.texts.last().startsWith(QStringLiteral("Файл сохранен:")))
            failed = true;
        // The box may appear before the work has ended. Waiting here lets the last child be
        // counted, and the recorder is not destroyed in the middle of its work.
        while (recorder.work_under_way())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return bench::Sample{wall, bench::cpu_seconds(RUSAGE_CHILDREN) - before};
    };
    // The floor: one ffmpeg copying the same stream for the same time, asked to end the same way.
    // Each copy gets a file of its own: ffmpeg would stop at once rather than overwrite one.
    const bench::Phase copy = [&] {
        const double before = bench::cpu_seconds(RUSAGE_CHILDREN);
        const auto started = std::chrono::steady_clock::now();
        std::string error;
        auto child = platform::ChildProcess::start(
            WAVELARK_FFMPEG,
            {"-hide_banner", "-loglevel", "error", "-i", url.toStdString(), "-vn", "-c:a", "copy", "-f", "mp3",
             QDir(work.path()).filePath(QStringLiteral("copy%1.mp3").arg(copies++)).toStdString()},
            platform::ChildOptions{}, &error);
        if (!child) {
            // The empty sample keeps the turns going; the flag turns the whole benchmark into an
            // error at the end.
            failed = true;
            return bench::Sample{};
        }
        std::this_thread::sleep_for(turn);
        // Ended before the CPU time is read, because a child that still runs adds nothing to
        // RUSAGE_CHILDREN.
        child->terminate(std::chrono::seconds(3));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return bench::Sample{wall, bench::cpu_seconds(RUSAGE_CHILDREN) - before};
    };
    const std::string what = "recording " + std::to_string(record_seconds())
                             + " s of an MP3 stream in copy mode (probe, encoder, join) against ffmpeg -c copy";
    bench::take_turns(state, {{what, 1.1, true}}, record, copy);
    // Both phases are over here, so nothing needs boxes any more.
    set_notify_handler_for_tests({});
    if (failed)
        state.SkipWithError("a recording was not saved or the copy did not start");
    // The probe's share is given as the mean of the turns, and the test keeps the division from
    // meeting zero.
    if (turns > 0) {
        state.counters["probe_cpu_s"] = probe_total / turns;
        state.counters["seconds_recorded"] = record_seconds();
    }
}

// Each phase lasts at least the recorded time, 60 s by default, so even four iterations take
// minutes.
BENCHMARK(BM_RecordCopyModeAgainstFfmpegCopy)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

// Seconds until a file in folder holds a byte, polled; negative when none does within a minute.
double first_byte_after(const QString& folder, const QStringList& known, std::chrono::steady_clock::time_point from)
{
    // The minute runs from the given start and not from this call.
    const auto limit = from + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < limit) {
        // A folder that does not exist yet lists nothing, so polling may begin before the recorder
        // has made it. The pattern also explains the name part_copy.mp3 that the floor uses below.
        for (const QFileInfo& file : QDir(folder).entryInfoList({QStringLiteral("part_*.mp3")}, QDir::Files)) {
            // A file that was created but is still empty does not count, nor does one named in
            // known. The polling makes the result late by about 2 ms at most, plus the time for
            // listing.
            if (!known.contains(file.fileName()) && file.size() > 0)
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

// The time from Ctrl+R to the first byte of the first part (probe and encoder start included), and
// from a resume to the first byte of its part, against the time from the start of one plain
// `ffmpeg -c copy` of the same stream to the first byte of its file.
void BM_RecordFirstByteAgainstFfmpegCopy(benchmark::State& state, bool resume)
{
    QTemporaryDir work;
    const QByteArray audio = source_audio(work.path());
    if (audio.isEmpty()) {
        state.SkipWithError("ffmpeg could not make the source audio");
        return;
    }
    wavelark_test::LiveStreamServer server;
    wavelark_test::LiveStreamServer::Stream stream;
    stream.data = audio;
    stream.bytes_per_second = audio.size() / 10.0;
    server.add(QStringLiteral("/live/radio.mp3"), stream);
    const QString url = server.url(QStringLiteral("/live/radio.mp3"));

    Boxes boxes;
    set_notify_handler_for_tests([&](const QString& text) {
        std::lock_guard<std::mutex> lock(boxes.mutex);
        boxes.texts.append(text);
        boxes.shown.notify_all();
    });
    // Takes the mutex itself, so it must not be called with the lock held.
    auto shown = [&] {
        std::lock_guard<std::mutex> lock(boxes.mutex);
        return boxes.texts.size();
    };
    int turns = 0;
    int copies = 0;
    bool failed = false;
    const bench::Phase record = [&] {
        const QString root = QDir(work.path()).filePath(QStringLiteral("root%1").arg(turns++));
        const QString temp = root + QStringLiteral("/temp/stream_record_parts");
        StreamRecorder recorder;
        {
            std::lock_guard<std::mutex> lock(recorder.mutex);
            recorder.records_dir = root + QStringLiteral("/records");
            recorder.temp_dir = temp;
            recorder.ffmpeg_path = QStringLiteral(WAVELARK_FFMPEG);
            recorder.ffprobe_path = QStringLiteral(WAVELARK_FFPROBE);
        }
        const int before = shown();
        // Taken directly before the call, so the probe and the start of the encoder are part of
        // the delay.
        auto key = std::chrono::steady_clock::now();
        recorder.start_recording(url);
        double delay = first_byte_after(temp, {}, key);
        // Without a first part there is nothing to resume, and the negative delay is reported as a
        // failure below.
        if (resume && delay >= 0) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            recorder.toggle_pause();
            // Pausing shows a box. The pause has to be complete, with no work left, before the
            // resume can be timed by itself.
            if (!boxes.wait_for(before + 1))
                failed = true;
            while (recorder.work_under_way())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // The part from before the pause already holds bytes and would be found at once, so
            // the existing names are left out of the search.
            const QStringList first = QDir(temp).entryList({QStringLiteral("part_*.mp3")}, QDir::Files);
            // The clock starts anew, so the two seconds of recording and the pause are not in the
            // delay.
            key = std::chrono::steady_clock::now();
            recorder.toggle_pause();
            delay = first_byte_after(temp, first, key);
        }
        if (delay < 0)
            failed = true;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        recorder.stop_recording();
        if (!boxes.wait_for(shown() + 1))
            failed = true;
        // The recorder goes out of scope with this turn, so its work has to be over first.
        while (recorder.work_under_way())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The delay takes the place of the wall time. The CPU time is unused in this comparison
        // and stays 0.
        return bench::Sample{delay, 0};
    };
    const bench::Phase copy = [&] {
        const QString out = QDir(work.path()).filePath(QStringLiteral("copy%1").arg(copies++));
        // ffmpeg does not create the folder of its output, so it has to exist beforehand.
        QDir().mkpath(out);
        // Taken before the process starts, so that starting it counts here as it does for the
        // recorder.
        const auto started = std::chrono::steady_clock::now();
        std::string error;
        auto child = platform::ChildProcess::start(WAVELARK_FFMPEG,
                                                   {"-hide_banner", "-loglevel", "error", "-i", url.toStdString(),
                                                    "-vn", "-c:a", "copy", "-f", "mp3",
                                                    QDir(out).filePath(QStringLiteral("part_copy.mp3")).toStdString()},
                                                   platform::ChildOptions{}, &error);
        if (!child) {
            failed = true;
            return bench::Sample{};
        }
        const double delay = first_byte_after(out, {}, started);
        if (delay < 0)
            failed = true;
        child->terminate(std::chrono::seconds(3));
        return bench::Sample{delay, 0};
    };
    const std::string what = resume ? "a resume to the first byte of its part, against ffmpeg -c copy's first byte"
                                    : "Ctrl+R to the first byte of the first part, against ffmpeg -c copy's first byte";
    // No goal is set, so the ratio is shown only.
    bench::take_turns(state, {{what, std::nullopt, false}}, record, copy);
    set_notify_handler_for_tests({});
    if (failed)
        state.SkipWithError("a part or the copy never held a byte, or a box did not come");
    // The delays themselves, min / median / max, beside their ratio.
    const bench::Row& row = bench::rows().back();
    // row is the one that take_turns has just added, so this has to come after it. The pairs hold
    // copies of the samples.
    for (const auto& [name, values] : {std::pair{"recorder", row.subject}, std::pair{"ffmpeg_copy", row.floor}}) {
        // With no samples the iterators from minmax_element would point at the end and could not
        // be read.
        if (values.empty())
            continue;
        // The samples are in seconds and are printed in milliseconds: 0.412 becomes 412.
        const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
        std::printf("delay: %s %s: %.0f / %.0f / %.0f ms (min / median / max of %zu)\n", what.c_str(), name, *lo * 1e3,
                    bench::median(values) * 1e3, *hi * 1e3, values.size());
    }
}

// The two captures share one function: false measures the first start, true the resume after a
// pause.
BENCHMARK_CAPTURE(BM_RecordFirstByteAgainstFfmpegCopy, start, false)
    ->Iterations(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RecordFirstByteAgainstFfmpegCopy, resume, true)
    ->Iterations(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    // Made before anything else, as Qt's processes and event handling expect an application
    // object.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The rows are filled while the benchmarks run, so they can be printed only afterwards.
    bench::print_rows();
    return 0;
}
