// The save: which parts count, the join list on disk, names that never meet an existing file, and a
// join that fails without losing the parts.
#include "recorder_fixtures.h"

#include <QDateTime>
#include <QRegularExpression>

namespace {

using namespace recorder_test;

const QString kEmpty = QStringLiteral("Запись пустая. Возможно, поток защищен или недоступен.");
const QString kSaved = QStringLiteral("Файл сохранен:\n");

class Saving : public RecorderTest {
protected:
    // Parts made from the head of a real MP3 stream, as a killed encoder leaves them.
    QString make_part(const QString& name, int bytes)
    {
        EXPECT_TRUE(QDir().mkpath(temp()));
        const QString path = temp() + QLatin1Char('/') + name;
        EXPECT_TRUE(write_bytes(path, test_audio().mp3.left(bytes)));
        return path;
    }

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
    const QString small = make_part(QStringLiteral("part_1.mp3"), 5120);
    const QString big = make_part(QStringLiteral("part_2.mp3"), 5121);
    const QString missing = temp() + QStringLiteral("/part_3.mp3");
    const QString bigger = make_part(QStringLiteral("part_0.mp3"), 40000);
    set_recording({small, big, missing, bigger}, true);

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
    for (int s = 0; s < 4; ++s) {
        const QString stamp = now.addSecs(s).toString(QStringLiteral("yyyyMMdd_HHmmss"));
        ASSERT_TRUE(write_bytes(temp() + QStringLiteral("/part_") + stamp + QStringLiteral(".mp3"), "x"));
    }
    QString failure;
    EXPECT_FALSE(recorder->_start_new_part(&failure));
    EXPECT_FALSE(recorder->_start_new_part(&failure));
    const QStringList names = parts();
    ASSERT_EQ(names.size(), 2);
    EXPECT_TRUE(names.at(0).endsWith(QStringLiteral("_2.mp3"))) << names.at(0).toStdString();
    if (names.at(0).left(names.at(0).size() - 6) == names.at(1).left(names.at(1).size() - 6)) {
        EXPECT_TRUE(names.at(1).endsWith(QStringLiteral("_3.mp3"))) << names.at(1).toStdString();
    }
    EXPECT_NE(names.at(0), names.at(1));

    ASSERT_TRUE(QDir().mkpath(records()));
    for (int s = 0; s < 4; ++s) {
        const QString stamp = now.addSecs(s).toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
        ASSERT_TRUE(write_bytes(records() + QStringLiteral("/s_") + stamp + QStringLiteral(".mp3"), ""));
    }
    {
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
    EXPECT_TRUE(recorder->is_paused());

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
    EXPECT_EQ(notes.texts().last(), QStringLiteral("Нечего сохранять"));
}

TEST_F(Saving, AJoinListThatCannotBeWrittenIsReported)
{
    ASSERT_TRUE(QDir().mkpath(records()));
    const QString part = make_part(QStringLiteral("part_1.mp3"), 20000);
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

}  // namespace
