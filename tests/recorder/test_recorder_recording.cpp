// Recording real streams served at the pace they play: an MP3 stream is copied, another is encoded;
// the saved file lasts as long as the time recorded. And the format probe.
#include "recorder_fixtures.h"

#include <QRegularExpression>

namespace {

using namespace recorder_test;
using clock_type = std::chrono::steady_clock;

// The steady clock keeps these spans right when the system's date is changed during a test. The
// fraction is kept, so a span of 2500 ms gives 2.5.
double seconds_between(clock_type::time_point from, clock_type::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

class Recording : public RecorderTest {};

// The notes count the steps: the first is the pause, the second the resume, the third the saved
// file. Each wait for a count therefore also waits for the step behind it.
TEST_F(Recording, Mp3StreamIsCopiedThroughPauseAndResumeIntoOneFile)
{
    const TestAudio& audio = test_audio();
    ASSERT_FALSE(audio.mp3.isEmpty());
    add_stream(QStringLiteral("/live.mp3"), audio.mp3);

    recorder->start_recording(server.url(QStringLiteral("/live.mp3")));
    ASSERT_TRUE(eventually([&] { return encoder_started(); }));
    // The clock starts only when the encoder is reported as started, so the time the probe takes
    // beforehand is not expected in the file.
    const auto first_start = clock_type::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    recorder->toggle_pause();
    // Taken before the wait for the note, so that waiting for the message adds nothing to the
    // first part's time.
    const auto first_end = clock_type::now();
    ASSERT_TRUE(notes.wait_for_count(1));
    EXPECT_TRUE(recorder->is_paused());

    recorder->toggle_pause();
    ASSERT_TRUE(eventually([&] { return encoder_started(); }));
    const auto second_start = clock_type::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    recorder->stop_recording();
    const auto second_end = clock_type::now();
    ASSERT_TRUE(notes.wait_for_count(3));
    // The folders and the recorder's state are read only after its background work is over; the
    // checks below would otherwise race with it.
    ASSERT_TRUE(eventually([&] { return idle(); }));

    const QStringList saved = files_in(records());
    ASSERT_EQ(saved.size(), 1);
    // No name was given to start_recording, so the file is named after the URL: "live" from
    // /live.mp3, then the date and time.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^live_\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d\\.mp3$"))
                    .match(saved.first())
                    .hasMatch())
        << saved.first().toStdString();
    EXPECT_EQ(notes.texts(), (QStringList{QStringLiteral("Запись приостановлена"), QStringLiteral("Запись продолжена"),
                                          QStringLiteral("Файл сохранен:\n") + saved.first()}));

    const auto info = probe_file(records() + QLatin1Char('/') + saved.first());
    EXPECT_EQ(info.value(QStringLiteral("codec_name")), QStringLiteral("mp3"));
    EXPECT_EQ(info.value(QStringLiteral("sample_rate")), QStringLiteral("44100"));
    EXPECT_EQ(info.value(QStringLiteral("channels")), QStringLiteral("2"));
    // The rate shows which way was taken: a copied stream keeps its 128000, while an encoded one
    // comes out at 192000, as the next test expects.
    EXPECT_EQ(info.value(QStringLiteral("bit_rate")), QStringLiteral("128000"));
    // Only the two spans of recording are added, about 2 + 2 seconds. The time between first_end
    // and second_start, spent paused and starting the encoder again, must not be in the file.
    const double recorded = seconds_between(first_start, first_end) + seconds_between(second_start, second_end);
    EXPECT_NEAR(info.value(QStringLiteral("duration")).toDouble(), recorded, 0.8);

    // After a successful save neither the part files nor the list of them remain, and the recorder
    // is no longer paused.
    EXPECT_TRUE(files_in(temp()).isEmpty());
    EXPECT_TRUE(parts().isEmpty());
    EXPECT_FALSE(recorder->is_paused());
    EXPECT_FALSE(encoder_started());
    // The probe and both encoders announced themselves with the recorder's user agent.
    EXPECT_GE(server.requests(QStringLiteral("/live.mp3")), 3);
    for (const QString& agent : server.user_agents())
        EXPECT_EQ(agent, recorder->user_agent);
}

TEST_F(Recording, OtherStreamIsEncodedAt192kUnderTheGivenName)
{
    const TestAudio& audio = test_audio();
    ASSERT_FALSE(audio.aac.isEmpty());
    add_stream(QStringLiteral("/live.aac"), audio.aac, true, 0, audio.seconds);

    recorder->start_recording(server.url(QStringLiteral("/live.aac")), QStringLiteral("Эфир AAC!"));
    ASSERT_TRUE(eventually([&] { return encoder_started(); }));
    const auto started = clock_type::now();
    {
        // The recorder's fields are read under its own mutex, since its other threads may be using
        // them. The inner block lets go of the lock before the sleep and the stop.
        std::lock_guard<std::mutex> lock(recorder->mutex);
        EXPECT_TRUE(recorder->reencode);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    recorder->stop_recording();
    const auto stopped = clock_type::now();
    ASSERT_TRUE(notes.wait_for_count(1));

    const QStringList saved = files_in(records());
    ASSERT_EQ(saved.size(), 1);
    // The given name replaces the one from the URL, and its space, Cyrillic letters and
    // exclamation mark all survive in the file name. The underscore begins the time stamp.
    EXPECT_TRUE(saved.first().startsWith(QStringLiteral("Эфир AAC!_"))) << saved.first().toStdString();
    EXPECT_EQ(notes.texts(), QStringList{QStringLiteral("Файл сохранен:\n") + saved.first()});
    const auto info = probe_file(records() + QLatin1Char('/') + saved.first());
    EXPECT_EQ(info.value(QStringLiteral("codec_name")), QStringLiteral("mp3"));
    // 192000 is the encoder's fixed rate from the test's name; together with the mp3 codec it
    // shows that the AAC data was encoded and not copied.
    EXPECT_EQ(info.value(QStringLiteral("bit_rate")), QStringLiteral("192000"));
    EXPECT_EQ(info.value(QStringLiteral("sample_rate")), QStringLiteral("48000"));
    EXPECT_EQ(info.value(QStringLiteral("channels")), QStringLiteral("1"));
    EXPECT_NEAR(info.value(QStringLiteral("duration")).toDouble(), seconds_between(started, stopped), 0.8);
}

TEST_F(Recording, AnEncoderThatEndedByItselfStillCountsAsRecording)
{
    const TestAudio& audio = test_audio();
    // The whole file fast, then the end of the stream; the server refuses the encoder's attempts to
    // reconnect (the probe and the encoder had one request each), so the encoder ends by itself.
    add_stream(QStringLiteral("/short.mp3"), audio.mp3, false, 0, audio.seconds / 20, 2);
    recorder->start_recording(server.url(QStringLiteral("/short.mp3")));
    // Both must hold at once: a started encoder alone could still have the start's background work
    // running beside it.
    ASSERT_TRUE(eventually([&] { return encoder_started() && idle(); }));
    // The lock is taken anew at each poll, so the recorder can go on between polls. The pointer is
    // tested first, as running() may only be called on a process that exists.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(recorder->mutex);
        return recorder->process && !recorder->process->running();
    }));

    // The ended process still counts as a recording, so a second start is turned down. The note is
    // checked without waiting, which means it must be there when start_recording returns.
    recorder->start_recording(server.url(QStringLiteral("/short.mp3")));
    EXPECT_EQ(notes.texts(), QStringList{QStringLiteral("Запись уже идёт")});
    // Pausing must work without a living encoder: the recorder goes to its paused state and keeps
    // the part that was written.
    recorder->toggle_pause();
    ASSERT_TRUE(notes.wait_for_count(2));
    EXPECT_EQ(notes.texts().last(), QStringLiteral("Запись приостановлена"));
    EXPECT_TRUE(recorder->is_paused());

    recorder->stop_recording();
    ASSERT_TRUE(notes.wait_for_count(3));
    const QStringList saved = files_in(records());
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(notes.texts().last(), QStringLiteral("Файл сохранен:\n") + saved.first());
    // The length is compared with the audio itself and not with a clock, because the stream came
    // faster than it plays. With no timing involved, 0.2 seconds of slack is enough.
    EXPECT_NEAR(probe_file(records() + QLatin1Char('/') + saved.first()).value(QStringLiteral("duration")).toDouble(),
                audio.seconds, 0.2);
}

TEST_F(Recording, WhatAServerSendsANewListenerFromBeforeTheKeyIsCut)
{
    // Four seconds of the past at every connection, the start's and the resume's.
    const TestAudio& audio = test_audio();
    wavelark_test::LiveStreamServer::Stream stream;
    stream.data = audio.mp3;
    stream.bytes_per_second = audio.mp3.size() / audio.seconds;
    // At 128 kbit/s a second of the MP3 is about 16000 bytes, so four seconds make a burst of
    // about 64000 bytes.
    stream.burst_bytes = static_cast<qint64>(4 * stream.bytes_per_second);
    server.add(QStringLiteral("/burst.mp3"), stream);
    // The same with AAC, which is encoded.
    stream.data = audio.aac;
    // The rate is worked out again for the AAC data: its size differs, and four seconds of it are
    // a different number of bytes.
    stream.bytes_per_second = audio.aac.size() / audio.seconds;
    stream.burst_bytes = static_cast<qint64>(4 * stream.bytes_per_second);
    stream.content_type = "audio/aac";
    server.add(QStringLiteral("/burst.aac"), stream);

    for (const QString& path : {QStringLiteral("/burst.mp3"), QStringLiteral("/burst.aac")}) {
        // The notes pile up over both rounds, so each round counts from what was there before: it
        // waits for 1, 2 and 3 in the first and for 4, 5 and 6 in the second.
        const int before = notes.texts().size();
        // Here the time runs from the key and not from the encoder's start as in the tests above,
        // because the key is where the recording has to begin.
        const auto started = clock_type::now();
        ASSERT_TRUE(recorder->start_recording(server.url(path)));
        ASSERT_TRUE(eventually([&] { return encoder_started() && idle(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        const auto paused_at = clock_type::now();
        recorder->toggle_pause();
        ASSERT_TRUE(notes.wait_for_count(before + 1));
        // Taken before the key is pressed, so the time needed to start the second encoder counts
        // as recorded.
        const auto resumed_at = clock_type::now();
        recorder->toggle_pause();
        ASSERT_TRUE(notes.wait_for_count(before + 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        const auto stopped_at = clock_type::now();
        recorder->stop_recording();
        ASSERT_TRUE(notes.wait_for_count(before + 3));
        ASSERT_TRUE(eventually([&] { return idle(); }));
        const QString text = notes.texts().last();
        // This must hold before the name is cut out below: mid(15) skips exactly this beginning,
        // 14 characters and the line break.
        ASSERT_TRUE(text.startsWith(QStringLiteral("Файл сохранен:\n"))) << text.toStdString();
        // About 2.5 + 2.5 = 5 seconds. With four seconds of the past left in each of the two parts
        // it would be about 13.
        const double keys = seconds_between(started, paused_at) + seconds_between(resumed_at, stopped_at);
        // Without the cut the file would hold eight seconds more.
        EXPECT_NEAR(
            probe_file(records() + QLatin1Char('/') + text.mid(15)).value(QStringLiteral("duration")).toDouble(), keys,
            0.8)
            << path.toStdString();
    }
}

TEST_F(Recording, AResumedPartOfOneSecondIsKept)
{
    // A stream that sends at the pace it plays, with no backlog for a new listener.
    add_stream(QStringLiteral("/second.mp3"), test_audio().mp3);
    recorder->start_recording(server.url(QStringLiteral("/second.mp3")));
    ASSERT_TRUE(eventually([&] { return encoder_started() && idle(); }));
    // The first part has to be long enough to hold audio by itself, so that the short second part
    // is the only one in question.
    std::this_thread::sleep_for(kPartWithAudio);
    recorder->toggle_pause();
    ASSERT_TRUE(notes.wait_for_count(1));
    recorder->toggle_pause();
    ASSERT_TRUE(notes.wait_for_count(2));
    // The second under test, from the key.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    recorder->stop_recording();
    ASSERT_TRUE(notes.wait_for_count(3));
    ASSERT_TRUE(eventually([&] { return idle(); }));
    const QStringList saved = files_in(records());
    ASSERT_EQ(saved.size(), 1) << notes.texts().join(QLatin1Char('|')).toStdString();
    const double whole =
        probe_file(records() + QLatin1Char('/') + saved.first()).value(QStringLiteral("duration")).toDouble();
    // The first part's seconds and most of the resumed one.
    EXPECT_GT(whole, kPartWithAudio.count() / 1000.0 - 0.8 + 0.5);
    // One second for the resumed part and 0.8 for slack. The slack is the same as in the other
    // timed tests.
    EXPECT_LT(whole, kPartWithAudio.count() / 1000.0 + 1.0 + 0.8);
}

class FormatProbe : public RecorderTest {};

// True from detect_format means the stream can be copied, false that it must be encoded. It is
// called directly here and answers in the caller's thread, so no notes or waits are needed.
TEST_F(FormatProbe, CopiesOnlyWhatTheProbeCallsMp3)
{
    const TestAudio& audio = test_audio();
    add_stream(QStringLiteral("/p.mp3"), audio.mp3);
    add_stream(QStringLiteral("/p.aac"), audio.aac);
    add_stream(QStringLiteral("/mp3-as-aac.aac"), audio.mp3);

    EXPECT_TRUE(recorder->detect_format(server.url(QStringLiteral("/p.mp3"))));
    EXPECT_FALSE(recorder->detect_format(server.url(QStringLiteral("/p.aac"))));
    // The probe reads the stream, not its name; nor its error lines, which name the URL.
    EXPECT_TRUE(recorder->detect_format(server.url(QStringLiteral("/mp3-as-aac.aac"))));
    // The path is unknown to the server, so the probe fails although the URL ends in .mp3. A
    // failed probe means "encode".
    EXPECT_FALSE(recorder->detect_format(server.url(QStringLiteral("/missing/live.mp3"))));

    // Markers anywhere in the URL mean "encode" without asking the server.
    const int asked = server.requests(QStringLiteral("/p.mp3"));
    // Each URL holds one marker, placed in the query, the fragment or after a semicolon. VARIANT
    // and M3U8 are in capitals to show that case does not matter.
    for (const char* marked :
         {"/p.mp3?channels=mono", "/p.mp3?VARIANT=1", "/p.mp3#x.M3U8", "/p.mp3?a=tracks-v1", "/p.mp3;x.smil"}) {
        EXPECT_FALSE(recorder->detect_format(server.url(QString::fromLatin1(marked)))) << marked;
    }
    // The count has not moved since before the loop, so the answers came from the URL's text
    // alone.
    EXPECT_EQ(server.requests(QStringLiteral("/p.mp3")), asked);
    // The host name is searched too, not just the path and what follows it.
    const QString mono_host = QStringLiteral("http://mono.localhost:1/p.mp3");
    EXPECT_FALSE(recorder->detect_format(mono_host));

    {
        // With no probe program to run, the answer is again "encode". The unchanged count below
        // shows that no request was made for this URL, which got "copy" at the top of the test.
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->ffprobe_path = root + QStringLiteral("/App/ffprobe");
    }
    EXPECT_FALSE(recorder->detect_format(server.url(QStringLiteral("/p.mp3"))));
    EXPECT_EQ(server.requests(QStringLiteral("/p.mp3")), asked);
}

TEST_F(FormatProbe, AProbeThatGetsNoAnswerIsEndedAfterFiveSeconds)
{
    // The server holds its answer back for 30 seconds, far longer than the probe may wait.
    add_stream(QStringLiteral("/silent.mp3"), test_audio().mp3, true, 30000);
    const auto started = clock_type::now();
    EXPECT_FALSE(recorder->detect_format(server.url(QStringLiteral("/silent.mp3"))));
    const double waited = seconds_between(started, clock_type::now());
    // Slightly under five seconds, to allow for rounding in timers. The lower bound shows that the
    // probe really was given its time and did not fail at once.
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 20.0);  // well before the server would have answered
}

}  // namespace
