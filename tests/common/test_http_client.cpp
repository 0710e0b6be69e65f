#include "common/http_client.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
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
    void SetUp() override
    {
        server_.set_keep_alive_max_count(100);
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
        server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/ok", 302);
        });
        server_.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
            res.status = 503;
        });
        server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(mutex_);
            released_.wait_for(lock, std::chrono::seconds(30), [this] { return release_; });
            res.set_content("late", "text/plain");
        });
        server_.Get(R"(/files/.*)", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("#EXTM3U\n", "audio/x-mpegurl");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the accept loop has begun would be lost and the join would never end.
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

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
        return QStringLiteral("http://127.0.0.1:%1").arg(port_) + QString::fromUtf8(path);
    }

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
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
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
    EXPECT_EQ(not_found.error, QStringLiteral("HTTP error 404: Not Found for url: ") + url("/missing"));

    const HttpResult unavailable = client.get(url("/broken"), opts(5));
    EXPECT_FALSE(unavailable.ok);
    EXPECT_EQ(unavailable.status, 503);
    EXPECT_TRUE(unavailable.error.startsWith(QStringLiteral("HTTP error 503")))
        << unavailable.error.toStdString();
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
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);

    HttpClient client;
    const HttpResult result =
        client.get(QStringLiteral("http://127.0.0.1:%1/").arg(ntohs(address.sin_port)), opts(2));
    ::close(fd);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.error.contains(QStringLiteral("onnect"))) << result.error.toStdString();
}

TEST_F(HttpClientTest, OneConnectionServesManyRequests)
{
    HttpClient client;
    for (const char* path : {"/ok", "/files/a.m3u", "/missing", "/moved", "/ok", "/files/b.m3u"})
        client.get(url(path), opts(5));
    EXPECT_EQ(targets().size(), 7u);
    EXPECT_EQ(remote_ports().size(), 1u);
}

TEST_F(HttpClientTest, UrlIsSentPercentEncoded)
{
    HttpClient client;
    const HttpResult result = client.get(url("/files/Радио Ретро/50%off %41.m3u"), opts(5));
    EXPECT_TRUE(result.ok) << result.error.toStdString();
    ASSERT_EQ(targets().size(), 1u);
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

    const HttpResult aborted = client.download(url("/ok"), opts(5), [](const char*, size_t) { return false; });
    EXPECT_FALSE(aborted.ok);
    EXPECT_FALSE(aborted.error.isEmpty());
}

TEST_F(HttpClientTest, DownloadOfErrorPageFailsWithoutFeedingTheSink)
{
    HttpClient client;
    QByteArray received;
    const HttpResult result = client.download(url("/missing"), opts(5), [&](const char* data, size_t size) {
        received.append(data, static_cast<int>(size));
        return true;
    });
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.status, 404);
    EXPECT_TRUE(received.isEmpty());
}

}  // namespace
