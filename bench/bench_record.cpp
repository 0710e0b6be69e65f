// Recording an MP3 stream in copy mode through the recorder (probe, encoder, join) against the
// floor of one plain `ffmpeg -c copy` of the same stream for the same time, taking turns in one run.
// Both are measured as the CPU time of their child processes. The stream is served on loopback at
// the pace it plays, as a radio server sends it, so each turn lasts as long as it records.
//
//   WAVELARK_BENCH_RECORD_SECONDS   seconds recorded per turn (default 60)
//   --benchmark_min_iters / the fixed iteration count below: turns of each side (default 3)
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
#include <vector>

namespace {

double children_cpu_seconds()
{
    rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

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
    ffmpeg.start(QStringLiteral(WAVELARK_FFMPEG),
                 {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-f"),
                  QStringLiteral("lavfi"), QStringLiteral("-i"),
                  QStringLiteral("sine=frequency=440:beep_factor=4:sample_rate=44100:duration=10"),
                  QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-c:a"), QStringLiteral("libmp3lame"),
                  QStringLiteral("-b:a"), QStringLiteral("128k"), QStringLiteral("-write_xing"), QStringLiteral("0"),
                  QStringLiteral("-id3v2_version"), QStringLiteral("0"), QStringLiteral("-f"), QStringLiteral("mp3"),
                  out});
    ffmpeg.waitForFinished(60000);
    QFile file(out);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct Boxes {
    std::mutex mutex;
    std::condition_variable shown;
    QStringList texts;

    bool wait_for(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return shown.wait_for(lock, std::chrono::minutes(2), [&] { return texts.size() >= count; });
    }
};

std::vector<double> g_ratios;

void BM_RecordCopyModeAgainstFfmpegCopy(benchmark::State& state)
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

    const auto turn = std::chrono::seconds(record_seconds());
    double record_total = 0;
    double probe_total = 0;
    double copy_total = 0;
    int turns = 0;
    for (auto _ : state) {
        // The recorder: probe, encoder for the whole turn, then the join.
        const QString root = QDir(work.path()).filePath(QStringLiteral("root%1").arg(turns));
        double before = children_cpu_seconds();
        {
            StreamRecorder recorder;
            {
                std::lock_guard<std::mutex> lock(recorder.mutex);
                recorder.records_dir = root + QStringLiteral("/records");
                recorder.temp_dir = root + QStringLiteral("/temp/stream_record_parts");
                recorder.ffmpeg_path = QStringLiteral(WAVELARK_FFMPEG);
                recorder.ffprobe_path = QStringLiteral(WAVELARK_FFPROBE);
            }
            const int shown = [&] {
                std::lock_guard<std::mutex> lock(boxes.mutex);
                return boxes.texts.size();
            }();
            recorder.start_recording(url);
            while (!recorder.has_process() || recorder.work_under_way())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // The probe has been reaped by now; the encoder and the join are counted at the end.
            probe_total += children_cpu_seconds() - before;
            std::this_thread::sleep_for(turn);
            recorder.stop_recording();
            if (!boxes.wait_for(shown + 1) || !boxes.texts.last().startsWith(QStringLiteral("Файл сохранен:"))) {
                state.SkipWithError("the recording was not saved");
                break;
            }
        }
        const double record_cpu = children_cpu_seconds() - before;

        // The floor: one ffmpeg copying the same stream for the same time, asked to end the same way.
        before = children_cpu_seconds();
        {
            platform::ChildOptions options;
            std::string error;
            auto copy = platform::ChildProcess::start(
                WAVELARK_FFMPEG,
                {"-hide_banner", "-loglevel", "error", "-i", url.toStdString(), "-vn", "-c:a", "copy", "-f", "mp3",
                 QDir(work.path()).filePath(QStringLiteral("copy%1.mp3").arg(turns)).toStdString()},
                options, &error);
            if (!copy) {
                state.SkipWithError(error.c_str());
                break;
            }
            std::this_thread::sleep_for(turn);
            copy->terminate(std::chrono::seconds(3));
        }
        const double copy_cpu = children_cpu_seconds() - before;

        record_total += record_cpu;
        copy_total += copy_cpu;
        g_ratios.push_back(copy_cpu > 0 ? record_cpu / copy_cpu : 0);
        ++turns;
        state.SetIterationTime(record_cpu);
    }
    set_notify_handler_for_tests({});
    if (turns > 0) {
        state.counters["record_cpu_s"] = record_total / turns;
        state.counters["probe_cpu_s"] = probe_total / turns;
        state.counters["ffmpeg_copy_cpu_s"] = copy_total / turns;
        state.counters["seconds_recorded"] = record_seconds();
    }
}

BENCHMARK(BM_RecordCopyModeAgainstFfmpegCopy)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_ratios.empty()) {
        std::vector<double> sorted = g_ratios;
        std::sort(sorted.begin(), sorted.end());
        std::printf("CPU time, recorder / ffmpeg -c copy, over %zu turns: min %.3f, median %.3f, max %.3f\n",
                    sorted.size(), sorted.front(), sorted[sorted.size() / 2], sorted.back());
    }
    return 0;
}
