/*
 * Produces misbehaving HTTP answers for testing how a client copes with them. The HostileServer
 * methods send nothing themselves: each installs a handler on the base class, and all but
 * answer_then_refuse have it attach a content provider that cpp-httplib calls again and again for
 * the next piece of the body. The offset passed to a provider tells it how far the body has got,
 * so a provider keeps no position of its own. Http10Server works on plain sockets instead, with
 * one thread that accepts, reads, answers and closes in turn.
 */
#include "tests/support/hostile_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace wavelark_test {

// The provider never signals the end, so the body runs until a write fails or the server stops.
// The texts are captured by value because requests arrive after this call has returned.
void HostileServer::endless(const QString& path, const QByteArray& prefix, const QByteArray& fill,
                            const QByteArray& content_type)
{
    const std::string head = prefix.toStdString();
    const std::string chunk = fill.toStdString();
    handle(path, [head, chunk, content_type](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(content_type.toStdString(),
                                              [head, chunk](size_t offset, httplib::DataSink& sink) {
                                                  // Offset 0 marks the first call, so prefix goes out
                                                  // once; an empty one is skipped in favour of fill.
                                                  if (offset == 0 && !head.empty())
                                                      return sink.write(head.data(), head.size());
                                                  return sink.write(chunk.data(), chunk.size());
                                              });
    });
}

void HostileServer::endless_redirect(const QString& path, const QString& location)
{
    const std::string target = location.toStdString();
    handle(path, [target](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", target);
        // Status and Location reach the client before this body, so a client that reads a
        // redirect's body to its end before following it never gets to the target.
        response.set_chunked_content_provider("text/html", [](size_t, httplib::DataSink& sink) {
            static const std::string fill(64 * 1024, 'r');
            return sink.write(fill.data(), fill.size());
        });
    });
}

// The first step goes out without a wait. A 10-byte body with step 4 is sent as 4, 4 and 2 bytes,
// the last cut to the length still due. step must be positive, as 0 would make no progress.
void HostileServer::drip(const QString& path, const QByteArray& body, int step, int interval_ms,
                         const QByteArray& content_type)
{
    const std::string bytes = body.toStdString();
    handle(path, [this, bytes, step, interval_ms, content_type](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(
            bytes.size(), content_type.toStdString(),
            [this, bytes, step, interval_ms](size_t offset, size_t length, httplib::DataSink& sink) {
                // Returning false makes cpp-httplib give up the response, so a stopping server
                // does not have to finish the drip.
                if (offset > 0 && !wait_unless_stopping(interval_ms))
                    return false;
                return sink.write(bytes.data() + offset, std::min(length, static_cast<size_t>(step)));
            });
    });
}

// fill must not be empty, since its size is the divisor below.
void HostileServer::endless_drip(const QString& path, const QByteArray& fill, int step, int interval_ms,
                                 const QByteArray& content_type)
{
    const std::string bytes = fill.toStdString();
    handle(path, [this, bytes, step, interval_ms, content_type](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(content_type.toStdString(),
                                              [this, bytes, step, interval_ms](size_t offset, httplib::DataSink& sink) {
                                                  if (offset > 0 && !wait_unless_stopping(interval_ms))
                                                      return false;
                                                  std::string piece;
                                                  // Indexing by the overall offset lets the pattern
                                                  // run on across steps: fill "abc" with step 2 gives
                                                  // "ab", "ca", "bc".
                                                  for (int i = 0; i < step; ++i)
                                                      piece += bytes[(offset + static_cast<size_t>(i)) % bytes.size()];
                                                  return sink.write(piece.data(), piece.size());
                                              });
    });
}

// burst must hold at least one byte, because a non-zero offset is what marks the second call. With
// an empty rest the declared length is reached after the burst and no stall takes place.
void HostileServer::burst_then_stall(const QString& path, const QByteArray& burst, int stall_ms, const QByteArray& rest,
                                     const QByteArray& content_type)
{
    const std::string first = burst.toStdString();
    const std::string second = rest.toStdString();
    handle(path, [this, first, second, stall_ms, content_type](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(first.size() + second.size(), content_type.toStdString(),
                                      [this, first, second, stall_ms](size_t offset, size_t, httplib::DataSink& sink) {
                                          if (offset == 0)
                                              return sink.write(first.data(), first.size());
                                          if (!wait_unless_stopping(stall_ms))
                                              return false;
                                          return sink.write(second.data(), second.size());
                                      });
    });
}

// declared_length has to exceed the size of body for the reply to be short: 100 declared with 40
// sent leaves the client waiting for 60 bytes that never come.
void HostileServer::cut_short(const QString& path, const QByteArray& body, int declared_length,
                              const QByteArray& content_type)
{
    const std::string bytes = body.toStdString();
    handle(path, [bytes, declared_length, content_type](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(static_cast<size_t>(declared_length), content_type.toStdString(),
                                      [bytes](size_t offset, size_t, httplib::DataSink& sink) {
                                          if (offset == 0)
                                              sink.write(bytes.data(), bytes.size());
                                          return false;  // the server drops the connection
                                      });
    });
}

void HostileServer::one_byte_every(const QString& path, int interval_ms, const QByteArray& fill,
                                   const QByteArray& content_type)
{
    endless_drip(path, fill, 1, interval_ms, content_type);
}

void HostileServer::steady_rate(const QString& path, int bytes_per_second, const QByteArray& fill,
                                const QByteArray& content_type)
{
    // Integer division sets the size of each tenth of a second: 1000 gives 100 bytes per step,
    // while 25 gives 2 and so really 20 a second. The lower bound of one byte makes 10 a second
    // the slowest rate.
    endless_drip(path, fill, std::max(1, bytes_per_second / 10), 100, content_type);
}

void HostileServer::answer_then_refuse(const std::vector<std::pair<QString, QByteArray>>& replies, int answered,
                                       int status)
{
    // One counter serves all the paths, and the handlers share its ownership, so it outlives this
    // call. It is atomic because handlers run without the server's mutex.
    auto seen = std::make_shared<std::atomic<int>>(0);
    for (const auto& [path, body] : replies) {
        const std::string bytes = body.toStdString();
        handle(path, [seen, answered, status, bytes](const httplib::Request&, httplib::Response& response) {
            // fetch_add returns the value before the increment: with answered at 2, requests
            // numbered 0 and 1 get their body and the third is refused, whichever paths they ask
            // for.
            if (seen->fetch_add(1) < answered) {
                response.set_content(bytes, "text/html");
            } else {
                response.status = status;
                response.set_content("slow down", "text/plain");
            }
        });
    }
}

Http10Server::Http10Server()
{
    // Close-on-exec keeps a program started by the tests from inheriting the listener and holding
    // its port.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        throw std::runtime_error("HTTP/1.0 server: no socket");
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Zero initialisation leaves the port at 0, which asks the system for a free one; getsockname
    // below reads back the number chosen.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0
        || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("HTTP/1.0 server: cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    // Started last, because serve() uses listener_ from its first pass.
    thread_ = std::thread([this] { serve(); });
}

// The thread is joined before the listener is closed, so it never polls a closed descriptor whose
// number may have been reused. An idle thread sees the flag within about 50 ms; a request in
// progress is finished first.
Http10Server::~Http10Server()
{
    stopping_ = true;
    thread_.join();
    ::close(listener_);
}

QString Http10Server::url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port_) + path;
}

// A cut_at of 0 sends the head alone, and one beyond the end of body sends all of it. The head is
// never cut.
void Http10Server::set_reply(const std::string& target, const QByteArray& body, int cut_at,
                             const QByteArray& content_type)
{
    QByteArray reply = "HTTP/1.0 200 OK\r\nContent-Type: " + content_type + "\r\nConnection: close\r\n\r\n";
    reply += cut_at >= 0 ? body.left(cut_at) : body;
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[target] = {reply, cut_at};
}

void Http10Server::serve()
{
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // The short timeout is what lets the loop look at stopping_ while no client connects.
        if (::poll(&waiting, 1, 50) <= 0)
            continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // The request head, up to its blank line.
        std::string head;
        char buffer[4096];
        // The whole head is searched after each read, so a blank line split between two reads is
        // still found. Two seconds of silence, a closed connection or an oversized head also end
        // the loop, and whatever has arrived is then answered.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            pollfd readable{connection, POLLIN, 0};
            if (::poll(&readable, 1, 2000) <= 0)
                break;
            const ssize_t n = ::read(connection, buffer, sizeof buffer);
            if (n <= 0)
                break;
            head.append(buffer, static_cast<size_t>(n));
        }
        // Counted before the reply is sent, so a client holding its answer is already included; a
        // connection with an incomplete head counts too.
        ++requests_;
        // The target lies between the first two spaces: "GET /a%20b HTTP/1.0" has them at 3 and
        // 10, giving the 6 characters "/a%20b". It stays undecoded, so set_reply must be given the
        // same raw form. Without two spaces the target is empty.
        const size_t first = head.find(' ');
        const size_t second = first == std::string::npos ? first : head.find(' ', first + 1);
        const std::string target =
            second == std::string::npos ? std::string() : head.substr(first + 1, second - first - 1);
        // Copied under the lock, so a slow client does not hold up set_reply while the bytes go
        // out.
        QByteArray reply;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = replies_.find(target);
            reply = it != replies_.end() ? it->second.first
                                         : QByteArray("HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\nnone");
        }
        const char* data = reply.constData();
        size_t left = static_cast<size_t>(reply.size());
        while (left > 0) {
            // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
            // client into an error return; the SIGPIPE raised otherwise would by default end the
            // test process.
            const ssize_t n = ::send(connection, data, left, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            data += n;
            left -= static_cast<size_t>(n);
        }
        ::shutdown(connection, SHUT_WR);
        ::close(connection);
    }
}

}  // namespace wavelark_test
