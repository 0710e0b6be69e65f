#pragma once

#include "tests/support/fake_server.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wavelark_test {

// The fake server answering as a hostile or broken one would: bodies without end, drips, stalls and
// replies cut short, besides the listings and playlists no honest server writes. Each behaviour is
// installed for one path and ends early when the client goes away or the server stops.
class HostileServer : public FakeServer {
public:
    // fill, again and again, as fast as the client takes it, after prefix; no length is declared.
    void endless(const QString& path, const QByteArray& prefix, const QByteArray& fill,
                 const QByteArray& content_type = "text/html");
    // A redirect to location whose own body never ends.
    void endless_redirect(const QString& path, const QString& location);
    // body, `step` bytes at a time with interval_ms between steps, under its Content-Length.
    void drip(const QString& path, const QByteArray& body, int step, int interval_ms,
              const QByteArray& content_type = "text/html");
    // fill, `step` bytes every interval_ms, without end.
    void endless_drip(const QString& path, const QByteArray& fill, int step, int interval_ms,
                      const QByteArray& content_type = "text/html");
    // burst at once, then nothing for stall_ms, then rest, under the Content-Length of both.
    void burst_then_stall(const QString& path, const QByteArray& burst, int stall_ms, const QByteArray& rest,
                          const QByteArray& content_type = "text/html");
    // Declares declared_length, sends body (shorter) and closes the connection.
    void cut_short(const QString& path, const QByteArray& body, int declared_length,
                   const QByteArray& content_type = "text/html");

    // The slow shapes: one byte of fill every interval_ms, and a steady bytes_per_second in ten
    // steps a second; both without end (chunked, no length).
    void one_byte_every(const QString& path, int interval_ms, const QByteArray& fill = "x",
                        const QByteArray& content_type = "text/html");
    void steady_rate(const QString& path, int bytes_per_second, const QByteArray& fill = "x",
                     const QByteArray& content_type = "text/html");

    // A server that turns rude halfway: the replies, by path, answered as given for the first
    // `answered` requests to any of them, and with `status` (429 Too Many Requests) after that.
    void answer_then_refuse(const std::vector<std::pair<QString, QByteArray>>& replies, int answered, int status = 429);
};

// An HTTP/1.0 server of the old kind on 127.0.0.1: each reply carries no length, so its body ends
// where the server closes the connection, and a reply cut short looks whole to the transport.
// One connection per request; requests are served one after the other on a thread of its own.
class Http10Server {
public:
    Http10Server();
    ~Http10Server();
    Http10Server(const Http10Server&) = delete;
    Http10Server& operator=(const Http10Server&) = delete;

    // "http://127.0.0.1:<port>" followed by path.
    QString url(const QString& path = QStringLiteral("/")) const;
    // The reply for a raw request target: a "200 OK" head without length, then body; with
    // cut_at >= 0 only that many bytes of the body are sent before the connection closes.
    void set_reply(const std::string& target, const QByteArray& body, int cut_at = -1,
                   const QByteArray& content_type = "text/html");
    int request_count() const { return requests_.load(); }

private:
    void serve();

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<QByteArray, int>> replies_;
    std::thread thread_;
};

}  // namespace wavelark_test
