/*
 * Presses F9 and F8 in an open window and checks what reaches libmpv, what is spoken and which
 * sounds are played. An observer set in SetUp records option writes in their order, while
 * get_property reads back what the player holds. The take_ functions empty their records, so each
 * check covers only what happened since the last drain. F9 switches the video options and reloads
 * only when switching on with something playing; F8 moves current_device_index through
 * audio_devices and wraps at the end.
 */
#include "keys_support.h"

#include <QTemporaryDir>
#include <QTest>

class VideoOutputsTest : public KeysTest {
protected:
    void SetUp() override
    {
        KeysTest::SetUp();
        open_window();
        clear_tree();
        // Installed after the window has opened, so the writes made on opening are not recorded.
        // The callback uses this fixture and must be removed before the fixture goes.
        MpvPlayer::set_write_observer([this](const QString& name, const QString& value) {
            // The prefix "options/" has 8 characters: the name "options/vid" with the value "no"
            // is stored as "vid=no". Writes to other names, such as "audio-device", are left out.
            if (name.startsWith(QLatin1String("options/")))
                option_writes << name.mid(8) + QLatin1Char('=') + value;
        });
    }

    void TearDown() override
    {
        // The observer is static and would otherwise keep pointing at a destroyed fixture.
        MpvPlayer::set_write_observer({});
        KeysTest::TearDown();
    }

    // Returns the writes since the last call and empties the list, so one check does not see the
    // writes of another.
    QStringList take_option_writes()
    {
        QStringList taken = option_writes;
        option_writes.clear();
        return taken;
    }

    // libmpv turns force-window back off by itself when it cannot open a window (no display
    // here), so only vo and vid are read back; what was written shows in option_writes.
    QStringList video_options() const
    {
        QStringList values;
        for (const char* name : {"vo", "vid"})
            values
                << window->player->get_property(QStringLiteral("options/") + QLatin1String(name)).value_or(QString());
        return values;
    }

    QStringList option_writes;
    // A property that cannot be read comes back as an empty string, which fails a comparison
    // instead of ending the test.
    QString property(const char* name) const
    {
        return window->player->get_property(QString::fromLatin1(name)).value_or(QString());
    }

    // Values in the order in which video_options reads them: vo, then vid.
    const QStringList video_off{QStringLiteral("null"), QStringLiteral("no")};
    const QStringList video_on{QStringLiteral("gpu"), QStringLiteral("auto")};
    // The lists are compared with their order. Switching off drops the video track before its
    // output and window go; switching on sets up output and window before a track is selected.
    const QStringList writes_off{QStringLiteral("vid=no"), QStringLiteral("vo=null"),
                                 QStringLiteral("force-window=no")};
    const QStringList writes_on{QStringLiteral("vo=gpu"), QStringLiteral("force-window=yes"),
                                QStringLiteral("vid=auto")};
};

// Switching on needs a new load of the file, switching off does not: the load count rises by one
// at the first F9 and stays there at the second.
TEST_F(VideoOutputsTest, F9ReopensThePlayingFileWithVideoAndSwitchesOffWithoutReload)
{
    QTemporaryDir dir;
    const QString song = dir.filePath(QStringLiteral("song.wav"));
    ASSERT_TRUE(write_file(song, silent_wav(20000)));
    QTreeWidgetItem* item = top(QStringLiteral("song.wav"), song);
    window->handle_item_click(item);
    take_spoken();
    take_sounds();
    // Starting the song may write options too; they are drained so that the next check sees only
    // those of F9.
    take_option_writes();

    // A fresh loadfile of the same file: libmpv opens it again from its beginning.
    const int loads = load_id();
    QTest::keyClick(window.get(), Qt::Key_F9);
    EXPECT_EQ(take_option_writes(), writes_on);
    EXPECT_EQ(video_options(), video_on);
    EXPECT_TRUE(window->video_visible);
    EXPECT_EQ(load_id(), loads + 1);
    EXPECT_EQ(loaded(), song);
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Видео включено")});
    EXPECT_EQ(take_sounds(), (QStringList{QStringLiteral("click"), QStringLiteral("click")}));

    QTest::keyClick(window.get(), Qt::Key_F9);
    EXPECT_EQ(take_option_writes(), writes_off);
    EXPECT_EQ(video_options(), video_off);
    EXPECT_FALSE(window->video_visible);
    // Still one more than at the start, so playback went on without a reload.
    EXPECT_EQ(load_id(), loads + 1);
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Видео отключено")});
    EXPECT_EQ(take_sounds(), (QStringList{QStringLiteral("click"), QStringLiteral("click")}));
}

// With nothing played there is no file to load again, so the options change while loaded() stays
// empty.
TEST_F(VideoOutputsTest, F9BeforeAnythingPlayedOnlySwitchesTheOptions)
{
    QTest::keyClick(window.get(), Qt::Key_F9);
    EXPECT_EQ(take_option_writes(), writes_on);
    EXPECT_EQ(video_options(), video_on);
    EXPECT_TRUE(loaded().isEmpty());
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Видео включено")});

    // The next station plays with video on.
    window->handle_item_click(top(QStringLiteral("a"), QStringLiteral("http://127.0.0.1:1/a.mp4")));
    // Starting a station must leave the video options as F9 set them.
    EXPECT_EQ(video_options(), video_on);
    EXPECT_EQ(loaded(), QStringLiteral("http://127.0.0.1:1/a.mp4"));
}

TEST_F(VideoOutputsTest, F8StepsThroughTheOutputsCyclically)
{
    // A fixed list replaces the outputs of the machine, so the test does not depend on its sound
    // hardware. Each entry pairs the name given to libmpv with the text that is spoken.
    window->audio_devices = {{QStringLiteral("auto"), QStringLiteral("Автовыбор")},
                             {QStringLiteral("null"), QStringLiteral("Без звука")},
                             {QStringLiteral("alsa/default"), QStringLiteral("alsa/default")}};
    window->current_device_index = 0;
    QStringList devices;
    for (int press = 0; press < 3; ++press) {
        QTest::keyClick(window.get(), Qt::Key_F8);
        // Joins the player's device with the window's index, so the two cannot drift apart
        // unnoticed. From index 0 the presses give 1, 2 and then 0 again, because the step after
        // the last entry wraps.
        devices << property("audio-device") + QLatin1Char('@') + QString::number(window->current_device_index);
    }
    EXPECT_EQ(devices,
              (QStringList{QStringLiteral("null@1"), QStringLiteral("alsa/default@2"), QStringLiteral("auto@0")}));
    EXPECT_EQ(take_spoken(), (QStringList{QStringLiteral("Переключено на устройство Без звука"),
                                          QStringLiteral("Аудиоустройство: Без звука"),
                                          QStringLiteral("Переключено на устройство alsa/default"),
                                          QStringLiteral("Аудиоустройство: alsa/default"),
                                          QStringLiteral("Переключено на устройство Автовыбор"),
                                          QStringLiteral("Аудиоустройство: Автовыбор")}));
    EXPECT_EQ(take_sounds(), (QStringList{QStringLiteral("click"), QStringLiteral("click"), QStringLiteral("click")}));
}

// With a single entry the next index is again 0, but the device is still written and announced.
TEST_F(VideoOutputsTest, F8WithOneOutputWritesItAgain)
{
    window->audio_devices = {{QStringLiteral("auto"), QStringLiteral("Автовыбор")}};
    window->current_device_index = 0;
    // The player is first set to a device outside the list; otherwise a missing write would look
    // the same as a repeated "auto".
    ASSERT_TRUE(window->player->set_property(QStringLiteral("audio-device"), QStringLiteral("null")));
    QTest::keyClick(window.get(), Qt::Key_F8);
    EXPECT_EQ(property("audio-device"), QStringLiteral("auto"));
    EXPECT_EQ(window->current_device_index, 0);
    EXPECT_EQ(take_spoken(), (QStringList{QStringLiteral("Переключено на устройство Автовыбор"),
                                          QStringLiteral("Аудиоустройство: Автовыбор")}));
}

// An empty list has no next entry, so F8 keeps both device and index and only says that there are
// no outputs. Setting "null" first gives the player a known value that any write would replace.
TEST_F(VideoOutputsTest, F8WithoutOutputsChangesNothing)
{
    window->audio_devices.clear();
    window->current_device_index = 0;
    ASSERT_TRUE(window->player->set_property(QStringLiteral("audio-device"), QStringLiteral("null")));
    QTest::keyClick(window.get(), Qt::Key_F8);
    EXPECT_EQ(property("audio-device"), QStringLiteral("null"));
    EXPECT_EQ(window->current_device_index, 0);
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Нет доступных аудиоустройств")});
    // The click belongs to the key press itself and is heard even when nothing can be switched.
    EXPECT_EQ(take_sounds(), QStringList{QStringLiteral("click")});
}
