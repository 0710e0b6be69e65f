// The recorder's playlist resolution in the caller's thread, against the fake server.
#include "recorder_fixtures.h"

#include "common/http_client.h"
#include "tests/support/fake_server.h"

#include <atomic>

namespace {

using wavelark_test::FakeServer;

// One row of the table: the server's reply at a path and the address that must come out of it. The
// first field is printed when a check fails, to tell the rows apart.
struct ResolveCase {
    const char* what;
    QString path;
    int status;
    QByteArray body;
    QString expected;  // "{own}" for the playlist's own URL
};

TEST(ResolveUrl, PlaylistsAndTheirFailures)
{
    FakeServer server;
    const QString own = QStringLiteral("{own}");
    // In the first row the header, the blank lines and the #EXTINF line are passed over, the
    // spaces round the entry are trimmed, and the second address is ignored. A \x escape takes in
    // every hex digit after it, so text placed right behind one must not begin with 0-9 or a-f.
    const ResolveCase cases[] = {
        {"first entry after comments and blank lines", "/a.m3u", 200,
         "#EXTM3U\r\n\r\n  \n#EXTINF:-1,x\n  http://radio.example/live%20one?x=1  \nhttp://second/\n",
         "http://radio.example/live%20one?x=1"},
        {"ending in capitals is fetched", "/B.M3U", 200, "http://radio.example/b\n", "http://radio.example/b"},
        {"old Mac line ends", "/mac.m3u", 200, "#EXTM3U\r#x\rhttps://radio.example/mac\r", "https://radio.example/mac"},
        {"Unicode line separator", "/ls.m3u", 200, "#c\xE2\x80\xA8http://radio.example/ls", "http://radio.example/ls"},
        {"invalid UTF-8 bytes dropped", "/bad.m3u", 200, "#x\nhttp://radio.example/\xFF\xFEok\n",
         "http://radio.example/ok"},
        {"a byte-order mark is no part of the entry", "/bom.m3u", 200, "\xEF\xBB\xBFhttp://radio.example/bom\n",
         "http://radio.example/bom"},
        {"only comments", "/empty.m3u", 200, "#EXTM3U\n\n#EXTINF:-1,x\n", own},
        {"error status", "/missing.m3u", 404, "http://radio.example/never\n", own},
        {"an entry that is no network stream", "/local.m3u", 200, "file:///etc/passwd\n", own},
        {"a bare path entry", "/path.m3u", 200, "/home/user/x.mp3\n", own},
    };
    // The playlist type is sent with every reply, the 404 included, so that row differs by its
    // status: its body holds a usable address that must not be taken.
    for (const ResolveCase& c : cases)
        server.set_reply(c.path, c.status, c.body, "audio/x-mpegurl");

    StreamRecorder recorder;
    for (const ResolveCase& c : cases) {
        const QString url = server.url(c.path);
        const QString expected = c.expected == own ? url : c.expected;
        // The spaces, tab and line break round the URL must be gone before it is fetched, and also
        // from the result when the playlist's own URL is returned.
        EXPECT_EQ(recorder._resolve_url(QStringLiteral("  ") + url + QStringLiteral("\t\n")), expected) << c.what;
        // One request for each playlist: neither an error nor a useless body makes the recorder
        // ask again.
        EXPECT_EQ(server.request_count(c.path), 1) << c.what;
    }
}

TEST(ResolveUrl, SendsTheUserAgentAndLeavesOtherUrlsAlone)
{
    FakeServer server;
    QString agent;
    // The handler runs in a thread of the server while the test reads the same string, so both
    // sides take this mutex.
    std::mutex agent_mutex;
    server.handle(QStringLiteral("/ua.m3u"), [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard<std::mutex> lock(agent_mutex);
        agent = QString::fromStdString(request.get_header_value("User-Agent"));
        response.set_content("http://radio.example/ua\n", "audio/x-mpegurl");
    });
    // If this list were fetched, its entry would be returned. The unchanged URL and the count of 0
    // below show that .m3u8 addresses are passed on unread.
    server.set_reply(QStringLiteral("/list.m3u8"), 200, "http://radio.example/hls\n");

    StreamRecorder recorder;
    EXPECT_EQ(recorder._resolve_url(server.url(QStringLiteral("/ua.m3u"))), QStringLiteral("http://radio.example/ua"));
    {
        std::lock_guard<std::mutex> lock(agent_mutex);
        EXPECT_EQ(agent, recorder.user_agent);
    }

    const QString hls = server.url(QStringLiteral("/list.m3u8"));
    EXPECT_EQ(recorder._resolve_url(QStringLiteral(" ") + hls + QStringLiteral(" ")), hls);
    EXPECT_EQ(server.request_count(QStringLiteral("/list.m3u8")), 0);
    // Qt compares a null and an empty string as equal, so this asks only for an empty result.
    EXPECT_EQ(recorder._resolve_url(QString()), QString());
    EXPECT_EQ(recorder._resolve_url(QStringLiteral(" /home/u/a.mp3 ")), QStringLiteral("/home/u/a.mp3"));
}

TEST(ResolveUrl, AServerThatDoesNotAnswerGivesThePlaylistsOwnUrl)
{
    FakeServer server;
    server.set_reply(QStringLiteral("/slow.m3u"), 200, "http://radio.example/late\n");
    // The reply above would be a valid one if waited for; only the 30-second stall makes the
    // recorder fall back to the URL it was given.
    server.set_stall(QStringLiteral("/slow.m3u"), 30000);
    StreamRecorder recorder;
    const QString url = server.url(QStringLiteral("/slow.m3u"));
    EXPECT_EQ(recorder._resolve_url(url), url);

    // Nothing listens here.
    const QString closed = QStringLiteral("http://127.0.0.1:9/x.m3u");
    EXPECT_EQ(recorder._resolve_url(closed), closed);
}

TEST(ResolveUrl, APlaylistThatDripsIsGivenUpWithinTheWholeFetchsBound)
{
    // One second of the client's time-outs lasts 50 ms here, so a byte every 15 ms is a byte every
    // 0.3 s: no wait for data ever runs out, and only the bound on the whole fetch ends it.
    FakeServer server;
    // Counted in the server's thread and read by the test, hence atomic.
    std::atomic<int> sent{0};
    std::atomic<bool> stop{false};
    server.handle(QStringLiteral("/drip.m3u"), [&](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("audio/x-mpegurl", [&](size_t, httplib::DataSink& sink) {
            // 200 bytes at 15 ms each last at least 3 seconds, which are 60 of the client's
            // shortened seconds. The flag ends the drip early once the test is over.
            if (stop.load() || sent.load() >= 200)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(300 / 20));
            sink.write("#", 1);
            ++sent;
            return true;
        });
    });
    // This setting belongs to the class and not to one client, so it has to be put back at the
    // end. The checks in between are EXPECTs for that reason too: a failing ASSERT would leave the
    // function before the reset.
    HttpClient::set_milliseconds_per_second(50);
    StreamRecorder recorder;
    const QString url = server.url(QStringLiteral("/drip.m3u"));
    EXPECT_EQ(recorder._resolve_url(url), url);
    // Given up while the server still had most of its drip to send.
    EXPECT_LT(sent.load(), 200);
    HttpClient::set_milliseconds_per_second(1000);
    // Lets the content provider return false at its next call, so the server need not send the
    // rest.
    stop = true;
}

}  // namespace
