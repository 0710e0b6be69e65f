// The recorder's pure rules: station names, the argument lists of encoder, probe and join, the join
// list, and what the constructor sets up.
#include "recorder_fixtures.h"

#include "platform/paths.h"

#include <QCoreApplication>
#include <QFileInfo>

using recorder_test::files_in;

namespace {

// Both texts are UTF-8 bytes and go through QString::fromUtf8() before they are compared.
struct NameCase {
    const char* url;
    const char* name;
};

TEST(StationName, FromUrlsAndPaths)
{
    // The name is the last path segment without query, fragment, ";" parameters and final suffix;
    // what isn't a Latin or Cyrillic letter, digit, "-" or "_" turns into "_". "live.stream.mp3"
    // gives "live_stream", while ".aac" has nothing before its dot and gives "_aac". The four
    // bytes of "%F0%9F%98%80" are one character and give one "_", but the two invalid bytes
    // "%FF%FE" give two. With nothing left, the name is "station".
    const NameCase cases[] = {
        {"http://host/path/%D0%A0%D0%B0%D0%B4%D0%B8%D0%BE%20%D0%A0%D0%BE%D0%BA.aac", "Радио_Рок"},
        {"http://host/path/Радио%20Рок.aac", "Радио_Рок"},
        {"http://host/", "station"},
        {"http://host", "station"},
        {"/", "station"},
        {"", "station"},
        {"http://host/live.stream.mp3", "live_stream"},
        {"http://host/stream/", "stream"},
        {"http://host/a/b/stream?x=1.mp3#frag", "stream"},
        {"http://host/dir/name;type=a.mp3", "name"},
        {"http://host/dir/.aac", "_aac"},
        {"http://host/a%2Eb.mp3", "a_b"},
        {"http://host/a+b.mp3", "a_b"},
        {"http://host/Caf%C3%A9.mp3", "Caf_"},
        {"http://host/Café", "Caf_"},
        {"http://host/%FF%FE.mp3", "__"},
        {"http://host/%F0%9F%98%80x", "_x"},
        {"http://host/Ёлка-ёж_2.ogg", "Ёлка-ёж_2"},
        {"http://host/Straße.ogg", "Stra_e"},
        {"C:\\Music\\Song Name.mp3", "Song_Name"},
        {"C:song.mp3", "song"},
        {"/home/user/Музыка/Вечер.flac", "Вечер"},
        {"rtmp://host:1935/live/channel1", "channel1"},
        {"http://user@host:8000/;", "station"},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(StreamRecorder::extract_station_name(QString::fromUtf8(c.url)), QString::fromUtf8(c.name)) << c.url;
}

TEST(RecorderArguments, EncoderCopiesOrEncodesInTheFixedOrder)
{
    // The spaces, the semicolon and the quote must arrive unchanged inside single elements: an
    // argument list isn't split by a shell, so quoting them would alter the values.
    const QString agent = QStringLiteral("Agent/1.0 (x; y)");
    const QString url = QStringLiteral("http://127.0.0.1:8000/live it's");
    const QString part = QStringLiteral("/r/temp/stream_record_parts/part_20260101_120000.mp3");
    // The order matters to ffmpeg, where options apply to the next file named. The user agent and
    // the reconnect settings must stand before "-i", and "-vn" after it belongs to the output.
    const QStringList head{"-hide_banner", "-loglevel", "error", "-user_agent", agent, "-reconnect", "1",
                           "-reconnect_streamed", "1", "-reconnect_delay_max", "5", "-i", url, "-vn"};
    const QStringList tail{"-metadata", "copyright=Wavelark", "-f", "mp3", part};

    const QStringList encoding = StreamRecorder::encoder_arguments(agent, url, true, part);
    // 14 shared arguments, 4 for the codec and bit rate and 5 at the end make 23; copying needs 2
    // for the codec and comes to 21.
    EXPECT_EQ(encoding, (head + QStringList{"-acodec", "libmp3lame", "-b:a", "192k"} + tail));
    EXPECT_EQ(encoding.size(), 23);

    const QStringList copying = StreamRecorder::encoder_arguments(agent, url, false, part);
    EXPECT_EQ(copying, (head + QStringList{"-c:a", "copy"} + tail));
    EXPECT_EQ(copying.size(), 21);
}

TEST(RecorderArguments, ProbeAndJoin)
{
    // The output format strips the section wrappers and the key, so ffprobe prints the bare format
    // name and the caller has no "format_name=" to cut off.
    EXPECT_EQ(StreamRecorder::probe_arguments(QStringLiteral("UA"), QStringLiteral("http://h/s")),
              (QStringList{"-v", "error", "-user_agent", "UA", "-show_entries", "format=format_name", "-of",
                           "default=noprint_wrappers=1:nokey=1", "http://h/s"}));
    // "-safe 0" is needed because the join list holds absolute paths, which ffmpeg's concat reader
    // refuses by default.
    EXPECT_EQ(StreamRecorder::join_arguments(QStringLiteral("/t/concat_list.txt"), QStringLiteral("/r/x.mp3")),
              (QStringList{"-f", "concat", "-safe", "0", "-i", "/t/concat_list.txt", "-c", "copy", "/r/x.mp3"}));
}

TEST(RecorderJoinList, OneQuotedLinePerPartWithCrLf)
{
    struct Case {
        QStringList parts;
        QByteArray text;
    };
    // A quote can't be escaped inside a quoted text, so it closes the text, adds an escaped quote
    // and opens it again: "it's" becomes it'\''s. Two quotes in a row give that sequence twice.
    // The last line ends in CR LF too, and an empty list gives an empty text.
    const Case cases[] = {
        {{}, ""},
        {{"/r/temp/stream_record_parts/part_1.mp3"}, "file '/r/temp/stream_record_parts/part_1.mp3'\r\n"},
        {{"/it's/a.mp3", "/b''c/d.mp3"}, "file '/it'\\''s/a.mp3'\r\nfile '/b'\\'''\\''c/d.mp3'\r\n"},
        {{QString::fromUtf8("/Музыка/part.mp3")}, "file '/Музыка/part.mp3'\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StreamRecorder::join_list(c.parts), c.text) << c.parts.join(QLatin1Char('|')).toStdString();
}

TEST(RecorderConstruction, NamesFoldersFromTheProgramFolderAndTouchesNothing)
{
    const QString program_folder = QString::fromStdString(platform::program_folder());
    const QString root = QFileInfo(program_folder).path();
    // A snapshot of the top level, where a "records" or "temp" folder made by the constructor
    // would appear. It is compared again at the end.
    const QStringList before = QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    StreamRecorder recorder;
    // Declared after the recorder and therefore destroyed before it, so the mutex is released
    // while it still exists.
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.process, nullptr);
    EXPECT_TRUE(recorder.recording_parts.isEmpty());
    EXPECT_FALSE(recorder.paused);
    EXPECT_TRUE(recorder.reencode);
    EXPECT_EQ(recorder.user_agent,
              QStringLiteral("Marvik/2.1.0 (Linux; U; Android 14; 22126RN91Y Build/UP1A.231005.007)"));
    EXPECT_EQ(recorder.base_dir, program_folder);
    EXPECT_EQ(recorder.root_dir, root);
    EXPECT_EQ(recorder.records_dir, root + QStringLiteral("/records"));
    EXPECT_EQ(recorder.temp_dir, root + QStringLiteral("/temp/stream_record_parts"));
    EXPECT_EQ(recorder.ffmpeg_path, program_folder + QStringLiteral("/ffmpeg"));
    EXPECT_EQ(recorder.ffprobe_path, program_folder + QStringLiteral("/ffprobe"));
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
}

}  // namespace
