/*
 * Drives HttpClient against real servers on loopback and checks the results of get and download.
 * HttpClientTest runs an httplib server on its own thread and records targets, headers and client
 * ports, which the tests read back under a mutex. HostileReplyTest uses a scriptable server for
 * replies that run on, stall, drip or break off, and runs the client's seconds at a tenth of their
 * length; many of its cases are rows of kHostileCases, run by one parameterised test. The time
 * scale and the interrupt check are set on the class, not on one client, so whoever sets them puts
 * them back.
 */
#include "common/http_client.h"
#include "tests/support/hostile_server.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

HttpOptions opts(int timeout_seconds, const HttpHeaders& headers = {})
{
    HttpOptions options;
    options.timeout_seconds = timeout_seconds;
    options.headers = headers;
    return options;
}

// A real HTTP server on loopback that records what reached it.
class HttpClientTest : public ::testing::Test {
protected:
    // Handlers go in before the port is bound and the thread started, so no request can arrive at
    // a half-built server.
    void SetUp() override
    {
        // One connection must carry the seven requests of OneConnectionServesManyRequests; once
        // the count is used up, the server closes it and the client would have to open another
        // from a new port.
        server_.set_keep_alive_max_count(100);
        // Runs ahead of routing, so a redirect and its target are both recorded. Returning
        // Unhandled lets the handlers below answer as usual.
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard<std::mutex> lock(mutex_);
            remote_ports_.insert(req.remote_port);
            targets_.push_back(req.target);
            headers_ = req.headers;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server_.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hello", "text/html; charset=utf-8");
        });
        server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("no such page", "text/plain");
        });
        server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok", 302); });
        server_.Get("/broken", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
        server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(mutex_);
            // The wait gives up the mutex, so the test can go on reading what was recorded. The
            // predicate holds the reply through spurious wake-ups, and 30 seconds bound the wait
            // if nobody sets release_.
            released_.wait_for(lock, std::chrono::seconds(30), [this] { return release_; });
            res.set_content("late", "text/plain");
        });
        server_.Get(R"(/files/.*)", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("#EXTM3U\n", "audio/x-mpegurl");
        });
        // The system picks a free port, so test runs side by side do not clash. A failed bind
        // gives a negative number, and the assertion ends SetUp before the thread starts.
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the accept loop has begun would be lost and the join would never end.
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Releasing a waiting /stall handler comes before stop() and join(): otherwise the join could
    // wait out the rest of its 30 seconds. GoogleTest runs TearDown even after a failed SetUp,
    // when there may be no thread to join.
    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
        server_.stop();
        if (thread_.joinable())
            thread_.join();
    }

    QString url(const char* path) const
    {
        // The path is added after arg() has run, so percent signs in it are left alone.
        return QStringLiteral("http://127.0.0.1:%1").arg(port_) + QString::fromUtf8(path);
    }

    // The copy is made under the lock, because a server thread may be writing at that moment.
    std::set<int> remote_ports()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return remote_ports_;
    }
    std::vector<std::string> targets()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return targets_;
    }
    // The headers of the last request, without the server's own REMOTE_/LOCAL_ entries.
    std::multimap<std::string, std::string> sent_headers()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::multimap<std::string, std::string> out;
        for (const auto& [name, value] : headers_) {
            if (name.rfind("REMOTE_", 0) != 0 && name.rfind("LOCAL_", 0) != 0) {
                // Header names are case-insensitive, so lowering them lets the tests look up one
                // spelling. tolower needs a value in the range of unsigned char, hence the inner
                // cast.
                std::string lower = name;
                for (char& ch : lower)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                out.emplace(lower, value);
            }
        }
        return out;
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    // Guards release_, remote_ports_, targets_ and headers_, which the server's threads and the
    // test's thread share.
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    // Client-side ports: a further connection comes from another port, so the size of the set
    // tells how many connections were used.
    std::set<int> remote_ports_;
    std::vector<std::string> targets_;
    httplib::Headers headers_;
};

TEST_F(HttpClientTest, GetReturnsBodyStatusAndContentType)
{
    HttpClient client;
    const HttpResult result = client.get(url("/ok"), opts(5));
    EXPECT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, QByteArray("hello"));
    EXPECT_EQ(result.content_type, QByteArray("text/html; charset=utf-8"));
    EXPECT_TRUE(result.error.isEmpty());
}

TEST_F(HttpClientTest, ErrorStatusFailsWithTextNamingIt)
{
    HttpClient client;
    const HttpResult not_found = client.get(url("/missing"), opts(5));
    EXPECT_FALSE(not_found.ok);
    EXPECT_EQ(not_found.status, 404);
    // The text is built from the status, its reason phrase and the URL; the reply's own body, "no
    // such page", does not appear in it.
    EXPECT_EQ(not_found.error, QStringLiteral("HTTP error 404: Not Found for url: ") + url("/missing"));

    const HttpResult unavailable = client.get(url("/broken"), opts(5));
    EXPECT_FALSE(unavailable.ok);
    EXPECT_EQ(unavailable.status, 503);
    EXPECT_TRUE(unavailable.error.startsWith(QStringLiteral("HTTP error 503"))) << unavailable.error.toStdString();
}

TEST_F(HttpClientTest, RedirectIsFollowed)
{
    HttpClient client;
    const HttpResult result = client.get(url("/moved"), opts(5));
    EXPECT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, QByteArray("hello"));
    EXPECT_EQ(targets(), (std::vector<std::string>{"/moved", "/ok"}));
}

TEST_F(HttpClientTest, SendsNoHeaderOfItsOwn)
{
    HttpClient client;
    ASSERT_TRUE(client.get(url("/ok"), opts(5)).ok);
    const auto headers = sent_headers();
    EXPECT_EQ(headers.count("user-agent"), 0u);
    EXPECT_EQ(headers.count("accept-encoding"), 0u);
    // Only what HTTP itself needs, and libcurl's own "Accept: */*".
    for (const auto& [name, value] : headers)
        EXPECT_TRUE(name == "host" || name == "accept") << name << ": " << value;
}

TEST_F(HttpClientTest, SendsTheCallersHeaders)
{
    HttpClient client;
    ASSERT_TRUE(client.get(url("/ok"), opts(5, {{"User-Agent", "Tester/1.0"}, {"X-User-IP", "10.0.0.1"}})).ok);
    auto headers = sent_headers();
    ASSERT_EQ(headers.count("user-agent"), 1u);
    EXPECT_EQ(headers.find("user-agent")->second, "Tester/1.0");
    ASSERT_EQ(headers.count("x-user-ip"), 1u);
    EXPECT_EQ(headers.find("x-user-ip")->second, "10.0.0.1");

    // A reused handle forgets the last request's headers.
    ASSERT_TRUE(client.get(url("/ok"), opts(5)).ok);
    headers = sent_headers();
    EXPECT_EQ(headers.count("user-agent"), 0u);
    EXPECT_EQ(headers.count("x-user-ip"), 0u);
}

TEST_F(HttpClientTest, StalledServerTimesOut)
{
    HttpClient client;
    // One second against a handler that waits up to 30, so the client has to give up first. Status
    // stays 0 because no status line arrived.
    const HttpResult result = client.get(url("/stall"), opts(1));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.error.isEmpty());
}

TEST_F(HttpClientTest, RefusedConnectionGivesCurlsText)
{
    // A socket bound but not listening holds a port on which every connection is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The zeroed port lets the system choose one, and getsockname() then reads it back in network
    // byte order, hence ntohs below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);

    // The socket is closed after the request, since the port could otherwise pass to another
    // program that listens on it.
    HttpClient client;
    const HttpResult result = client.get(QStringLiteral("http://127.0.0.1:%1/").arg(ntohs(address.sin_port)), opts(2));
    ::close(fd);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.status, 0);
    // Leaves out the first letter so that "Connection" and "connect" both match.
    EXPECT_TRUE(result.error.contains(QStringLiteral("onnect"))) << result.error.toStdString();
}

TEST_F(HttpClientTest, OneConnectionServesManyRequests)
{
    HttpClient client;
    for (const char* path : {"/ok", "/files/a.m3u", "/missing", "/moved", "/ok", "/files/b.m3u"})
        client.get(url(path), opts(5));
    // Six paths but seven requests, because /moved leads on to /ok. One client port for them all
    // shows that neither the 404 nor the redirect cost a new connection.
    EXPECT_EQ(targets().size(), 7u);
    EXPECT_EQ(remote_ports().size(), 1u);
}

TEST_F(HttpClientTest, UrlIsSentPercentEncoded)
{
    HttpClient client;
    const HttpResult result = client.get(url("/files/Радио Ретро/50%off %41.m3u"), opts(5));
    EXPECT_TRUE(result.ok) << result.error.toStdString();
    ASSERT_EQ(targets().size(), 1u);
    // Letters beyond ASCII become their UTF-8 bytes, and spaces become %20. In "50%off" the
    // percent sign begins no valid escape and becomes %25, while "%41" is one already and goes out
    // unchanged instead of turning into %2541.
    EXPECT_EQ(targets().front(),
              "/files/%D0%A0%D0%B0%D0%B4%D0%B8%D0%BE%20%D0%A0%D0%B5%D1%82%D1%80%D0%BE/50%25off%20%41.m3u");
}

TEST_F(HttpClientTest, DownloadStreamsTheBodyAndStopsWhenAsked)
{
    HttpClient client;
    QByteArray received;
    const HttpResult result = client.download(url("/moved"), opts(5), [&](const char* data, size_t size) {
        received.append(data, static_cast<int>(size));
        return true;
    });
    EXPECT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(received, QByteArray("hello"));
    EXPECT_TRUE(result.body.isEmpty());

    // A sink that returns false asks for the end of the transfer, which counts as a failure with a
    // text of its own.
    const HttpResult aborted = client.download(url("/ok"), opts(5), [](const char*, size_t) { return false; });
    EXPECT_FALSE(aborted.ok);
    EXPECT_FALSE(aborted.error.isEmpty());
}

TEST_F(HttpClientTest, DownloadOfErrorPageFailsWithoutFeedingTheSink)
{
    HttpClient client;
    QByteArray received;
    // This sink would accept whatever it got, so the empty buffer shows that the error page was
    // kept from it, as a caller writing to a file needs.
    const HttpResult result = client.download(url("/missing"), opts(5), [&](const char* data, size_t size) {
        received.append(data, static_cast<int>(size));
        return true;
    });
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.status, 404);
    EXPECT_TRUE(received.isEmpty());
}

// Replies of hostile and broken servers. Time-outs run at a tenth of their length, so "10 s" is 1 s.
class HostileReplyTest : public ::testing::Test {
protected:
    void SetUp() override { HttpClient::set_milliseconds_per_second(100); }
    // Without this the tests that run afterwards would have their time-outs shortened as well.
    void TearDown() override { HttpClient::set_milliseconds_per_second(1000); }

    wavelark_test::HostileServer server;
};

// One scripted reply and what the client must make of it. The options are in the client's seconds,
// the two time bounds in real milliseconds: a time-out of 10 ends after about 1000 ms.
struct HostileCase {
    const char* name;
    std::function<void(wavelark_test::HostileServer&, const QString& path)> serve;
    HttpOptions options;
    bool ok;
    QString error;        // the whole text, or its beginning when it ends in "*"
    qint64 body_at_most;  // -1: the body is `whole`
    int min_ms;           // the request lasts at least this long...
    int max_ms;           // ...and at most this long
    QByteArray whole = "abcd";
};

// "Operation timed out after *" stands for a text that goes on with measured figures. An empty
// expectation has no star and so matches nothing but an empty error.
bool error_matches(const QString& error, const QString& expected)
{
    if (expected.endsWith(QLatin1Char('*')))
        return error.startsWith(expected.left(expected.size() - 1));
    return error == expected;
}

// Zero lifts the total time, the body limit or the floor. The floor has a default, so rows that
// say nothing of it are subject to it.
HttpOptions bounded(int timeout, int total, qint64 max_body, int floor_rate = kMinRateBytesPerSecond)
{
    HttpOptions options;
    options.timeout_seconds = timeout;
    options.total_timeout_seconds = total;
    options.max_body = max_body;
    options.min_rate_bytes_per_second = floor_rate;
    return options;
}

const QByteArray kBurst(200 * 1024, 'b');
// 96 pieces of 1024 bytes, 40 ms apart, last about 3.8 s, or 38 of the client's seconds: longer
// than the floor's 30-second window.
const QByteArray kSlowLinkBody(96 * 1024, 's');
// The text names unscaled seconds; under the fixture's scale the window lasts 3000 ms.
const QString kBelowTheFloor = QStringLiteral("transfer slower than 1024 bytes per second for 30 seconds");

// A least time of 2900 ms is the floor's window of 30 client seconds, 3000 ms, less some slack for
// timers. Rates shift with the scale too: a server that sends 1000 bytes in a real second is seen
// as sending 100 bytes per second.
const HostileCase kHostileCases[] = {
    {"EndlessFastBodyStopsAtItsLimit",
     [](wavelark_test::HostileServer& s, const QString& path) {
         s.endless(path, "#EXTM3U\n", QByteArray(64 * 1024, 'x'));
     },
     bounded(10, 0, kPlaylistMaxBody), false, QStringLiteral("reply larger than 1048576 bytes"), kPlaylistMaxBody, 0,
     5000},
    {"EndlessListingStopsAtItsLimit",
     [](wavelark_test::HostileServer& s, const QString& path) {
         // 26 bytes repeated 2000 times make pieces of 52000 bytes, so the 32 MiB limit is passed
         // within the 646th.
         s.endless(path, "<html><body><pre>", QByteArray("<a href=\"x.m3u\">x.m3u</a>\n").repeated(2000));
     },
     bounded(10, 0, kListingMaxBody), false, QStringLiteral("reply larger than 33554432 bytes"), kListingMaxBody, 0,
     20000},
    // libcurl reads a redirect's body without handing it on; it is bounded all the same.
    {"EndlessRedirectBodyStopsAtItsLimit",
     [](wavelark_test::HostileServer& s, const QString& path) { s.endless_redirect(path, QStringLiteral("/good")); },
     bounded(10, 0, kPlaylistMaxBody), false, QStringLiteral("reply larger than 1048576 bytes"), 0, 0, 5000},
    // Never silent for its time-out, yet far below the floor: a byte every 4 s ends at the
    // floor's 30 s, not never.
    {"OneByteEveryFourSecondsEndsAtTheFloor",
     [](wavelark_test::HostileServer& s, const QString& path) { s.one_byte_every(path, 400); },
     bounded(10, 0, kSmallReplyMaxBody), false, kBelowTheFloor, 20, 2900, 8000},
    {"SteadyHundredBytesASecondEndsAtTheFloor",
     [](wavelark_test::HostileServer& s, const QString& path) { s.steady_rate(path, 1000); },
     bounded(10, 0, kListingMaxBody), false, kBelowTheFloor, 10000, 2900, 8000},
    // A slow link that keeps above the floor (two and a half times it) for longer than the floor's
    // window is waited for to the end.
    {"SlowLinkAboveTheFloorIsWaitedFor",
     [](wavelark_test::HostileServer& s, const QString& path) { s.drip(path, kSlowLinkBody, 1024, 40); },
     bounded(10, 0, kListingMaxBody), true, QString(), -1, 3500, 12000, kSlowLinkBody},
    // Without a floor only the per-wait bound holds: a drip slower than a byte a second is taken.
    {"WithoutAFloorADripIsWaitedFor",
     [](wavelark_test::HostileServer& s, const QString& path) { s.drip(path, "abcd", 1, 1200); },
     bounded(20, 0, kSmallReplyMaxBody, 0), true, QString(), -1, 3400, 10000},
    // The floor's window is never shorter than the request's own wait: a silence within that
    // wait (45 s of the archive's 60) is not cut by the floor, as a 30 s window would cut it.
    {"AStallWithinTheWaitIsNotCutByTheFloor",
     [](wavelark_test::HostileServer& s, const QString& path) { s.burst_then_stall(path, kBurst, 4500, "end"); },
     bounded(60, 0, kListingMaxBody), true, QString(), -1, 4400, 12000, kBurst + "end"},
    {"TwoByteDripHitsTheTotalLimit",
     [](wavelark_test::HostileServer& s, const QString& path) { s.endless_drip(path, "http://x/\n", 2, 200); },
     bounded(10, 10, kPlaylistMaxBody), false, QStringLiteral("Operation timed out after *"), 200, 950, 4500},
    // A burst does not buy the stall that follows it any extra time.
    {"BurstThenStallEndsOneTimeOutAfterTheLastByte",
     [](wavelark_test::HostileServer& s, const QString& path) { s.burst_then_stall(path, kBurst, 20000, "end"); },
     bounded(10, 0, kListingMaxBody), false, QStringLiteral("no data received for 10 seconds"), kBurst.size(), 950,
     4500},
    {"ReplyCutShortFails",
     [](wavelark_test::HostileServer& s, const QString& path) { s.cut_short(path, QByteArray(100, 'c'), 1000); },
     bounded(10, 0, kSmallReplyMaxBody), false, QStringLiteral("transfer closed with 900 bytes remaining to read"), 100,
     0, 3000},
};

class HostileReplies : public HostileReplyTest, public ::testing::WithParamInterface<HostileCase> {};

// Each reply ends its own request as it should, and the same client serves the next one: a failed
// transfer once left the handle unusable for every later request of a crawl.
TEST_P(HostileReplies, EndsTheRequestAndLeavesTheClientUsable)
{
    const HostileCase& c = GetParam();
    const QString path = QStringLiteral("/hostile");
    c.serve(server, path);
    server.set_reply(QStringLiteral("/good"), 200, "fine", "text/plain");

    HttpClient client;
    const auto start = std::chrono::steady_clock::now();
    const HttpResult result = client.get(server.url(path), c.options);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(result.ok, c.ok) << result.error.toStdString();
    EXPECT_TRUE(error_matches(result.error, c.error)) << result.error.toStdString();
    if (c.body_at_most < 0)
        EXPECT_EQ(result.body, c.whole);
    else
        EXPECT_LE(result.body.size(), c.body_at_most);
    // The lower bound catches a request cut off too early, the upper one a request that outlives
    // its limit.
    EXPECT_GE(elapsed, c.min_ms);
    EXPECT_LE(elapsed, c.max_ms);
    EXPECT_EQ(server.request_count(path), 1);

    const HttpResult next = client.get(server.url(QStringLiteral("/good")), bounded(10, 0, kSmallReplyMaxBody));
    EXPECT_TRUE(next.ok) << next.error.toStdString();
    EXPECT_EQ(next.body, QByteArray("fine"));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, HostileReplies, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             // GoogleTest wants these names unique and made of letters and digits,
                             // so new rows of the table must keep to that.
                             return std::string(info.param.name);
                         });

TEST_F(HostileReplyTest, BodyExactlyAtTheLimitIsTaken)
{
    const QByteArray body(4096, 'a');
    server.set_reply(QStringLiteral("/exact"), 200, body, "text/plain");
    server.set_reply(QStringLiteral("/over"), 200, body + 'a', "text/plain");
    HttpClient client;
    const HttpResult exact = client.get(server.url(QStringLiteral("/exact")), bounded(10, 0, body.size()));
    EXPECT_TRUE(exact.ok) << exact.error.toStdString();
    EXPECT_EQ(exact.body, body);
    const HttpResult over = client.get(server.url(QStringLiteral("/over")), bounded(10, 0, body.size()));
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.error, QStringLiteral("reply larger than 4096 bytes"));
}

TEST_F(HostileReplyTest, DownloadIsBoundByItsLimitToo)
{
    server.endless(QStringLiteral("/endless"), QByteArray(), QByteArray(64 * 1024, 'z'));
    HttpClient client;
    qint64 taken = 0;
    const HttpResult result = client.download(server.url(QStringLiteral("/endless")), bounded(10, 0, 1024 * 1024),
                                              [&](const char*, size_t size) {
                                                  taken += static_cast<qint64>(size);
                                                  return true;
                                              });
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, QStringLiteral("reply larger than 1048576 bytes"));
    // Bytes beyond the limit must not reach the sink; the check for more than 0 shows that data
    // did flow before the transfer was ended.
    EXPECT_LE(taken, 1024 * 1024);
    EXPECT_GT(taken, 0);
}

// Whatever a sink throws ends the transfer with its text instead of unwinding through libcurl.
TEST_F(HostileReplyTest, ThrowingSinkFailsTheRequestAndTheNextOneWorks)
{
    server.set_reply(QStringLiteral("/file"), 200, QByteArray(10000, 'f'), "application/zip");
    HttpClient client;
    // A thrown std::exception gives its what(), anything else the fixed text "unknown error". The
    // return type is written out because a body that just throws would be deduced as void and not
    // convert to the function type.
    const std::pair<const char*, std::function<bool(const char*, size_t)>> sinks[] = {
        {"disk full", [](const char*, size_t) -> bool { throw std::runtime_error("disk full"); }},
        {"unknown error", [](const char*, size_t) -> bool { throw 42; }},
        {"std::bad_alloc", [](const char*, size_t) -> bool { throw std::bad_alloc(); }},
    };
    for (const auto& [text, sink] : sinks) {
        const HttpResult result = client.download(server.url(QStringLiteral("/file")), bounded(10, 0, 0), sink);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, QString::fromUtf8(text));
        QByteArray received;
        const HttpResult next =
            client.download(server.url(QStringLiteral("/file")), bounded(10, 0, 0), [&](const char* data, size_t size) {
                received.append(data, static_cast<int>(size));
                return true;
            });
        EXPECT_TRUE(next.ok) << text << ": " << next.error.toStdString();
        EXPECT_EQ(received.size(), 10000) << text;
    }
}

// Atomic because the signal thread writes it while program_is_ending may be reading it for a
// running transfer.
std::atomic<bool> ending{false};
bool program_is_ending()
{
    return ending.load();
}

// A signal to end the program ends every transfer at once, whatever its own bounds would allow,
// and the client serves requests again once the check says no more.
TEST_F(HostileReplyTest, TheInterruptCheckEndsEveryKindOfWaitAtOnce)
{
    // Two kinds of wait: /silent sends nothing for 30 seconds, while /drip sends a byte each 200
    // ms, so the check has to work with and without arriving data.
    server.set_stall(QStringLiteral("/silent"), 30000);
    server.one_byte_every(QStringLiteral("/drip"), 200);
    server.set_reply(QStringLiteral("/good"), 200, "fine", "text/plain");
    HttpClient::set_interrupt_check(&program_is_ending);
    HttpClient client;
    for (const char* path : {"/silent", "/drip"}) {
        SCOPED_TRACE(path);
        // Cleared before the thread starts, or the second round would be interrupted before it had
        // begun.
        ending = false;
        std::thread signal([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ending = true;
        });
        const auto start = std::chrono::steady_clock::now();
        // Long bounds: only the check can end it within the test's time.
        const HttpResult result = client.download(server.url(QString::fromLatin1(path)), bounded(600, 0, 0, 0),
                                                  [](const char*, size_t) { return true; });
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // Joined before the flag is cleared again, so that a late write cannot interrupt the next
        // request.
        signal.join();
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.interrupted);
        EXPECT_EQ(result.error, QStringLiteral("interrupted: the program is ending"));
        EXPECT_LT(elapsed, 5000);
    }
    ending = false;
    const HttpResult next = client.get(server.url(QStringLiteral("/good")), bounded(10, 0, kSmallReplyMaxBody));
    EXPECT_TRUE(next.ok) << next.error.toStdString();
    EXPECT_FALSE(next.interrupted);
    // Taken out again so that the tests that follow run without the check.
    HttpClient::set_interrupt_check(nullptr);
}

// Only a body whose end the server did not declare is marked: it is the one a cut connection
// cannot be told from.
TEST_F(HostileReplyTest, ABodyEndedByTheClosingConnectionIsMarked)
{
    // Its replies declare no length, so the closing connection is the one sign of their end.
    wavelark_test::Http10Server old_server;
    old_server.set_reply("/whole", "<html>all</html>");
    // Of the 16 bytes the first 8 are sent, "<html>al", and then the connection closes just as it
    // does after a whole reply.
    old_server.set_reply("/cut", "<html>all</html>", 8);
    server.set_reply(QStringLiteral("/sized"), 200, "<html>all</html>");
    server.endless(QStringLiteral("/chunked"), QByteArray(), "x");
    HttpClient client;
    const HttpResult whole = client.get(old_server.url(QStringLiteral("/whole")), bounded(10, 0, kSmallReplyMaxBody));
    EXPECT_TRUE(whole.ok) << whole.error.toStdString();
    EXPECT_TRUE(whole.close_delimited);
    EXPECT_EQ(whole.body, QByteArray("<html>all</html>"));
    const HttpResult cut = client.get(old_server.url(QStringLiteral("/cut")), bounded(10, 0, kSmallReplyMaxBody));
    EXPECT_TRUE(cut.ok) << "a cut is invisible to the transfer itself: " << cut.error.toStdString();
    EXPECT_TRUE(cut.close_delimited);
    EXPECT_EQ(cut.body, QByteArray("<html>al"));
    const HttpResult sized = client.get(server.url(QStringLiteral("/sized")), bounded(10, 0, kSmallReplyMaxBody));
    EXPECT_TRUE(sized.ok);
    EXPECT_FALSE(sized.close_delimited);
    // The 4096-byte limit ends this transfer, since the body itself has no end; a chunked body
    // must stay unmarked even then.
    const HttpResult chunked = client.get(server.url(QStringLiteral("/chunked")), bounded(10, 0, 4096));
    EXPECT_FALSE(chunked.close_delimited);
}

}  // namespace
