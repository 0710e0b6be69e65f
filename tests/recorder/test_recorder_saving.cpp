// The save: which parts count, the join list on disk, names that never meet an existing file, and a
// join that fails without losing the parts.
#include "recorder_fixtures.h"

#include <QDateTime>
#include <QRegularExpression>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace {

using namespace recorder_test;

const QString kEmpty = QStringLiteral("Запись пустая. Возможно, поток защищен или недоступен.");
// Only the beginning of the note; the file's name follows it, and the tests cut the name out by
// this string's length.
const QString kSaved = QStringLiteral("Файл сохранен:\n");

// These tests put the parts and the recorder's state in place by hand and then call
// stop_recording, so no stream or encoder is needed.
class Saving : public RecorderTest {
protected:
    // Parts made from the head of a real MP3 stream, as a killed encoder leaves them.
    QString make_part(const QString& name, int bytes)
    {
        // EXPECT and not ASSERT, because a failing ASSERT returns without a value and cannot be
        // used in a function that returns one.
        EXPECT_TRUE(QDir().mkpath(temp()));
        const QString path = temp() + QLatin1Char('/') + name;
        // left() gives the whole array when asked for more than it has, so the sizes passed in
        // must not exceed the test MP3's own.
        EXPECT_TRUE(write_bytes(path, test_audio().mp3.left(bytes)));
        return path;
    }

    // Puts the recorder in the state it has with these parts recorded, replacing any list from
    // before. The station name "s" makes the saved files begin with "s_".
    void set_recording(const QStringList& listed, bool is_paused)
    {
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->recording_parts = listed;
        recorder->station_name = QStringLiteral("s");
        recorder->paused = is_paused;
    }
};

TEST_F(Saving, OnlyPartsLargerThan5120BytesAreJoinedInTheirOrder)
{
    ASSERT_TRUE(QDir().mkpath(records()));
    // The limit from both sides: 5120 bytes are too few, 5121 are enough.
    const QString small = make_part(QStringLiteral("part_1.mp3"), 5120);
    const QString big = make_part(QStringLiteral("part_2.mp3"), 5121);
    // Listed but never created; it must be passed over without failing the save.
    const QString missing = temp() + QStringLiteral("/part_3.mp3");
    // Last in the list although its name sorts first, so a join in the order of names would be
    // noticed.
    const QString bigger = make_part(QStringLiteral("part_0.mp3"), 40000);
    set_recording({small, big, missing, bigger}, true);

    // The join list is deleted with the parts once the save is over. Holding the note keeps the
    // recorder at that point while the list is read, so this has to be set up before the stop.
    notes.hold(kSaved);
    recorder->stop_recording();
    ASSERT_TRUE(notes.wait_until_open());
    QFile list(temp() + QStringLiteral("/concat_list.txt"));
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    EXPECT_EQ(list.readAll(), StreamRecorder::join_list({big, bigger}));
    notes.release();
    ASSERT_TRUE(eventually([&] { return idle(); }));

    const QStringList saved = files_in(records());
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(notes.texts(), QStringList{kSaved + saved.first()});
    // Joined by copying: both counted parts, one after the other.
    const qint64 size = QFileInfo(records() + QLatin1Char('/') + saved.first()).size();
    EXPECT_GT(size, 40000);
    // Both counted parts make 45121 bytes, and 2048 are allowed for what the container adds, which
    // gives 47169. With the 5120-byte part joined as well it would be at least 50241.
    EXPECT_LT(size, 40000 + 5121 + 2048);
    EXPECT_FALSE(recorder->is_paused());
    EXPECT_TRUE(files_in(temp()).isEmpty());
}

TEST_F(Saving, PartsOf5120BytesOrLessMakeAnEmptyRecordingThatStaysPaused)
{
    const QString small = make_part(QStringLiteral("part_1.mp3"), 5120);
    const QString tiny = make_part(QStringLiteral("part_2.mp3"), 10);
    set_recording({small, tiny}, true);
    recorder->stop_recording();
    ASSERT_TRUE(notes.wait_for_count(1));
    ASSERT_TRUE(eventually([&] { return idle(); }));
    EXPECT_EQ(notes.texts(), QStringList{kEmpty});
    // Nothing was saved, so nothing is cleared: the pause, the list and both files stay as they
    // were before the stop.
    EXPECT_TRUE(recorder->is_paused());
    EXPECT_EQ(parts(), (QStringList{small, tiny}));
    EXPECT_EQ(files_in(temp()), (QStringList{QStringLiteral("part_1.mp3"), QStringLiteral("part_2.mp3")}));
}

TEST_F(Saving, PartsAndFinalFilesWithinOneSecondGetDistinctNames)
{
    {
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->ffmpeg_path = root + QStringLiteral("/App/ffmpeg");  // no encoder: only names are made
        recorder->stream_url = QStringLiteral("http://127.0.0.1:9/x.mp3");
    }
    ASSERT_TRUE(QDir().mkpath(temp()));
    // A file of the same name already on disk, for this second and the next few.
    const QDateTime now = QDateTime::currentDateTime();
    // The clock may move on before the names are made, so the names of the next three seconds are
    // taken as well.
    for (int s = 0; s < 4; ++s) {
        const QString stamp = now.addSecs(s).toString(QStringLiteral("yyyyMMdd_HHmmss"));
        ASSERT_TRUE(write_bytes(temp() + QStringLiteral("/part_") + stamp + QStringLiteral(".mp3"), "x"));
    }
    QString failure;
    // The start fails for want of an encoder, but the name it chose stays in the list, which is
    // what the test looks at.
    EXPECT_FALSE(recorder->_start_new_part(&failure));
    EXPECT_FALSE(recorder->_start_new_part(&failure));
    const QStringList names = parts();
    ASSERT_EQ(names.size(), 2);
    EXPECT_TRUE(names.at(0).endsWith(QStringLiteral("_2.mp3"))) << names.at(0).toStdString();
    // Six characters, "_2.mp3" or "_3.mp3", are cut off to compare the time stamps. If both starts
    // fell within one second, the second must go on to _3. If the second changed in between, _2 is
    // right for both.
    if (names.at(0).left(names.at(0).size() - 6) == names.at(1).left(names.at(1).size() - 6)) {
        EXPECT_TRUE(names.at(1).endsWith(QStringLiteral("_3.mp3"))) << names.at(1).toStdString();
    }
    EXPECT_NE(names.at(0), names.at(1));

    ASSERT_TRUE(QDir().mkpath(records()));
    for (int s = 0; s < 4; ++s) {
        const QString stamp = now.addSecs(s).toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
        // Empty on purpose: a size of 0 later shows that a file was not written over. The stamp is
        // laid out differently here because final names are not built like part names.
        ASSERT_TRUE(write_bytes(records() + QStringLiteral("/s_") + stamp + QStringLiteral(".mp3"), ""));
    }
    {
        // The join needs a working ffmpeg, so the real one is put back before the stop.
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->ffmpeg_path = QStringLiteral(WAVELARK_FFMPEG);
    }
    set_recording({make_part(QStringLiteral("part_a.mp3"), 20000)}, true);
    recorder->stop_recording();
    ASSERT_TRUE(notes.wait_for_count(1));
    ASSERT_TRUE(eventually([&] { return idle(); }));
    const QString text = notes.texts().first();
    ASSERT_TRUE(text.startsWith(kSaved)) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("_2.mp3"))) << text.toStdString();
    EXPECT_GT(QFileInfo(records() + QLatin1Char('/') + text.mid(kSaved.size())).size(), 0);
    // Apart from the new file with _2, everything in the folder must still be the empty files
    // placed above.
    for (const QString& name : files_in(records())) {
        if (!name.endsWith(QStringLiteral("_2.mp3"))) {
            EXPECT_EQ(QFileInfo(records() + QLatin1Char('/') + name).size(), 0) << name.toStdString();
        }
    }
}

TEST_F(Saving, AFailedJoinKeepsThePartsForTheNextStop)
{
    const QString part = make_part(QStringLiteral("part_1.mp3"), 20000);
    set_recording({part}, false);
    // "records" was deleted during the recording.
    recorder->stop_recording();
    ASSERT_TRUE(notes.wait_for_count(1));
    ASSERT_TRUE(eventually([&] { return idle(); }));
    // The reason is ffmpeg's own, as the system words it.
    EXPECT_EQ(notes.texts().first(), QStringLiteral("Ошибка сохранения: No such file or directory"));
    EXPECT_EQ(parts(), QStringList{part});
    EXPECT_TRUE(QFileInfo::exists(part));
    // The recording was not paused before the stop. The failed save leaves it paused with its part
    // kept, so another stop can try again.
    EXPECT_TRUE(recorder->is_paused());

    // With the folder back, the same part is saved by the second stop without being set up again.
    ASSERT_TRUE(QDir().mkpath(records()));
    recorder->stop_recording();
    ASSERT_TRUE(notes.wait_for_count(2));
    EXPECT_TRUE(notes.texts().last().startsWith(kSaved));
    ASSERT_TRUE(eventually([&] { return idle(); }));
    EXPECT_EQ(files_in(records()).size(), 1);
    EXPECT_TRUE(files_in(temp()).isEmpty());

    // The list is empty after a save: a second stop has nothing to save.
    recorder->stop_recording();
    ASSERT_TRUE(notes.wait_for_count(3));
    // An empty list has its own message, different from the one for parts that are too small.
    EXPECT_EQ(notes.texts().last(), QStringLiteral("Нечего сохранять"));
}

TEST_F(Saving, AJoinListThatCannotBeWrittenIsReported)
{
    ASSERT_TRUE(QDir().mkpath(records()));
    const QString part = make_part(QStringLiteral("part_1.mp3"), 20000);
    // A folder cannot be opened for writing as a file, so the list fails before any join begins;
    // that is why "records" must stay empty.
    ASSERT_TRUE(QDir().mkpath(temp() + QStringLiteral("/concat_list.txt")));  // a folder in its place
    set_recording({part}, true);
    recorder->stop_recording();
    ASSERT_TRUE(notes.wait_for_count(1));
    const QString text = notes.texts().first();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Ошибка сохранения: "))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("concat_list.txt"))) << text.toStdString();
    EXPECT_TRUE(files_in(records()).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(part));
}

// A small file system of its own, full after a few blocks, mounted where the test says.
class SmallDisk {
public:
    // Mounting needs rights that the test may not have. The constructor does not fail then, so a
    // caller must ask mounted() before relying on the size limit.
    SmallDisk(const QString& folder, const char* size) : folder_(folder)
    {
        QDir().mkpath(folder);
        const std::string options = std::string("size=") + size;
        // The size goes to tmpfs as a mount option, "size=64k" for instance. On failure errno is
        // read at once, before another call can change it.
        mounted_ =
            ::mount("tmpfs", folder.toLocal8Bit().constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_)
            why_ = std::strerror(errno);
    }
    // Also runs when an ASSERT leaves the test early, so the mount does not stay behind.
    ~SmallDisk() { unmount(); }
    // May be called more than once: the flag makes the destructor's call do nothing after a test
    // has unmounted by itself. MNT_DETACH takes the folder away even if something still has a file
    // open there.
    void unmount()
    {
        if (mounted_)
            ::umount2(folder_.toLocal8Bit().constData(), MNT_DETACH);
        mounted_ = false;
    }
    bool mounted() const { return mounted_; }
    std::string why() const { return why_; }
    // Fills what is left with one file.
    void fill(const QString& name)
    {
        QFile filler(folder_ + QLatin1Char('/') + name);
        // Unbuffered, so each write reaches the file system at once and a full disk shows in its
        // result.
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return;
        const QByteArray block(4096, 'f');
        // Ends at the first write that stores less than a whole block or fails.
        while (filler.write(block) == block.size()) {}
        filler.write(QByteArray(1, 'f'));
    }

private:
    QString folder_;
    bool mounted_ = false;
    std::string why_;
};

TEST_F(Saving, AJoinOntoAFullDiskIsAFailureAndKeepsTheParts)
{
    // Seven seconds of parts; "records" holds 64 KiB.
    const QString first = make_part(QStringLiteral("part_1.mp3"), 60000);
    const QString second = make_part(QStringLiteral("part_2.mp3"), 60000);
    // If the part's seconds cannot be read this is -1, and the length expected at the end becomes
    // -2, which no saved file can match.
    const double each = StreamRecorder::audio_seconds(first).value_or(-1);
    // Mounted after the parts were made, and over "records" only: the parts lie in the other
    // folder and keep their room. Together they have 120000 bytes, while the disk holds 65536.
    SmallDisk disk(records(), "64k");
    if (!disk.mounted())
        GTEST_SKIP() << "no small file system can be mounted here: " << disk.why();
    set_recording({first, second}, true);
    recorder->stop_recording();
    ASSERT_TRUE(notes.wait_for_count(1));
    ASSERT_TRUE(eventually([&] { return idle(); }));
    EXPECT_EQ(notes.texts(), QStringList{QStringLiteral("Ошибка сохранения: No space left on device")});
    // What the join left is no recording; the parts are, and they wait for the next stop.
    EXPECT_TRUE(files_in(records()).isEmpty()) << files_in(records()).join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(parts(), (QStringList{first, second}));
    EXPECT_EQ(QFileInfo(first).size(), 60000);
    EXPECT_EQ(QFileInfo(second).size(), 60000);
    EXPECT_TRUE(recorder->is_paused());

    // Takes the small disk away and brings back the ordinary folder beneath it, which has room, so
    // the next stop can save the same parts.
    disk.unmount();
    recorder->stop_recording();
    ASSERT_TRUE(notes.wait_for_count(2));
    ASSERT_TRUE(eventually([&] { return idle(); }));
    const QStringList saved = files_in(records());
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(notes.texts().last(), kSaved + saved.first());
    EXPECT_NEAR(probe_file(records() + QLatin1Char('/') + saved.first()).value(QStringLiteral("duration")).toDouble(),
                2 * each, 0.3);
    EXPECT_TRUE(files_in(temp()).isEmpty());
}

TEST_F(Saving, AJoinListOnAFullDiskIsAFailureAndKeepsTheParts)
{
    ASSERT_TRUE(QDir().mkpath(records()));
    // Here the temporary folder is the small one, so it must be mounted before the part is made; a
    // part written earlier would be hidden beneath the mount.
    SmallDisk disk(temp(), "64k");
    if (!disk.mounted())
        GTEST_SKIP() << "no small file system can be mounted here: " << disk.why();
    const QString part = make_part(QStringLiteral("part_1.mp3"), 30000);
    // Makes sure that the part fitted on the disk whole, before the filler takes the rest.
    ASSERT_EQ(QFileInfo(part).size(), 30000);
    disk.fill(QStringLiteral("filler"));
    set_recording({part}, true);
    recorder->stop_recording();
    ASSERT_TRUE(notes.wait_for_count(1));
    ASSERT_TRUE(eventually([&] { return idle(); }));
    // The path in the message tells this failure from that of the join: it was the list that could
    // not be written, and "records" stays empty.
    EXPECT_EQ(notes.texts().first(), QStringLiteral("Ошибка сохранения: No space left on device: '") + temp()
                                         + QStringLiteral("/concat_list.txt'"));
    EXPECT_TRUE(files_in(records()).isEmpty());
    EXPECT_EQ(parts(), QStringList{part});
    EXPECT_EQ(QFileInfo(part).size(), 30000);
    EXPECT_TRUE(recorder->is_paused());
}

TEST_F(Saving, ThePartsSecondsAreCountedFromTheirPackets)
{
    // What the join is checked against: a real part's seconds, none for a missing file or bytes
    // that hold no audio.
    ASSERT_TRUE(QDir().mkpath(records()));
    const QString part = make_part(QStringLiteral("part_1.mp3"), 60000);
    set_recording({part}, true);
    // The expected length is the part's share of the whole MP3, which lasts six seconds. At about
    // 16000 bytes a second, 60000 bytes are 3.75 seconds.
    EXPECT_NEAR(StreamRecorder::audio_seconds(part).value_or(-1), 60000 * 6.0 / test_audio().mp3.size(), 0.1);
    EXPECT_FALSE(StreamRecorder::audio_seconds(temp() + QStringLiteral("/none.mp3")));
    // 9000 bytes are over the 5120 limit, so size alone would let this file count; it still has no
    // seconds of audio.
    ASSERT_TRUE(write_bytes(temp() + QStringLiteral("/junk.mp3"), QByteArray(9000, 'j')));
    EXPECT_FALSE(StreamRecorder::audio_seconds(temp() + QStringLiteral("/junk.mp3")));
}

}  // namespace
