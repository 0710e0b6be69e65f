// The recorder's pure rules: station names, the argument lists of encoder, probe and join, the join
// list, and what the constructor sets up.
#include "recorder_fixtures.h"

#include "platform/paths.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

using recorder_test::files_in;

namespace {

// Pins down the recorder's static rules by comparing whole results with written-out expectations,
// so a changed option, order or line ending fails a test. The audio-length test takes ffmpeg as
// its reference: it writes generated MPEG audio to a temporary folder and sets audio_seconds
// against what ffmpeg_seconds works out from a packet listing. The construction test reads a fresh
// recorder's fields and compares them with paths built from the program folder and its parent. The
// tests share no state, so they can run in any order.
struct NameCase {
    const char* url;
    const char* name;
};

// The name comes from the last path segment, percent-decoded, without query, fragment, ";"
// parameters or the final extension; an empty result becomes "station". Characters other than
// Latin and Russian letters, digits, "_" and "-" turn into underscores. For live.stream.mp3 the
// last suffix goes, leaving live.stream, and the remaining dot makes it live_stream.
TEST(StationName, FromUrlsAndPaths)
{
    // Replacement is one underscore per character, and runs are not merged: two undecodable bytes
    // give "__", while an emoji, four bytes and two UTF-16 units, gives a single "_". A leading
    // dot starts no extension, hence "_aac".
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

// Whole lists are compared because ffmpeg's options are positional: those before -i apply to the
// input, those after it to the output file.
TEST(RecorderArguments, EncoderCopiesOrEncodesInTheFixedOrder)
{
    // The agent holds spaces, brackets and a semicolon, and the URL a space and an apostrophe.
    // Each must arrive as one untouched list element, with no shell-style quoting added.
    const QString agent = QStringLiteral("Agent/1.0 (x; y)");
    const QString url = QStringLiteral("http://127.0.0.1:8000/live it's");
    const QString part = QStringLiteral("/r/temp/stream_record_parts/part_20260101_120000.mp3");
    // The input is read for a few kilobytes and a tenth of a second before the encoder writes.
    const QStringList input{"-hide_banner",
                            "-loglevel",
                            "error",
                            "-user_agent",
                            agent,
                            "-reconnect",
                            "1",
                            "-reconnect_streamed",
                            "1",
                            "-reconnect_delay_max",
                            "5",
                            "-formatprobesize",
                            "4096",
                            "-probesize",
                            "4096",
                            "-analyzeduration",
                            "100000"};
    const QStringList head = input + QStringList{"-i", url, "-vn"};
    // Every packet is written out as it comes.
    const QStringList tail{"-metadata", "copyright=Wavelark", "-flush_packets", "1", "-f", "mp3", part};

    // The third argument chooses between encoding to 192k MP3 and copying the stream's packets;
    // nothing else in the list may change with it.
    const QStringList encoding = StreamRecorder::encoder_arguments(agent, url, true, part);
    EXPECT_EQ(encoding, (head + QStringList{"-acodec", "libmp3lame", "-b:a", "192k"} + tail));

    const QStringList copying = StreamRecorder::encoder_arguments(agent, url, false, part);
    EXPECT_EQ(copying, (head + QStringList{"-c:a", "copy"} + tail));

    // A live HLS list is read from its newest segment; the option is HLS's own, so only there.
    for (const char* hls : {"http://h/live.m3u8", "http://h/LIVE.M3U8?token=1"}) {
        // The second address, in upper case and with a query, shows that the playlist suffix is
        // found regardless of case and of what follows "?". The extra option has to stand before
        // -i, since it configures the reader of the list.
        const QString list = QString::fromLatin1(hls);
        EXPECT_EQ(StreamRecorder::encoder_arguments(agent, list, true, part),
                  (input
                   + QStringList{"-live_start_index", "-1", "-i", list, "-vn", "-acodec", "libmp3lame", "-b:a", "192k"}
                   + tail))
            << hls;
    }
}

// The probe's output format drops section wrappers and keys, which leaves the bare format name to
// read. In the join, -safe 0 is needed because ffmpeg's concat reader otherwise rejects absolute
// paths, and -nostdin keeps ffmpeg from reading the console.
TEST(RecorderArguments, ProbeAndJoin)
{
    EXPECT_EQ(StreamRecorder::probe_arguments(QStringLiteral("UA"), QStringLiteral("http://h/s")),
              (QStringList{"-v", "error", "-user_agent", "UA", "-show_entries", "format=format_name", "-of",
                           "default=noprint_wrappers=1:nokey=1", "-formatprobesize", "4096", "-probesize", "4096",
                           "-analyzeduration", "100000", "http://h/s"}));
    // Its error output, and nothing else, says why a join failed.
    EXPECT_EQ(StreamRecorder::join_arguments(QStringLiteral("/t/concat_list.txt"), QStringLiteral("/r/x.mp3")),
              (QStringList{"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "concat", "-safe", "0", "-i",
                           "/t/concat_list.txt", "-c", "copy", "/r/x.mp3"}));
}

// Paths stand in single quotes, where concat knows no escape, so an apostrophe closes the quotes,
// follows as \' and opens them again. Two apostrophes in a row therefore produce that sequence
// twice.
TEST(RecorderJoinList, OneQuotedLinePerPartWithCrLf)
{
    struct Case {
        QStringList parts;
        QByteArray text;
        // Start offsets in seconds, matched to parts by position. The vector may be empty while
        // there are parts; then only file lines are written.
        std::vector<double> inpoints;
    };
    // In the second case 0.0 adds nothing after the first part, 4.1251 is rounded to 4.125, and
    // 0.05 is padded to 0.050. No parts at all give an empty text.
    const Case cases[] = {
        {{}, "", {}},
        // A part that starts later says where, in milliseconds; a zero in-point is no line.
        {{"/p/a.mp3", "/p/b.mp3", "/p/c.mp3"},
         "file '/p/a.mp3'\r\nfile '/p/b.mp3'\r\ninpoint 4.125\r\nfile '/p/c.mp3'\r\ninpoint 0.050\r\n",
         {0.0, 4.1251, 0.05}},
        {{"/r/temp/stream_record_parts/part_1.mp3"}, "file '/r/temp/stream_record_parts/part_1.mp3'\r\n", {}},
        {{"/it's/a.mp3", "/b''c/d.mp3"}, "file '/it'\\''s/a.mp3'\r\nfile '/b'\\'''\\''c/d.mp3'\r\n", {}},
        {{QString::fromUtf8("/Музыка/part.mp3")}, "file '/Музыка/part.mp3'\r\n", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StreamRecorder::join_list(c.parts, c.inpoints), c.text)
            << c.parts.join(QLatin1Char('|')).toStdString();
}

// The station's share is limited to 200 bytes of UTF-8, cut between characters. The stamp adds 20
// bytes and "_99.mp3" another 7, so the longest name comes to 227 bytes.
TEST(RecorderFinalName, FitsEveryFileSystemWhateverTheStation)
{
    const QDateTime when(QDate(2026, 3, 4), QTime(5, 6, 7));
    const QString stamp = QStringLiteral("_2026-03-04_05-06-07");
    struct Case {
        QString station;
        QString kept;  // the station's part of the name
    };
    // At the 200-byte limit, 300 Latin letters shrink to 200, 300 Cyrillic ones to 100, and 60
    // four-byte symbols to 50. The mixed name loses its whole last letter and ends at 199 bytes,
    // because half a character would be broken UTF-8.
    const QString latin(300, QLatin1Char('a'));
    const QString cyrillic(300, QChar(0x0416));                            // two bytes each
    const QString mixed = QString(199, QLatin1Char('b')) + QChar(0x0416);  // 201 bytes: the last one goes
    const QString astral = QString::fromUcs4(U"\U0001F3B5").repeated(60);  // four bytes each
    const Case cases[] = {
        {QStringLiteral("live"), QStringLiteral("live")},
        {latin, latin.left(200)},
        {cyrillic, cyrillic.left(100)},
        {mixed, mixed.left(199)},
        {astral, QString::fromUcs4(U"\U0001F3B5").repeated(50)},
    };
    for (const Case& c : cases) {
        const QString name = StreamRecorder::final_base_name(c.station, when);
        EXPECT_EQ(name, c.kept + stamp) << c.station.size();
        // With ".mp3" and a "_99" of a name taken, within ext4's 255 bytes and NTFS's 255 units.
        const QString longest = name + QStringLiteral("_99.mp3");
        EXPECT_LE(longest.toUtf8().size(), 255);
        EXPECT_LE(longest.size(), 255);
    }
}

// What ffmpeg itself counts: the time of the end of the last packet it reads.
double ffmpeg_seconds(const QString& path)
{
    // Copying into framemd5 lists each packet on standard output without decoding the audio, so
    // the times are those of the packets as ffmpeg's reader cut them.
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral(WAVELARK_FFMPEG),
                 {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
                  QStringLiteral("-map"), QStringLiteral("0:a:0"), QStringLiteral("-c"), QStringLiteral("copy"),
                  QStringLiteral("-f"), QStringLiteral("framemd5"), QStringLiteral("-")});
    // False means a timeout or a process that failed to start. The resulting -1 cannot pass the
    // test's demand for more than 5 seconds.
    if (!ffmpeg.waitForFinished(60000))
        return -1;
    // framemd5: stream, dts, pts, duration, size, hash; in the stream's time base, "#tb 0: 1/N".
    double base = 0;
    double end = -1;
    for (const QByteArray& line : ffmpeg.readAllStandardOutput().split('\n')) {
        // The prefix is seven characters long, hence mid(7). The header precedes the packet rows,
        // so the base is known before it is used: "1/48000" gives 1/48000 of a second per tick.
        if (line.startsWith("#tb 0: ")) {
            const QList<QByteArray> fraction = line.mid(7).split('/');
            base = fraction.size() == 2 ? fraction[0].toDouble() / fraction[1].toDouble() : 0;
        } else if (!line.startsWith('#') && !line.trimmed().isEmpty()) {
            // Every row overwrites the end, so the last packet decides. With a base of 1/48000, a
            // pts of 48000 and a duration of 1152 give 49152 / 48000 = 1.024 seconds.
            const QList<QByteArray> fields = line.split(',');
            if (fields.size() >= 4)
                end = (fields[2].trimmed().toDouble() + fields[3].trimmed().toDouble()) * base;
        }
    }
    return end;
}

// The cases vary what fixes a frame's length in time: MPEG version, layer and sample rate. An
// MPEG-1 layer III frame holds 1152 samples, an MPEG-2 or 2.5 one 576, so at 8 kHz a frame lasts
// 0.072 s and two fit into the 0.15 s tolerance.
TEST(RecorderAudioSeconds, CountsTheFramesOfEveryKindOfMpegAudioAsFfmpegReadsThem)
{
    struct Case {
        const char* what;
        QStringList codec;
        // The container format handed to make_audio; only the layer II case replaces the default.
        QString format = QStringLiteral("mp3");
    };
    const Case cases[] = {
        {"MPEG-1 layer III, CBR, stereo, an Info frame",
         {"-ar", "44100", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k"}},
        {"MPEG-1 layer III, VBR, mono, a Xing frame", {"-ar", "48000", "-ac", "1", "-c:a", "libmp3lame", "-q:a", "4"}},
        {"MPEG-2 layer III, 22.05 kHz", {"-ar", "22050", "-ac", "1", "-c:a", "libmp3lame", "-b:a", "32k"}},
        {"MPEG-2.5 layer III, 8 kHz", {"-ar", "8000", "-ac", "1", "-c:a", "libmp3lame", "-b:a", "16k"}},
        {"MPEG-1 layer II", {"-ar", "48000", "-ac", "2", "-c:a", "mp2", "-b:a", "192k"}, QStringLiteral("mp2")},
        {"no tag, no Info frame",
         {"-ar", "44100", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "320k", "-write_xing", "0", "-id3v2_version", "0"}},
    };
    QTemporaryDir folder;
    for (const Case& c : cases) {
        const QByteArray bytes = recorder_test::make_audio(c.codec, c.format);
        ASSERT_FALSE(bytes.isEmpty()) << c.what;
        const QString path = folder.filePath(QStringLiteral("a.mp3"));
        ASSERT_TRUE(recorder_test::write_bytes(path, bytes));
        const double expected = ffmpeg_seconds(path);
        // Guards the comparison below: a failed ffmpeg run or a very short file would make
        // agreement meaningless.
        ASSERT_GT(expected, 5.0) << c.what;
        // ffmpeg leaves out the encoder's delay and padding that an Info frame names: two frames
        // at most, 0.15 s at 8 kHz.
        EXPECT_NEAR(StreamRecorder::audio_seconds(path).value_or(-1), expected, 0.15) << c.what;

        // Cut in the middle of a frame, with junk in front: the whole frames between still count.
        const QByteArray cut = QByteArray("junk before") + bytes.left(bytes.size() / 2);
        // The expectation is measured again on the cut file. A count taken from a leading Xing or
        // Info frame would still claim the full length here and miss by about half.
        ASSERT_TRUE(recorder_test::write_bytes(path, cut));
        EXPECT_NEAR(StreamRecorder::audio_seconds(path).value_or(-1), ffmpeg_seconds(path), 0.15) << c.what;
    }
}

TEST(RecorderConstruction, NamesFoldersFromTheProgramFolderAndTouchesNothing)
{
    const QString program_folder = QString::fromStdString(platform::program_folder());
    const QString root = QFileInfo(program_folder).path();
    // Listed before the recorder exists and compared again at the end, so a records or temp folder
    // created by the constructor would show up as a new name.
    const QStringList before = QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    StreamRecorder recorder;
    // Declared after the recorder, so the lock is released before the recorder and its mutex are
    // destroyed. The mutex is not recursive: code added below must not call anything that locks it
    // again.
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.process, nullptr);
    EXPECT_TRUE(recorder.recording_parts.isEmpty());
    EXPECT_FALSE(recorder.paused);
    EXPECT_TRUE(recorder.reencode);
    EXPECT_EQ(recorder.user_agent,
              QStringLiteral("Marvik/2.1.0 (Linux; U; Android 14; 22126RN91Y Build/UP1A.231005.007)"));
    EXPECT_EQ(recorder.base_dir, program_folder);
    // Recordings and temporary parts go under the parent of the program folder, while the two
    // ffmpeg tools are expected beside the program itself.
    EXPECT_EQ(recorder.root_dir, root);
    EXPECT_EQ(recorder.records_dir, root + QStringLiteral("/records"));
    EXPECT_EQ(recorder.temp_dir, root + QStringLiteral("/temp/stream_record_parts"));
    EXPECT_EQ(recorder.ffmpeg_path, program_folder + QStringLiteral("/ffmpeg"));
    EXPECT_EQ(recorder.ffprobe_path, program_folder + QStringLiteral("/ffprobe"));
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
}

}  // namespace
