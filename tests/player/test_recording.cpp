// The window's recording keys: Ctrl+R, Ctrl+P and Ctrl+S with their sounds and spoken confirmations,
// against the real recorder, ffmpeg in the program folder and a stream served at real-time pace.
#include "keys_support.h"

#include "platform/process.h"
#include "recorder/rec.h"
#include "recorder/rec_testing.h"
#include "tests/support/live_stream.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <mutex>
#include <thread>

namespace {

// A second of a real MP3 stream, repeated by the server without end.
QByteArray mp3_second(const QString& ffmpeg_path)
{
    // The folder and the file in it are deleted on return, so the function hands back the bytes
    // and not a path.
    QTemporaryDir folder;
    const QString out = folder.filePath(QStringLiteral("a.mp3"));
    QProcess ffmpeg;
    // A one-second tone is generated, so no sample file is needed. The Xing header and the ID3 tag
    // are switched off because the server repeats these bytes: they would otherwise turn up again
    // in the middle of the stream each second.
    ffmpeg.start(ffmpeg_path,
                 {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                  QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                  QStringLiteral("sine=frequency=330:sample_rate=44100:duration=1"), QStringLiteral("-c:a"),
                  QStringLiteral("libmp3lame"), QStringLiteral("-b:a"), QStringLiteral("128k"),
                  QStringLiteral("-write_xing"), QStringLiteral("0"), QStringLiteral("-id3v2_version"),
                  QStringLiteral("0"), QStringLiteral("-f"), QStringLiteral("mp3"), out});
    ffmpeg.waitForFinished(30000);
    QFile file(out);
    // If ffmpeg did not start or wrote no file, the result is empty. The caller must check for
    // that before serving it.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Fixture that collects the recorder's notices in a list instead of showing them, so that tests
// can wait for a given number of them.
class RecordingKeysTest : public KeysTest {
protected:
    void SetUp() override
    {
        KeysTest::SetUp();
        // Nothing of an earlier run.
        QDir(root_folder() + QStringLiteral("/temp")).removeRecursively();
        // The save test expects exactly one file in this folder, so a leftover would make it fail.
        QDir(root_folder() + QStringLiteral("/records")).removeRecursively();
        set_notify_handler_for_tests([this](const QString& text) {
            QStringList heard;
            // Notices may come from the recorder's own threads. The speech is read only on the
            // window's thread, and for a notice from elsewhere the list stays empty.
            if (QThread::currentThread() == qApp->thread())
                heard = take_spoken();
            std::lock_guard<std::mutex> lock(mutex);
            boxes.append(text);
            // Both lists grow together under the lock, so the same index in each belongs to the
            // same notice.
            heard_before_box.append(heard);
        });
        open_window();
    }

    void TearDown() override
    {
        // Background work may still use the window and the notice handler, so it gets up to 20
        // seconds to finish first. The test for window covers a SetUp that stopped before creating
        // one.
        if (window)
            wait_until([&] { return !window->recorder->work_under_way(); }, 20000);
        if (window)
            window->recorder->_stop_process();
        KeysTest::TearDown();
        // Cleared last, so a notice sent while the window closes still reaches a live fixture.
        // After this nothing holds a pointer to it.
        set_notify_handler_for_tests({});
    }

    QStringList shown()
    {
        // Returns a copy made under the lock, so callers can read it while another thread adds to
        // the original.
        std::lock_guard<std::mutex> lock(mutex);
        return boxes;
    }
    bool wait_for_boxes(int count)
    {
        // The list only grows, so "at least count" still holds if a further notice arrives between
        // two polls.
        return wait_until([&] { return shown().size() >= count; }, 20000);
    }
    void press(int key) { QTest::keyClick(window.get(), static_cast<Qt::Key>(key), Qt::ControlModifier); }
    QStringList records() const { return QDir(root_folder() + QStringLiteral("/records")).entryList(QDir::Files); }

    // Guards boxes and heard_before_box, which the notice handler may fill from another thread.
    std::mutex mutex;
    QStringList boxes;
    QList<QStringList> heard_before_box;
};

TEST_F(RecordingKeysTest, CtrlRWithNothingPlayedOnlySaysSo)
{
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    take_spoken();  // the tree's first item, announced when the tree takes the focus
    take_sounds();
    press(Qt::Key_R);
    EXPECT_EQ(take_sounds(), QStringList{QStringLiteral("click")});
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Нет активного потока")});
    // The key must be refused before the recorder is involved: no background work and no process.
    EXPECT_FALSE(window->recorder->work_under_way());
    EXPECT_FALSE(window->recorder->has_process());
    EXPECT_TRUE(shown().isEmpty());

    // Nothing to pause or save either; the recorder answers the stop by itself.
    press(Qt::Key_P);
    // The spoken phrase answers the key press even when nothing is being recorded. What really
    // happened is told by the recorder's notice, checked below.
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Запись продолжается")});
    press(Qt::Key_S);
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Запись остановлена")});
    ASSERT_TRUE(wait_for_boxes(1));
    EXPECT_EQ(shown(), QStringList{QStringLiteral("Нечего сохранять")});
    // Only the clicks of Ctrl+P and Ctrl+S, since the one for Ctrl+R was taken earlier.
    EXPECT_EQ(take_sounds(), (QStringList{QStringLiteral("click"), QStringLiteral("click")}));
}

TEST_F(RecordingKeysTest, RecordPauseResumeAndSaveFromTheKeyboard)
{
    const QByteArray audio = mp3_second(QDir(program_folder()).filePath(QStringLiteral("ffmpeg")));
    ASSERT_FALSE(audio.isEmpty());
    wavelark_test::LiveStreamServer server;
    wavelark_test::LiveStreamServer::Stream stream;
    stream.data = audio;
    // The clip lasts one second, so sending its full size each second gives real-time pace.
    stream.bytes_per_second = audio.size();
    server.add(QStringLiteral("/live/onair.mp3"), stream);
    const QString url = server.url(QStringLiteral("/live/onair.mp3"));

    clear_tree();
    top(QStringLiteral("Эфир"), url);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    window->tree_widget->setCurrentItem(window->tree_widget->topLevelItem(0));
    QTest::keyClick(window.get(), Qt::Key_Return);
    // The address ends in ".mp3", so it becomes the stream as it is. Recording needs this stream,
    // hence the ASSERT.
    ASSERT_EQ(window->current_stream.value_or(QString()), url);
    take_spoken();
    take_sounds();

    press(Qt::Key_R);
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Запись началась")});
    // The phrase comes at once but the start runs in the background. The next key has to meet a
    // running recording, not one still starting.
    ASSERT_TRUE(
        wait_until([&] { return window->recorder->has_process() && !window->recorder->work_under_way(); }, 20000));

    // A second Ctrl+R: the refusal box, and no word of a start that was not taken.
    press(Qt::Key_R);
    // Checked without waiting: the refusal must be there when the key press returns.
    ASSERT_EQ(shown(), QStringList{QStringLiteral("Запись уже идёт")});
    // The handler takes the speech when the box comes, so a false "started" spoken before it would
    // be found here. The line below covers what follows the box.
    EXPECT_TRUE(heard_before_box.first().isEmpty());
    EXPECT_EQ(take_spoken(), QStringList{});

    // Lets a couple of seconds of sound reach the first part before the pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    press(Qt::Key_P);
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Запись на паузе")});
    ASSERT_TRUE(wait_for_boxes(2));
    EXPECT_EQ(shown().last(), QStringLiteral("Запись приостановлена"));
    // The pause has to be complete before the next key, so that Ctrl+R is judged against a settled
    // paused state.
    ASSERT_TRUE(wait_until([&] { return !window->recorder->work_under_way(); }, 20000));

    // Ctrl+R while paused would throw the paused parts away: refused like a start while recording.
    press(Qt::Key_R);
    ASSERT_TRUE(wait_for_boxes(3));
    EXPECT_EQ(shown().last(), QStringLiteral("Запись уже идёт"));
    EXPECT_EQ(take_spoken(), QStringList{});
    // The refused start must leave the pause, and with it the parts already recorded, untouched.
    EXPECT_TRUE(window->recorder->is_paused());

    press(Qt::Key_P);
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Запись продолжается")});
    ASSERT_TRUE(wait_for_boxes(4));
    EXPECT_EQ(shown().last(), QStringLiteral("Запись продолжена"));

    // Gives the second part some sound as well, so the save has two parts to put together.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    press(Qt::Key_S);
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Запись остановлена")});
    ASSERT_TRUE(wait_for_boxes(5));
    const QStringList saved = records();
    // The parts from before and after the pause end up in a single file.
    ASSERT_EQ(saved.size(), 1);
    // The name begins with the last part of the stream's address, "onair.mp3" without its
    // extension.
    EXPECT_TRUE(saved.first().startsWith(QStringLiteral("onair_")));
    EXPECT_EQ(shown().last(), QStringLiteral("Файл сохранен:\n") + saved.first());
    const QString click = QStringLiteral("click");
    // One click for each key since the sounds were last taken, refused ones included: R, R, P, R,
    // P, S.
    EXPECT_EQ(take_sounds(), (QStringList{click, click, click, click, click, click}));
    // The notice may come before the clean-up is finished, so the parts folder is checked only
    // once the work has ended.
    EXPECT_TRUE(wait_until([&] { return !window->recorder->work_under_way(); }, 20000));
    EXPECT_TRUE(QDir(root_folder() + QStringLiteral("/temp/stream_record_parts")).isEmpty());
}

}  // namespace
