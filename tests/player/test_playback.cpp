#include "keys_support.h"
#include "modal_box.h"

#include "common/http_client.h"
#include "tests/support/hostile_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCodec>

#include <atomic>
#include <functional>

namespace {

// The escaped form, as it goes into a URL. The tests register the reply under the decoded path
// "/server/db/Rock/Jazz FM.m3u", so the two spellings must be changed together.
const QString PLAYLIST_PATH = QStringLiteral("/server/db/Rock/Jazz%20FM.m3u");

}  // namespace

// Fixture with an open window and an empty tree. GoogleTest builds a new object for each test, so
// window_loads starts empty and window_requests starts at zero without any reset here.
class PlaybackTest : public KeysTest {
protected:
    void SetUp() override
    {
        KeysTest::SetUp();
        // Installed before open_window(), so a load made while the window opens would be recorded
        // too. value(1) gives an empty string when "loadfile" comes without an argument, where an
        // index would be out of range.
        MpvPlayer::set_command_observer([this](const QStringList& args) {
            if (!args.isEmpty() && args.first() == QStringLiteral("loadfile"))
                window_loads.append(args.value(1));
        });
        open_window();
        clear_tree();
    }
    void TearDown() override
    {
        // The observer is set on the class, not on one player, and it captures this fixture. Left
        // in place, it would be called by a later test's player after the fixture is gone.
        MpvPlayer::set_command_observer({});
        KeysTest::TearDown();
    }

    // What the window itself handed to libmpv. (libmpv, handed a playlist URL, may meanwhile open it
    // and expand the playlist itself under its own safety rules, which changes its own playlist.)
    QStringList window_loads;

    // Makes a one-station tree and presses Enter on it.
    void activate(const QString& text, const QString& data)
    {
        clear_tree();
        QTreeWidgetItem* item = top(text, data);
        window->tree_widget->setCurrentItem(item);
        // Selecting the item may speak or click by itself. Dropping that here leaves only what
        // Enter causes for the test to check.
        take_spoken();
        take_sounds();
        // keyClick delivers the key before it returns, so callers can check the window's state on
        // the next line. A test that expects an error box must create its ModalBoxCloser before
        // calling activate().
        QTest::keyClick(window.get(), Qt::Key_Return);
    }

    // libmpv reports the flag as "yes" or "no". A property that cannot be read gives an empty
    // string, which equals neither, so a failed read cannot pass for a paused player.
    QString paused() const { return window->player->get_property(QStringLiteral("pause")).value_or(QString()); }

    // Serves body at path and counts the window's own requests: libmpv, which is handed the
    // station's URL first, fetches it too, but with its user agent; the window sends none.
    void serve_playlist(const QString& path, const QByteArray& body)
    {
        // The body is captured by value because requests arrive long after this function has
        // returned and its argument is gone.
        server.handle(path, [this, body](const httplib::Request& request, httplib::Response& response) {
            if (!request.has_header("User-Agent"))
                ++window_requests;
            response.set_content(body.toStdString(), "audio/x-mpegurl");
        });
    }

    // Atomic because the server's handler raises it on another thread while the test reads it. It
    // is declared before server and so destroyed after it: a handler still running during shutdown
    // finds a live counter.
    std::atomic<int> window_requests{0};

    wavelark_test::HostileServer server;
    QTemporaryDir dir;
};

TEST_F(PlaybackTest, CatalogueStationPlaysTheFirstEntryOfItsPlaylist)
{
    // The playlist names two entries. Only this one has a reply behind it, and the later checks
    // compare against this exact address.
    const QString first = server.url(QStringLiteral("/streams/one.wav"));
    server.set_reply(QStringLiteral("/streams/one.wav"), 200, silent_wav(3000), "audio/wav");
    serve_playlist(QStringLiteral("/server/db/Rock/Jazz FM.m3u"),
                   "#EXTM3U\n#EXTINF:-1,Jazz FM\n" + first.toUtf8() + "\nhttp://127.0.0.1:1/second.mp3\n");
    // A null output keeps libmpv playing the entry without a sound card, so its path stays readable.
    window->player->set_property(QStringLiteral("ao"), QStringLiteral("null"));
    ModalBoxCloser closer;
    activate(QStringLiteral("Jazz FM"), server.url(PLAYLIST_PATH));

    // The playlist's URL has been replaced by its entry on both sides: in what the window
    // remembers and in what was last loaded.
    EXPECT_EQ(window->current_stream, first);
    EXPECT_EQ(loaded(), first);
    // libmpv opens files in the background, so its path changes some time after the load command
    // and has to be waited for.
    EXPECT_TRUE(wait_until([&] { return window->player->get_property(QStringLiteral("path")) == first; }));
    // Exactly one fetch by the window. libmpv's own request for the same URL carries a User-Agent
    // header and is not counted.
    EXPECT_EQ(window_requests, 1);
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Играет Jazz FM")});
    EXPECT_EQ(take_sounds(), QStringList{QStringLiteral("click")});
    EXPECT_TRUE(closer.boxes.isEmpty());
}

// One row of the failure table: the reply to serve and where the expected error text comes from.
struct FetchFailure {
    const char* name;
    int status;
    QByteArray body;
    const char* own_text;  // nullptr: the HTTP client's own text for the reply
};

class PlaylistFailureTest : public PlaybackTest, public ::testing::WithParamInterface<FetchFailure> {};

TEST_P(PlaylistFailureTest, ShowsTheErrorBoxAndKeepsThePlaylistUrl)
{
    const FetchFailure& failure = GetParam();
    server.set_reply(QStringLiteral("/server/db/Rock/Jazz FM.m3u"), failure.status, failure.body, "audio/x-mpegurl");
    const QString url = server.url(PLAYLIST_PATH);
    // For rows without own_text the expected wording is taken from a direct request to the same
    // URL. The 404 row therefore follows whatever HttpClient says about a 404, while the
    // LocalFileEntry row is held to its fixed sentence.
    const QString reason = failure.own_text ? QString::fromUtf8(failure.own_text)
                                            : HttpClient().get(url, {10, 0, kPlaylistMaxBody, {}, {}}).error;
    // An empty reason would reduce the check below to the bare prefix, so the test stops here
    // instead.
    ASSERT_FALSE(reason.isEmpty());

    // Separates what was spoken up to the box from what came after it. The list is declared before
    // closer because the callback writes to it by reference and must not outlive it.
    QStringList spoken_while_open;
    ModalBoxCloser closer([&] { spoken_while_open = take_spoken(); });
    activate(QStringLiteral("Jazz FM"), url);

    // ASSERT rather than EXPECT: the lines below index boxes[0], which must exist.
    ASSERT_EQ(closer.boxes.size(), 1);
    EXPECT_EQ(closer.boxes[0].title, QStringLiteral("Ошибка"));
    EXPECT_EQ(closer.boxes[0].text, QStringLiteral("Не удалось загрузить поток: ") + reason);
    EXPECT_EQ(closer.boxes[0].icon, QMessageBox::Critical);
    // Nothing was started, so nothing is said to play: not before the box, not after it.
    EXPECT_TRUE(spoken_while_open.isEmpty()) << spoken_while_open.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(take_spoken().isEmpty());
    // After a failure the window still remembers the playlist's URL and does not go back to an
    // empty stream.
    EXPECT_EQ(window->current_stream, url);
    EXPECT_EQ(window_loads, QStringList{url}) << "only the playlist URL was handed to libmpv";
}

// The rows with status 200 fail after a successful download, because the body yields no entry that
// may be played. In OnlyCommentsAndBlanks each line either starts with "#" or holds nothing but
// white space, so no entry is left and the text is the same as for an empty body. The lambda names
// each test after its row, so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Replies, PlaylistFailureTest,
    ::testing::Values(FetchFailure{"NotFound", 404, "missing", nullptr},
                      FetchFailure{"Refused", 403, "forbidden", nullptr},
                      FetchFailure{"LocalFileEntry", 200, "file:///etc/passwd\n",
                                   "Адрес file:///etc/passwd не является сетевым потоком."},
                      FetchFailure{"ServerError", 503, "", nullptr},
                      FetchFailure{"OnlyCommentsAndBlanks", 200, "#EXTM3U\n\n   \r\n#EXTINF:-1,x\n\t\n",
                                   "Файл .m3u не содержит ссылок на потоки."},
                      FetchFailure{"EmptyBody", 200, "", "Файл .m3u не содержит ссылок на потоки."}),
    [](const ::testing::TestParamInfo<FetchFailure>& info) { return std::string(info.param.name); });

TEST_F(PlaybackTest, NoConnectionGivesTheClientsText)
{
    // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
    // without any outside network.
    const QString url = QStringLiteral("http://127.0.0.1:1/server/db/x.m3u");
    const QString reason = HttpClient().get(url, {10, 0, kPlaylistMaxBody, {}, {}}).error;
    ModalBoxCloser closer;
    activate(QStringLiteral("x"), url);
    ASSERT_EQ(closer.boxes.size(), 1);
    // libcurl's text names how long the attempt took, which differs from one attempt to the next.
    const QRegularExpression duration(QStringLiteral("after \\d+ ms"));
    // Both texts are normalised before they are compared: "after 0 ms" and "after 3 ms" both
    // become "after N ms". QString::replace edits in place, so it works on copies here.
    EXPECT_EQ(QString(closer.boxes[0].text).replace(duration, QStringLiteral("after N ms")),
              QString(QStringLiteral("Не удалось загрузить поток: ") + reason)
                  .replace(duration, QStringLiteral("after N ms")));
    EXPECT_EQ(window->current_stream, url);
}

// One row of the parsing table: a reply body with its content type, and the address that must come
// out of it.
struct PlaylistEntry {
    const char* name;
    QByteArray body;
    // The whole header value, parameters included: the DeclaredCharset row depends on the charset
    // given here to have its body decoded.
    QByteArray content_type;
    // The address after decoding, so "my%20song.mp3" in the body is expected as "my song.mp3".
    QString expected;
};

class PlaylistEntryTest : public PlaybackTest, public ::testing::WithParamInterface<PlaylistEntry> {};

TEST_P(PlaylistEntryTest, FirstEntryBecomesTheStream)
{
    const PlaylistEntry& entry = GetParam();
    server.set_reply(QStringLiteral("/server/db/Rock/Jazz FM.m3u"), 200, entry.body, entry.content_type);
    ModalBoxCloser closer;
    activate(QStringLiteral("Jazz FM"), server.url(PLAYLIST_PATH));
    EXPECT_TRUE(closer.boxes.isEmpty());
    // What the window remembers and what was loaded must agree. If only one of them were decoded,
    // one of these two checks would fail.
    EXPECT_EQ(window->current_stream, entry.expected);
    EXPECT_EQ(loaded(), entry.expected);
}

// Percent escapes are decoded but "+" is kept, and "%zz" stays as it is because it has no hex
// digits. Lines may end with a lone carriage return, a Unicode line or paragraph separator, or a
// form feed. A declared charset is used for decoding, and without one the body is read as UTF-8.
// Take care when editing the "\x" escapes: they swallow each hex digit that follows, so "\x0Chttp"
// works only because "h" is not one.
INSTANTIATE_TEST_SUITE_P(
    Bodies, PlaylistEntryTest,
    ::testing::Values(
        PlaylistEntry{"HeaderAndInfoLines", "#EXTM3U\r\n#EXTINF:-1,Jazz\r\nhttp://127.0.0.1:1/live\r\n",
                      "audio/x-mpegurl", QStringLiteral("http://127.0.0.1:1/live")},
        PlaylistEntry{"PercentBlank", "http://127.0.0.1:1/my%20song.mp3\n", "audio/x-mpegurl",
                      QStringLiteral("http://127.0.0.1:1/my song.mp3")},
        PlaylistEntry{"PlusStays", "http://127.0.0.1:1/a+b.mp3\n", "audio/x-mpegurl",
                      QStringLiteral("http://127.0.0.1:1/a+b.mp3")},
        PlaylistEntry{"PercentUtf8AndStrayPercent", "http://127.0.0.1:1/%D0%A0%D0%B0%zz\n", "audio/x-mpegurl",
                      QStringLiteral("http://127.0.0.1:1/Ра%zz")},
        PlaylistEntry{"CarriageReturnsOnly", "#EXTM3U\r#x\rhttp://127.0.0.1:1/cr\r", "audio/x-mpegurl",
                      QStringLiteral("http://127.0.0.1:1/cr")},
        PlaylistEntry{"UnicodeLineSeparator", "#EXTM3U\xE2\x80\xA8http://127.0.0.1:1/ls\xE2\x80\xA9#y",
                      "audio/x-mpegurl", QStringLiteral("http://127.0.0.1:1/ls")},
        PlaylistEntry{"FormFeed", "#c\x0Chttp://127.0.0.1:1/ff", "audio/x-mpegurl",
                      QStringLiteral("http://127.0.0.1:1/ff")},
        PlaylistEntry{
            "DeclaredCharset",
            QTextCodec::codecForName("windows-1251")->fromUnicode(QStringLiteral("#Радио\nhttp://127.0.0.1:1/Радио\n")),
            "audio/x-mpegurl; charset=windows-1251", QStringLiteral("http://127.0.0.1:1/Радио")},
        PlaylistEntry{"Utf8WithoutCharset", "http://127.0.0.1:1/\xD0\xA0\xD0\xB0\xD0\xB4\n", "audio/x-mpegurl",
                      QStringLiteral("http://127.0.0.1:1/Рад")}),
    [](const ::testing::TestParamInfo<PlaylistEntry>& info) { return std::string(info.param.name); });

// What a hostile server can send for a station: each reply ends in the error box, nothing of it is
// played, and the window answers the very next key. Time-outs run at a tenth of their length.
struct HostilePlaylist {
    const char* name;
    // A function rather than a body, because some rows need a reply that never ends, which
    // set_reply() with its fixed body cannot give.
    std::function<void(wavelark_test::HostileServer&, const QString& path)> serve;
    QString reason;  // the box's text after "Не удалось загрузить поток: ", or its beginning with "*"
};

QString refused(const QString& entry)
{
    return QStringLiteral("Адрес ") + entry + QStringLiteral(" не является сетевым потоком.");
}

// Wraps a fixed body as a serve function. The rows are built before any fixture exists, so the
// server comes in as an argument later and the body is kept by value.
std::function<void(wavelark_test::HostileServer&, const QString&)> playlist_with(const QByteArray& body)
{
    return [body](wavelark_test::HostileServer& s, const QString& path) {
        s.set_reply(path, 200, body, "audio/x-mpegurl");
    };
}

class HostilePlaylistTest : public PlaybackTest, public ::testing::WithParamInterface<HostilePlaylist> {
protected:
    void SetUp() override
    {
        PlaybackTest::SetUp();
        // One second of time-out now lasts 100 ms, so a limit of 10 s is reached after 1 s.
        HttpClient::set_milliseconds_per_second(100);
    }
    void TearDown() override
    {
        // The scale belongs to the class and outlives this fixture. Without the reset, later tests
        // in the same process would run with time-outs ten times too short.
        HttpClient::set_milliseconds_per_second(1000);
        PlaybackTest::TearDown();
    }
};

TEST_P(HostilePlaylistTest, ShowsTheErrorBoxAndTheWindowAnswersTheNextKey)
{
    const HostilePlaylist& c = GetParam();
    c.serve(server, QStringLiteral("/server/db/Rock/Jazz FM.m3u"));
    const QString url = server.url(PLAYLIST_PATH);

    ModalBoxCloser closer;
    QElapsedTimer timer;
    timer.start();
    // Enter returns only after the fetch has ended and the box has been closed, so the time
    // measured covers the whole failure.
    activate(QStringLiteral("Jazz FM"), url);
    const qint64 elapsed = timer.elapsed();

    ASSERT_EQ(closer.boxes.size(), 1);
    const QString prefix = QStringLiteral("Не удалось загрузить поток: ");
    // A trailing "*" asks for a match of the beginning only: "Operation timed out after *" accepts
    // any number of milliseconds. chopped(1) removes the star before the comparison.
    if (c.reason.endsWith(QLatin1Char('*')))
        EXPECT_TRUE(closer.boxes[0].text.startsWith(prefix + c.reason.chopped(1)))
            << closer.boxes[0].text.toStdString();
    else
        EXPECT_EQ(closer.boxes[0].text, prefix + c.reason);
    // The entry is never handed to libmpv: the playlist URL stays the window's only load. (libmpv
    // may meanwhile open that URL and expand the playlist itself, under its own safety rules.)
    EXPECT_EQ(window->current_stream, url);
    EXPECT_EQ(window_loads, QStringList{url});
    // The whole fetch is bounded by its total time-out (10 s, here 1 s), whatever the server does.
    EXPECT_LT(elapsed, 5000);

    // Whatever the failed station left behind is dropped, so the next check hears only the F6
    // press.
    take_spoken();
    QTest::keyClick(window.get(), Qt::Key_F6);
    // The volume starts at 50 and a press adds 10. Hearing 60 shows that the window handles keys
    // again and that the press was taken once.
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Громкость 60 процентов")});
}

// EndlessBody ends by size: the 8-byte header and sixteen chunks of 65536 bytes make 1048584
// bytes, just over the limit of 1048576. EndlessDrip ends by time instead. In FileUrl a playable
// second entry follows the refused one and must not be used as a fallback. EncodedFileUrl shows
// that the address is judged after percent decoding, not as it was sent. BlanksBeforeHash is an
// entry because "#" is not the first character of its line.
INSTANTIATE_TEST_SUITE_P(
    Replies, HostilePlaylistTest,
    ::testing::Values(
        HostilePlaylist{"EndlessBody",
                        [](wavelark_test::HostileServer& s, const QString& path) {
                            s.endless(path, "#EXTM3U\n", QByteArray(64 * 1024, '#'), "audio/x-mpegurl");
                        },
                        QStringLiteral("reply larger than 1048576 bytes")},
        HostilePlaylist{"EndlessDrip",
                        [](wavelark_test::HostileServer& s, const QString& path) {
                            s.endless_drip(path, "#EXTINF:-1,x\n", 2, 200, "audio/x-mpegurl");
                        },
                        QStringLiteral("Operation timed out after *")},
        HostilePlaylist{"FileUrl", playlist_with("#EXTM3U\nfile:///etc/passwd\nhttp://127.0.0.1:1/second\n"),
                        refused(QStringLiteral("file:///etc/passwd"))},
        HostilePlaylist{"AbsolutePath", playlist_with("/etc/passwd\n"), refused(QStringLiteral("/etc/passwd"))},
        HostilePlaylist{"UncPath", playlist_with("\\\\server\\share\\a.mp3\n"),
                        refused(QStringLiteral("\\\\server\\share\\a.mp3"))},
        HostilePlaylist{"DrivePath", playlist_with("C:\\Music\\a.mp3\n"), refused(QStringLiteral("C:\\Music\\a.mp3"))},
        HostilePlaylist{"LavfiThroughAv", playlist_with("av://lavfi:amovie=/etc/passwd\n"),
                        refused(QStringLiteral("av://lavfi:amovie=/etc/passwd"))},
        HostilePlaylist{"Lavfi", playlist_with("lavfi://sine\n"), refused(QStringLiteral("lavfi://sine"))},
        HostilePlaylist{"Memory", playlist_with("memory://#EXTM3U\n"), refused(QStringLiteral("memory://#EXTM3U"))},
        HostilePlaylist{"EncodedFileUrl", playlist_with("file%3A%2F%2F%2Fetc%2Fpasswd\n"),
                        refused(QStringLiteral("file:///etc/passwd"))},
        // The first entry decides, found as ever: a line with blanks before its "#" is one.
        HostilePlaylist{"BlanksBeforeHash", playlist_with("#EXTM3U\n   #not a comment  \nhttp://127.0.0.1:1/b\n"),
                        refused(QStringLiteral("#not a comment"))},
        HostilePlaylist{"RelativeName", playlist_with("#EXTM3U\nstreams/relative.mp3\n"),
                        refused(QStringLiteral("streams/relative.mp3"))}),
    [](const ::testing::TestParamInfo<HostilePlaylist>& info) { return std::string(info.param.name); });

// The counterpart of the refusals above. "HTTPS" in capitals checks that the scheme is recognised
// in either case, and the address must still reach the player in its original spelling.
TEST_F(PlaybackTest, NetworkSchemesArePlayed)
{
    for (const QString& stream :
         {QStringLiteral("HTTPS://127.0.0.1:1/live"), QStringLiteral("rtsp://127.0.0.1:1/cam"),
          QStringLiteral("mmsh://127.0.0.1:1/radio"), QStringLiteral("rtmp://127.0.0.1:1/app/key")}) {
        SCOPED_TRACE(stream.toStdString());
        // Each round replaces the reply at the same path, so the station's URL stays the same and
        // only the entry changes.
        server.set_reply(QStringLiteral("/server/db/Rock/Jazz FM.m3u"), 200, stream.toUtf8() + "\n", "audio/x-mpegurl");
        // Created anew in each round, so a box from an earlier address is not counted against the
        // next one.
        ModalBoxCloser closer;
        activate(QStringLiteral("Jazz FM"), server.url(PLAYLIST_PATH));
        EXPECT_TRUE(closer.boxes.isEmpty());
        EXPECT_EQ(window->current_stream, stream);
    }
}

// Catalogue URLs hold decoded names: a "#" or "?" in them is part of a name and is sent escaped.
TEST_F(PlaybackTest, CatalogueNamesWithHashAndQuestionMarkAreFetchedEscaped)
{
    // Makes the test server's catalogue the window's own, so that the station's address lies under
    // server_url.
    window->server_url = server.catalogue_url();
    serve_playlist(QStringLiteral("/server/db/a#b/q?x.m3u"), "http://127.0.0.1:1/escaped\n");
    ModalBoxCloser closer;
    // The address is put together with raw "#" and "?". Sent as it stands, "#" would start a
    // fragment and the request would stop at ".../a".
    activate(QStringLiteral("q?x"), server.catalogue_url() + QStringLiteral("a#b/q?x.m3u"));
    EXPECT_TRUE(closer.boxes.isEmpty());
    EXPECT_EQ(window->current_stream, QStringLiteral("http://127.0.0.1:1/escaped"));
    EXPECT_EQ(window_requests, 1);
    // targets() is checked for the escaped spelling, because the handler's path above is the
    // decoded one and could not show how the request was written.
    EXPECT_TRUE(server.targets().contains(QStringLiteral("/server/db/a%23b/q%3Fx.m3u")))
        << server.targets().join(QLatin1Char(' ')).toStdString();
}

// The check for a playlist to fetch is case-sensitive: ".M3U" goes straight to libmpv.
TEST_F(PlaybackTest, UpperCaseM3uIsLoadedDirectly)
{
    // The reply is served only so that an unwanted fetch would show, as a counted request and as
    // the "never" address in current_stream.
    serve_playlist(QStringLiteral("/server/db/Loud.M3U"), "http://127.0.0.1:1/never\n");
    const QString url = server.url(QStringLiteral("/server/db/Loud.M3U"));
    activate(QStringLiteral("Loud"), url);
    EXPECT_EQ(window_requests, 0);
    EXPECT_EQ(window->current_stream, url);
    EXPECT_EQ(window_loads, QStringList{url});
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Играет Loud")});
}

TEST_F(PlaybackTest, FavoriteM3uIsLoadedDirectly)
{
    serve_playlist(QStringLiteral("/server/db/Rock/Jazz FM.m3u"), "http://127.0.0.1:1/never\n");
    // The station and URL are the ones that are fetched and replaced in the first test. This flag
    // alone makes the window hand the playlist over as it is.
    window->in_favorites_mode = true;
    activate(QStringLiteral("Jazz FM"), server.url(PLAYLIST_PATH));
    EXPECT_EQ(window_requests, 0);
    EXPECT_EQ(window_loads, QStringList{server.url(PLAYLIST_PATH)});
}

TEST_F(PlaybackTest, PausedPlayerStaysPausedOnANewStation)
{
    server.set_reply(QStringLiteral("/server/db/Rock/Jazz FM.m3u"), 200, "http://127.0.0.1:1/next.mp3\n",
                     "audio/x-mpegurl");
    QTest::keyClick(window.get(), Qt::Key_F1);
    // If F1 did not pause the player, the last check of this test would say nothing about keeping
    // the pause, so the test stops here.
    ASSERT_EQ(paused(), QStringLiteral("yes"));
    activate(QStringLiteral("Jazz FM"), server.url(PLAYLIST_PATH));
    EXPECT_EQ(loaded(), QStringLiteral("http://127.0.0.1:1/next.mp3"));
    // Loading the entry must not clear the pause set before it.
    EXPECT_EQ(paused(), QStringLiteral("yes"));
}

TEST_F(PlaybackTest, LocalMediaFileIsLoadedTwice)
{
    const QString song = dir.filePath(QStringLiteral("song.wav"));
    ASSERT_TRUE(write_file(song, silent_wav(2000)));
    // Only the difference matters, since the window may already have loaded something before this
    // point.
    const int before = load_id();
    activate(QStringLiteral("song.wav"), song);
    // A media file on disk stands for itself, yet it is loaded once as the selected item and once
    // more as the resolved stream.
    EXPECT_EQ(load_id(), before + 2);
    EXPECT_EQ(loaded(), song);
    EXPECT_EQ(window->current_stream, song);
    EXPECT_EQ(take_spoken(), QStringList{QStringLiteral("Играет song.wav")});
}

TEST_F(PlaybackTest, LocalPlaylistIsReplacedByItsEntry)
{
    const QString song = dir.filePath(QStringLiteral("song.wav"));
    ASSERT_TRUE(write_file(song, silent_wav(2000)));
    const QString list = dir.filePath(QStringLiteral("list.m3u"));
    // The blanks around the path must be trimmed. Otherwise the name would not match the file and
    // loaded() would differ from song.
    ASSERT_TRUE(write_file(list, "#EXTM3U\n  " + song.toUtf8() + "  \n"));
    const int before = load_id();
    ModalBoxCloser closer;
    activate(QStringLiteral("list.m3u"), list);
    // The first load is the list itself, the second its entry.
    EXPECT_EQ(load_id(), before + 2);
    EXPECT_EQ(loaded(), song);
    EXPECT_EQ(window->current_stream, song);
    EXPECT_TRUE(closer.boxes.isEmpty());
}

TEST_F(PlaybackTest, UnreadableLocalM3uGoesToTheFetch)
{
    // A regular file whose read fails, for root too.
    const QString list = dir.filePath(QStringLiteral("broken.m3u"));
    // The link gives the unreadable target a name ending in ".m3u", which is what sends the window
    // down the playlist path. It needs the /proc file system of Linux.
    ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/mem"), list));
    // When the local read fails, the path goes to the HTTP client as if it were a URL. The box
    // must show that client's error, so the same call supplies the expected text.
    const QString reason = HttpClient().get(list, {10, 0, kPlaylistMaxBody, {}, {}}).error;
    ModalBoxCloser closer;
    activate(QStringLiteral("broken.m3u"), list);
    ASSERT_EQ(closer.boxes.size(), 1);
    EXPECT_EQ(closer.boxes[0].text, QStringLiteral("Не удалось загрузить поток: ") + reason);
    EXPECT_EQ(window->current_stream, list);
    // With no entry to replace it, the list stays the last thing loaded.
    EXPECT_EQ(loaded(), list);
}

TEST_F(PlaybackTest, PlsWithEmptyFirstEntryPlaysTheFileItself)
{
    const QString pls = dir.filePath(QStringLiteral("radio.pls"));
    // File1 is present but empty. The address in File2 must not be taken in its place.
    ASSERT_TRUE(write_file(pls, "[playlist]\nFile1=\nFile2=http://127.0.0.1:1/second\nNumberOfEntries=2\n"));
    const int before = load_id();
    ModalBoxCloser closer;
    activate(QStringLiteral("radio.pls"), pls);
    // One load only: no entry was found, so no second load follows, and unlike the .m3u failures
    // this shows no box.
    EXPECT_EQ(load_id(), before + 1);
    EXPECT_EQ(loaded(), pls);
    EXPECT_EQ(window->current_stream, pls);
    EXPECT_TRUE(closer.boxes.isEmpty());
}

TEST_F(PlaybackTest, VolumeStaysWithinBoundsAndIsWrittenAtThem)
{
    auto volume_property = [&] {
        return window->player->get_property(QStringLiteral("volume")).value_or(QString()).toDouble();
    };
    QStringList expected;
    // Starting from 50, the six presses announce 40, 30, 20, 10, 0 and 0. The press at the bound
    // is still spoken.
    for (int step = 0; step < 6; ++step) {
        QTest::keyClick(window.get(), Qt::Key_F5);
        expected << QStringLiteral("Громкость %1 процентов").arg(std::max(40 - 10 * step, 0));
    }
    EXPECT_EQ(take_spoken(), expected);
    EXPECT_EQ(window->volume, 0);
    // libmpv changed behind the window's back: the next press at the bound writes 0 again.
    window->player->set_property(QStringLiteral("volume"), QStringLiteral("33"));
    QTest::keyClick(window.get(), Qt::Key_F5);
    EXPECT_EQ(volume_property(), 0.0);

    // Set directly to save fourteen presses. The first F6 reaches 200 and the second stays there.
    window->volume = 190;
    QTest::keyClick(window.get(), Qt::Key_F6);
    QTest::keyClick(window.get(), Qt::Key_F6);
    EXPECT_EQ(window->volume, 200);
    // The same check at the upper bound: the window's own value is already 200, and the press must
    // still write it to libmpv.
    window->player->set_property(QStringLiteral("volume"), QStringLiteral("120"));
    QTest::keyClick(window.get(), Qt::Key_F6);
    EXPECT_EQ(volume_property(), 200.0);
    // The first phrase belongs to the F5 press made at volume 0, since the speech was last taken
    // before it. The other three are the F6 presses.
    EXPECT_EQ(take_spoken(),
              (QStringList{QStringLiteral("Громкость 0 процентов"), QStringLiteral("Громкость 200 процентов"),
                           QStringLiteral("Громкость 200 процентов"), QStringLiteral("Громкость 200 процентов")}));
}

TEST_F(PlaybackTest, SeeksBeforeAnythingPlayedOnlyClick)
{
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // Showing and activating the window may make sounds of its own, which would spoil the count of
    // four clicks.
    take_sounds();
    ::testing::internal::CaptureStdout();
    // F11 and Shift+X seek forward, F10 and Shift+Z back. The order of the presses fixes the order
    // of the lines expected below.
    QTest::keyClick(window.get(), Qt::Key_F11);
    QTest::keyClick(window.get(), Qt::Key_F10);
    QTest::keyClick(window.get(), Qt::Key_X, Qt::ShiftModifier);
    QTest::keyClick(window.get(), Qt::Key_Z, Qt::ShiftModifier);
    // GetCapturedStdout also ends the capture, so it is called once and its text is kept for both
    // loops.
    const QStringList lines = QString::fromStdString(::testing::internal::GetCapturedStdout()).split(QLatin1Char('\n'));
    EXPECT_TRUE(take_spoken().isEmpty());
    EXPECT_EQ(take_sounds(), (QStringList{QStringLiteral("click"), QStringLiteral("click"), QStringLiteral("click"),
                                          QStringLiteral("click")}));
    QStringList seek_lines;
    // Other output may be mixed in, so only lines starting with "seek_" count. The part before the
    // first colon is kept: "seek_forward error: reason" becomes "seek_forward error".
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("seek_")))
            seek_lines << line.section(QLatin1Char(':'), 0, 0);
    }
    EXPECT_EQ(seek_lines, (QStringList{QStringLiteral("seek_forward error"), QStringLiteral("seek_backward error"),
                                       QStringLiteral("seek_forward error"), QStringLiteral("seek_backward error")}));
    // The reason after "error: " comes from the player and its wording is not fixed here. It only
    // must not be empty.
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("seek_"))) {
            EXPECT_GT(line.section(QStringLiteral("error: "), 1).size(), 0) << line.toStdString();
        }
    }
}

TEST_F(PlaybackTest, SeeksInALoadedFileAreConfirmed)
{
    const QString song = dir.filePath(QStringLiteral("song.wav"));
    ASSERT_TRUE(write_file(song, silent_wav(20000)));
    // Without a sound card libmpv would drop the audio and end the file at once.
    window->player->set_property(QStringLiteral("ao"), QStringLiteral("null"));
    // Paused before the load, so the position moves only through the seeks and can be compared
    // with fixed numbers.
    window->player->set_property(QStringLiteral("pause"), QStringLiteral("yes"));
    // Loaded through the player directly, without the window's station handling and its
    // announcement.
    ASSERT_TRUE(window->player->command({QStringLiteral("loadfile"), song, QStringLiteral("replace")}));
    // The load finishes in the background. A seek sent before the file is seekable and has a
    // position would fail, as in the test above.
    ASSERT_TRUE(wait_until([&] {
        return window->player->get_flag(QStringLiteral("seekable")).value_or(false)
               && window->player->get_property(QStringLiteral("time-pos")).has_value();
    }));
    take_spoken();
    take_sounds();
    QTest::keyClick(window.get(), Qt::Key_X, Qt::ShiftModifier);
    // A seek takes effect later, so the position is polled. The limit of 4.9 leaves room for a
    // landing just short of 5 seconds.
    EXPECT_TRUE(wait_until([&] {
        return window->player->get_property(QStringLiteral("time-pos")).value_or(QString()).toDouble() >= 4.9;
    }));
    QTest::keyClick(window.get(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    // From about 5 seconds back by 5 gives about 0. A position that cannot be read counts as 9
    // here, because the empty string used above would convert to 0 and pass at once.
    EXPECT_TRUE(wait_until([&] {
        return window->player->get_property(QStringLiteral("time-pos")).value_or(QStringLiteral("9")).toDouble() < 1.0;
    }));
    EXPECT_EQ(take_spoken(), (QStringList{QStringLiteral("Перемотка вперед на 5 секунд"),
                                          QStringLiteral("Перемотка назад на 5 секунд")}));
    EXPECT_EQ(take_sounds(), (QStringList{QStringLiteral("click"), QStringLiteral("click")}));
}
