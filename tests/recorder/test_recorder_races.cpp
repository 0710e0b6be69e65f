// Operations that meet one another: refusals, waits and what a second request does meanwhile.
#include "recorder_fixtures.h"

#include <QRegularExpression>

namespace {

using namespace recorder_test;

const QString kBusy = QStringLiteral("Запись уже идёт");
const QString kPaused = QStringLiteral("Запись приостановлена");
const QString kResumed = QStringLiteral("Запись продолжена");
const QString kEmpty = QStringLiteral("Запись пустая. Возможно, поток защищен или недоступен.");
// A prefix, not a whole text: the saved file's name follows the line break. That makes it fit for
// startsWith() and for holding the box open.
const QString kSaved = QStringLiteral("Файл сохранен:\n");

// Provides streams with the same audio under different paths, so the server's request count per
// path shows whether a refused start ever reached the network. The slow stream stretches a start
// long enough for other calls to land in the middle of it.
class Races : public RecorderTest {
protected:
    void SetUp() override
    {
        RecorderTest::SetUp();
        add_stream(QStringLiteral("/a.mp3"), test_audio().mp3);
        add_stream(QStringLiteral("/b.mp3"), test_audio().mp3);
        // The probe and every encoder wait this long for the first byte.
        add_stream(QStringLiteral("/late.mp3"), test_audio().mp3, true, 1500);
    }

    void start_and_wait(const QString& path)
    {
        recorder->start_recording(server.url(path));
        // Both conditions are needed: an encoder may exist while the start is still finishing, and
        // a toggle made then would be ignored as work under way.
        ASSERT_TRUE(eventually([&] { return encoder_started() && idle(); }));
    }
};

TEST_F(Races, SecondStartDuringTheProbeIsRefused)
{
    recorder->start_recording(server.url(QStringLiteral("/late.mp3")));
    recorder->start_recording(server.url(QStringLiteral("/a.mp3")));
    // Read without waiting, so this also requires the refusal to be shown before start_recording()
    // returns.
    EXPECT_EQ(notes.texts(), QStringList{kBusy});
    ASSERT_TRUE(eventually([&] { return encoder_started() && idle(); }));
    EXPECT_EQ(parts().size(), 1);
    EXPECT_EQ(server.requests(QStringLiteral("/a.mp3")), 0);
}

TEST_F(Races, StartWhilePausedIsRefusedAndThePausedRecordingIsKept)
{
    start_and_wait(QStringLiteral("/a.mp3"));
    // Long enough for ffmpeg to have written audio, so that the later save has a first part to
    // join.
    std::this_thread::sleep_for(kPartWithAudio);
    recorder->toggle_pause();
    ASSERT_TRUE(notes.wait_for_count(1));
    ASSERT_TRUE(eventually([&] { return idle(); }));
    const QStringList paused_parts = parts();
    ASSERT_EQ(paused_parts.size(), 1);

    // The paused parts are the recording's only copy: a new start would have dropped them.
    EXPECT_FALSE(recorder->start_recording(server.url(QStringLiteral("/b.mp3"))));
    EXPECT_EQ(notes.texts(), (QStringList{kPaused, kBusy}));
    EXPECT_EQ(parts(), paused_parts);
    EXPECT_TRUE(recorder->is_paused());
    EXPECT_TRUE(idle());
    EXPECT_EQ(server.requests(QStringLiteral("/b.mp3")), 0);
    EXPECT_TRUE(QFileInfo::exists(paused_parts.first()));

    // A resume goes on with the same recording, and a save joins both parts.
    recorder->toggle_pause();
    ASSERT_TRUE(notes.wait_for_count(3));
    EXPECT_EQ(notes.texts().last(), kResumed);
    std::this_thread::sleep_for(kPartWithAudio);
    recorder->stop_recording();
    ASSERT_TRUE(notes.wait_for_count(4));
    ASSERT_TRUE(eventually([&] { return idle(); }));
    const QStringList saved = files_in(records());
    ASSERT_EQ(saved.size(), 1) << notes.texts().join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(saved.first().startsWith(QStringLiteral("a_")));
    EXPECT_EQ(notes.texts().last(), kSaved + saved.first());
    // Two parts of 2.5 s less one second of tolerance give a limit of 4.0 s. One part alone, at
    // about 2.5 s, would fall short, so this shows that both were joined.
    EXPECT_GT(probe_file(records() + QLatin1Char('/') + saved.first()).value(QStringLiteral("duration")).toDouble(),
              2 * (kPartWithAudio.count() / 1000.0) - 1.0);
    EXPECT_TRUE(files_in(temp()).isEmpty());
}

TEST_F(Races, AStormOfKeysLeavesNoPartThatNoSaveReaches)
{
    // Starts, toggles and stops as fast as a held key repeats them.
    for (int i = 0; i < 160; ++i) {
        switch (i % 4) {
        case 0:
        case 2: recorder->start_recording(server.url(QStringLiteral("/a.mp3"))); break;
        case 1: recorder->toggle_pause(); break;
        default:
            // Of each four rounds two start and the others toggle, except that rounds 39, 79, 119
            // and 159 stop instead. At 15 ms a round the 160 calls take about 2.4 s, so many of
            // them meet work still under way.
            if (i % 40 == 39)
                recorder->stop_recording();
            else
                recorder->toggle_pause();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    ASSERT_TRUE(eventually([&] { return idle(); }, std::chrono::seconds(60)));
    // Every part on disk is one the recording lists, so the last save reaches it.
    const QStringList listed = parts();
    for (const QString& name : files_in(temp())) {
        // The join's list file lives in the same folder but is not a part.
        if (name != QStringLiteral("concat_list.txt")) {
            EXPECT_TRUE(listed.contains(temp() + QLatin1Char('/') + name)) << name.toStdString();
        }
    }
    recorder->stop_recording();
    ASSERT_TRUE(eventually([&] { return idle(); }, std::chrono::seconds(60)));
    // How the storm ends depends on timing. The last stop may save a recording, find parts without
    // audio, or find nothing because an earlier stop has already saved it, so each of these
    // outcomes is accepted.
    const QString last = notes.texts().isEmpty() ? QString() : notes.texts().last();
    if (last.startsWith(kSaved)) {
        EXPECT_TRUE(files_in(temp()).isEmpty());
    } else {
        EXPECT_TRUE(last == kEmpty || last == QStringLiteral("Нечего сохранять")) << last.toStdString();
    }
}

TEST_F(Races, SecondToggleWhileThePauseEndsTheEncoderDoesNothing)
{
    start_and_wait(QStringLiteral("/a.mp3"));
    // Set before the toggle, because the box may appear at any moment after it. Holding it keeps
    // the pause's thread at a known point while the state is examined.
    notes.hold(kPaused);
    recorder->toggle_pause();
    recorder->toggle_pause();
    ASSERT_TRUE(notes.wait_until_open());
    // The pause's own box is open: its work is done, so a toggle now resumes.
    EXPECT_TRUE(recorder->is_paused());
    notes.release();
    ASSERT_TRUE(eventually([&] { return idle(); }));
    // Had the second toggle counted, there would be a resumed box or a second part by now.
    EXPECT_EQ(notes.texts(), QStringList{kPaused});
    EXPECT_EQ(parts().size(), 1);

    recorder->toggle_pause();
    ASSERT_TRUE(notes.wait_for_count(2));
    EXPECT_EQ(notes.texts(), (QStringList{kPaused, kResumed}));
    const QStringList names = parts();
    ASSERT_EQ(names.size(), 2);
    const QRegularExpression part_name(QStringLiteral("/part_(\\d{8}_\\d{6})(_\\d+)?\\.mp3$"));
    const auto first = part_name.match(names.at(0));
    const auto second = part_name.match(names.at(1));
    ASSERT_TRUE(first.hasMatch() && second.hasMatch());
    // The stamps have a fixed width, so comparing them as text compares them in time. Equal stamps
    // are allowed, since both parts may begin within the same second; the optional number after
    // the stamp is left out of the comparison.
    EXPECT_LE(first.captured(1), second.captured(1));
}

TEST_F(Races, StopDuringAStartSavesOnceTheEncoderRuns)
{
    recorder->start_recording(server.url(QStringLiteral("/late.mp3")));
    // The start is still waiting for the slow stream, so this stop cannot save yet. It is
    // remembered and carried out once the encoder runs.
    recorder->stop_recording();
    // The waiting save counts as work under way.
    recorder->toggle_pause();
    recorder->start_recording(server.url(QStringLiteral("/a.mp3")));
    EXPECT_EQ(notes.texts(), QStringList{kBusy});
    ASSERT_TRUE(notes.wait_for_count(2));
    ASSERT_TRUE(eventually([&] { return idle(); }));
    // The encoder was ended before the stream's first byte came.
    EXPECT_EQ(notes.texts(), (QStringList{kBusy, kEmpty}));
    EXPECT_FALSE(encoder_started());
    // An empty save does not drop the part from the recording's list.
    EXPECT_EQ(parts().size(), 1);
    EXPECT_TRUE(files_in(records()).isEmpty());
}

TEST_F(Races, StopTwiceWhileAStartOrAPauseIsUnderWayGivesOneSave)
{
    // During a start: the probe and the encoder wait for the stream's first byte.
    recorder->start_recording(server.url(QStringLiteral("/late.mp3")));
    recorder->stop_recording();
    recorder->stop_recording();
    ASSERT_TRUE(notes.wait_for_count(1));
    ASSERT_TRUE(eventually([&] { return idle(); }));
    EXPECT_EQ(notes.texts(), QStringList{kEmpty});

    // During a pause: the first stop waits for it, the second does nothing.
    {
        // The empty save above left its part listed, which would make the next start a refused one
        // or mix two recordings. The fields are reset under the recorder's mutex, the same one
        // parts() takes.
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->recording_parts.clear();
        recorder->paused = false;
    }
    start_and_wait(QStringLiteral("/a.mp3"));
    std::this_thread::sleep_for(kPartWithAudio);
    notes.hold(kPaused);
    recorder->toggle_pause();
    recorder->stop_recording();
    recorder->stop_recording();
    ASSERT_TRUE(notes.wait_until_open());
    notes.release();
    // Counts over the whole test: the empty save, the pause and the one real save.
    ASSERT_TRUE(notes.wait_for_count(3));
    ASSERT_TRUE(eventually([&] { return idle(); }));
    // A box that must not come cannot be waited for, so a wrong second save gets this long to show
    // itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const QStringList texts = notes.texts();
    ASSERT_EQ(texts.size(), 3) << texts.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(texts.at(1), kPaused);
    EXPECT_TRUE(texts.at(2).startsWith(kSaved)) << texts.at(2).toStdString();
    EXPECT_EQ(files_in(records()).size(), 1);
}

TEST_F(Races, TheRecordersEndDoesNotWaitForAStartsErrorBox)
{
    {
        // Nothing creates a file at this path, so starting the encoder fails and produces the
        // error box the test needs.
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->ffmpeg_path = root + QStringLiteral("/App/ffmpeg");
    }
    notes.hold(QStringLiteral("Ошибка старта: "));
    EXPECT_TRUE(recorder->start_recording(server.url(QStringLiteral("/a.mp3"))));
    ASSERT_TRUE(notes.wait_until_open());
    // The box is open; the recorder goes, as at the end of the program.
    recorder.reset();
    EXPECT_EQ(notes.texts().size(), 1);
    notes.release();
    // The blocked thread is still inside the fixture's notes object, so it has to get out of its
    // wait before the fixture is torn down.
    ASSERT_TRUE(notes.wait_until_closed());
    // TearDown() calls the recorder without checking for null, so a fresh one takes its place.
    recorder = std::make_unique<StreamRecorder>();
}

TEST_F(Races, WhileTheSavedBoxIsOpenStopAndStartAreRefused)
{
    start_and_wait(QStringLiteral("/a.mp3"));
    std::this_thread::sleep_for(kPartWithAudio);
    notes.hold(kSaved);
    recorder->stop_recording();
    ASSERT_TRUE(notes.wait_until_open());

    // While the box is open, the stop and the toggle are dropped silently and the start alone
    // answers, with the busy box. That gives two texts in total: saved, then busy.
    recorder->stop_recording();
    recorder->toggle_pause();
    recorder->start_recording(server.url(QStringLiteral("/b.mp3")));
    const QStringList while_open = notes.texts();
    ASSERT_EQ(while_open.size(), 2);
    EXPECT_TRUE(while_open.at(0).startsWith(kSaved));
    EXPECT_EQ(while_open.at(1), kBusy);
    // The clean-up waits for the box: parts and join list are still there.
    EXPECT_TRUE(files_in(temp()).contains(QStringLiteral("concat_list.txt")));
    EXPECT_EQ(parts().size(), 1);

    notes.release();
    ASSERT_TRUE(eventually([&] { return idle(); }));
    EXPECT_TRUE(files_in(temp()).isEmpty());
    EXPECT_TRUE(parts().isEmpty());
    EXPECT_EQ(files_in(records()).size(), 1);
    // Still two after the release, so the dropped calls were not queued to run later.
    EXPECT_EQ(notes.texts().size(), 2);
    EXPECT_EQ(server.requests(QStringLiteral("/b.mp3")), 0);
}

TEST_F(Races, MissingEncoderAtStartIsReportedAndLeavesAnEmptyRecording)
{
    const QString missing = root + QStringLiteral("/App/ffmpeg");
    {
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->ffmpeg_path = missing;
    }
    recorder->start_recording(server.url(QStringLiteral("/a.mp3")));
    ASSERT_TRUE(notes.wait_for_count(1));
    EXPECT_EQ(notes.texts(),
              QStringList{QStringLiteral("Ошибка старта: No such file or directory: '") + missing + QLatin1Char('\'')});
    ASSERT_TRUE(eventually([&] { return idle(); }));
    EXPECT_FALSE(encoder_started());
    // The part is listed although its encoder never ran. That is why the stop below reports an
    // empty recording and not that there is nothing to save.
    EXPECT_EQ(parts().size(), 1);

    recorder->stop_recording();
    ASSERT_TRUE(notes.wait_for_count(2));
    EXPECT_EQ(notes.texts().last(), kEmpty);
}

// Follows three parts: a real one, one listed by the failed resume without an encoder behind it,
// and one from the resume that works. The final save has to succeed despite the middle one.
TEST_F(Races, MissingEncoderAtResumeKeepsTheRecordingPausedSilently)
{
    start_and_wait(QStringLiteral("/a.mp3"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    recorder->toggle_pause();
    // The pause's box appears when its work is done, so the toggle below is already taken as a
    // resume.
    ASSERT_TRUE(notes.wait_for_count(1));
    {
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->ffmpeg_path = root + QStringLiteral("/App/ffmpeg");
    }
    recorder->toggle_pause();
    // Being idle is not enough, as it could be seen before the resume has begun; the second part
    // shows that the attempt was made.
    ASSERT_TRUE(eventually([&] { return idle() && parts().size() == 2; }));
    // Leaves time for an error box, which must not appear here although the same failure at a
    // start does show one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(notes.texts(), QStringList{kPaused});
    EXPECT_TRUE(recorder->is_paused());
    EXPECT_FALSE(encoder_started());

    {
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->ffmpeg_path = QStringLiteral(WAVELARK_FFMPEG);
    }
    recorder->toggle_pause();
    ASSERT_TRUE(notes.wait_for_count(2));
    EXPECT_EQ(notes.texts().last(), kResumed);
    EXPECT_EQ(parts().size(), 3);
    std::this_thread::sleep_for(kPartWithAudio);
    recorder->stop_recording();
    ASSERT_TRUE(notes.wait_for_count(3));
    EXPECT_TRUE(notes.texts().last().startsWith(kSaved)) << notes.texts().last().toStdString();
}

TEST_F(Races, ToggleAndStopWithNothingRecorded)
{
    recorder->toggle_pause();
    EXPECT_TRUE(idle());
    recorder->stop_recording();
    ASSERT_TRUE(notes.wait_for_count(1));
    // A list of exactly one text also shows that the toggle before it was silent.
    EXPECT_EQ(notes.texts(), QStringList{QStringLiteral("Нечего сохранять")});
    EXPECT_FALSE(QFileInfo::exists(temp()));
}

TEST_F(Races, DestroyingTheRecorderDuringAStartEndsItQuietly)
{
    // The 20 s delay keeps the probe waiting for its first byte throughout the test.
    add_stream(QStringLiteral("/later.mp3"), test_audio().mp3, true, 20000);
    recorder->start_recording(server.url(QStringLiteral("/later.mp3")));
    // Waits until the probe has really connected, so that the recorder is destroyed in the middle
    // of the start and not before it.
    ASSERT_TRUE(eventually([&] { return server.requests(QStringLiteral("/later.mp3")) == 1; }));
    recorder.reset();
    // Gives a start that wrongly went on the time to launch its encoder, which would show as a
    // second request.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Only the probe ever asked: no encoder was started, and no box was shown.
    EXPECT_EQ(server.requests(QStringLiteral("/later.mp3")), 1);
    EXPECT_TRUE(notes.texts().isEmpty());
    recorder = std::make_unique<StreamRecorder>();
}

}  // namespace
