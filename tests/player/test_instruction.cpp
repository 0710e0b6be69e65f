/*
 * Presses F12 on a real window and follows the instruction through sound_mixer's music channel:
 * start, pause, resume, a new start after the end, and the warning when the file cannot be played.
 * The fixture keeps a copy of the shipped instruction.wav beside it, so a test may delete or
 * overwrite the original, and TearDown puts the copy back. The channel is not reset by a new
 * window, so SetUp loads another sound to leave it idle before each test.
 */
#include "keys_support.h"
#include "modal_box.h"

#include <QDir>
#include <QFile>
#include <QTest>

// Each test may replace the program folder's instruction.wav; the shipped one is put back after.
class InstructionTest : public KeysTest {
protected:
    void SetUp() override
    {
        if (!QFile::exists(instruction()) && QFile::exists(kept()))
            QFile::rename(kept(), instruction());  // left over from an interrupted run
        // QFile::copy never overwrites, so it returns false when a kept copy is already there.
        // That is accepted: after a run cut short, the kept copy is the shipped file and
        // instruction.wav may be a test's own.
        ASSERT_TRUE(QFile::copy(instruction(), kept()) || QFile::exists(kept()));
        KeysTest::SetUp();
        open_window();
        // Back to "nothing started": loading halts whatever the music channel held.
        QString error;
        ASSERT_TRUE(sound_mixer::load_music(QDir(program_folder()).filePath(QStringLiteral("click.wav")), &error))
            << error.toStdString();
        ASSERT_FALSE(sound_mixer::music_busy());
    }

    void TearDown() override
    {
        sound_mixer::pause_music();
        KeysTest::TearDown();
        // QFile::rename does not replace an existing file, so whatever the test left has to go
        // first.
        QFile::remove(instruction());
        QFile::rename(kept(), instruction());
    }

    static QString instruction() { return program_folder() + QStringLiteral("/instruction.wav"); }
    static QString kept() { return program_folder() + QStringLiteral("/instruction.wav.kept"); }

    void press_f12() { QTest::keyClick(window.get(), Qt::Key_F12); }
};

TEST_F(InstructionTest, StartsPausesAndResumesAtTheSamePlace)
{
    press_f12();
    EXPECT_TRUE(sound_mixer::music_busy());
    // Getting well past zero first is what lets the later comparison tell a resume from a restart,
    // which would report a position below paused_at.
    ASSERT_TRUE(wait_until([] { return sound_mixer::music_position_ms() > 150; }));

    press_f12();
    EXPECT_FALSE(sound_mixer::music_busy());
    const double paused_at = sound_mixer::music_position_ms();
    EXPECT_GT(paused_at, 150);

    // Resumed, not started again: it goes on from where it stopped.
    press_f12();
    EXPECT_TRUE(sound_mixer::music_busy());
    EXPECT_GE(sound_mixer::music_position_ms(), paused_at);

    EXPECT_EQ(take_spoken(), (QStringList{QStringLiteral("Аудио инструкция"), QStringLiteral("Аудио инструкция"),
                                          QStringLiteral("Аудио инструкция")}));
    EXPECT_EQ(take_sounds(), (QStringList{QStringLiteral("click"), QStringLiteral("click"), QStringLiteral("click")}));
}

TEST_F(InstructionTest, StartsAgainAfterItEnded)
{
    QFile::remove(instruction());
    // The shipped file is swapped for a short one so that its end falls inside the wait below.
    ASSERT_TRUE(write_file(instruction(), silent_wav(300, 22050)));
    press_f12();
    EXPECT_TRUE(sound_mixer::music_busy());
    ASSERT_TRUE(wait_until([] { return !sound_mixer::music_busy(); }, 10000));
    // The position is back at zero after the end, so the next press has nothing to resume.
    EXPECT_EQ(sound_mixer::music_position_ms(), 0.0);

    press_f12();
    EXPECT_TRUE(sound_mixer::music_busy());
}

struct BrokenInstruction {
    // Becomes the last part of the test's name, so only letters, digits and underscores.
    const char* name;
    bool present;          // false: no file at all
    const char* expected;  // the text after the box's fixed part; nullptr: the mixer's own, any
};

class BrokenInstructionTest : public InstructionTest, public ::testing::WithParamInterface<BrokenInstruction> {};

TEST_P(BrokenInstructionTest, WarnsThenStillSpeaks)
{
    const BrokenInstruction& broken = GetParam();
    QFile::remove(instruction());
    if (broken.present) {
        ASSERT_TRUE(write_file(instruction(), "this is no sound file at all"));
    }

    // The modal box holds up press_f12 until it is closed, so the state at that moment is recorded
    // in the callback. Speech is taken there, which leaves only what follows the box for the check
    // after it.
    QStringList sounds_at_box;
    QStringList spoken_at_box;
    ModalBoxCloser closer([&] {
        sounds_at_box = sounds;
        spoken_at_box = take_spoken();
    });
    press_f12();

    ASSERT_EQ(closer.boxes.size(), 1);
    EXPECT_EQ(closer.boxes[0].title, QStringLiteral("Ошибка"));
    EXPECT_EQ(closer.boxes[0].icon, QMessageBox::Warning);
    const QString fixed = QStringLiteral("Не удалось воспроизвести файл инструкции: ");
    if (broken.expected) {
        EXPECT_EQ(closer.boxes[0].text, fixed + QString::fromUtf8(broken.expected) + instruction());
    } else {
        EXPECT_TRUE(closer.boxes[0].text.startsWith(fixed));
        EXPECT_GT(closer.boxes[0].text.size(), fixed.size());
    }
    EXPECT_EQ(sounds_at_box, QStringList{QStringLiteral("click")});
    EXPECT_TRUE(spoken_at_box.isEmpty());
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Аудио инструкция")});
    EXPECT_FALSE(sound_mixer::music_busy());
}

INSTANTIATE_TEST_SUITE_P(Files, BrokenInstructionTest,
                         ::testing::Values(BrokenInstruction{"Missing", false, "File not found: "},
                                           BrokenInstruction{"NotASoundFile", true, nullptr}),
                         [](const ::testing::TestParamInfo<BrokenInstruction>& info) {
                             return std::string(info.param.name);
                         });
