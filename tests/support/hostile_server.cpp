/*
 * Installs misbehaving replies as handlers of the fake server, one per path. Each method copies
 * its arguments into a lambda, and that lambda gives cpp-httplib a content provider, which the
 * library calls repeatedly with the number of body bytes sent so far. The providers keep no
 * counters of their own: the offset alone tells them whether this is the first call and what comes
 * next. Those that pause do so through wait_unless_stopping and return false when the server
 * stops, which ends the reply.
 */
#include "tests/support/hostile_server.h"

#include <algorithm>
#include <memory>
#include <string>

namespace wavelark_test {

// The provider never calls sink.done(), so the chunked body has no last chunk; it goes on until a
// write fails or the server shuts down.
void HostileServer::endless(const QString& path, const QByteArray& prefix, const QByteArray& fill,
                            const QByteArray& content_type)
{
    const std::string head = prefix.toStdString();
    const std::string chunk = fill.toStdString();
    handle(path, [head, chunk, content_type](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(content_type.toStdString(),
                                              [head, chunk](size_t offset, httplib::DataSink& sink) {
                                                  // Offset 0 means nothing has been sent yet, so the
                                                  // prefix goes out once. An empty prefix must be
                                                  // skipped, since writing it would leave the offset
                                                  // at 0 and the fill would never start.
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
        response.set_chunked_content_provider("text/html", [](size_t, httplib::DataSink& sink) {
            // One static block serves all such replies, so an endless body costs no memory per
            // request.
            static const std::string fill(64 * 1024, 'r');
            return sink.write(fill.data(), fill.size());
        });
    });
}

// A 10-byte body with a step of 4 goes out as 4, 4 and 2 bytes, at offsets 0, 4 and 8, with two
// pauses between them. The step must be at least 1 for the offset to advance.
void HostileServer::drip(const QString& path, const QByteArray& body, int step, int interval_ms,
                         const QByteArray& content_type)
{
    const std::string bytes = body.toStdString();
    handle(path, [this, bytes, step, interval_ms, content_type](const httplib::Request&,
                                                                httplib::Response& response) {
        response.set_content_provider(
            bytes.size(), content_type.toStdString(),
            [this, bytes, step, interval_ms](size_t offset, size_t length, httplib::DataSink& sink) {
                // The first piece goes out without a pause; the wait stands before each later one,
                // so none follows the last.
                if (offset > 0 && !wait_unless_stopping(interval_ms))
                    return false;
                // length is what remains of the declared size, which keeps the last piece within
                // the body.
                return sink.write(bytes.data() + offset, std::min(length, static_cast<size_t>(step)));
            });
    });
}

// Chunked, since no total exists to declare. fill must hold at least one byte, as its size is the
// divisor when the position wraps.
void HostileServer::endless_drip(const QString& path, const QByteArray& fill, int step, int interval_ms,
                                 const QByteArray& content_type)
{
    const std::string bytes = fill.toStdString();
    handle(path, [this, bytes, step, interval_ms, content_type](const httplib::Request&,
                                                                httplib::Response& response) {
        response.set_chunked_content_provider(
            content_type.toStdString(), [this, bytes, step, interval_ms](size_t offset, httplib::DataSink& sink) {
                if (offset > 0 && !wait_unless_stopping(interval_ms))
                    return false;
                // Built byte by byte because a piece may run over the end of fill: "abc" with a
                // step of 2 gives "ab", "ca", "bc", then "ab" again.
                std::string piece;
                for (int i = 0; i < step; ++i)
                    piece += bytes[(offset + static_cast<size_t>(i)) % bytes.size()];
                return sink.write(piece.data(), piece.size());
            });
    });
}

void HostileServer::burst_then_stall(const QString& path, const QByteArray& burst, int stall_ms,
                                     const QByteArray& rest, const QByteArray& content_type)
{
    const std::string first = burst.toStdString();
    const std::string second = rest.toStdString();
    handle(path, [this, first, second, stall_ms, content_type](const httplib::Request&,
                                                              httplib::Response& response) {
        response.set_content_provider(
            first.size() + second.size(), content_type.toStdString(),
            [this, first, second, stall_ms](size_t offset, size_t, httplib::DataSink& sink) {
                // The declared length covers both parts, so after the burst the library calls
                // again for the remainder, and that second call does the waiting. With an empty
                // rest the length is already met and no stall takes place. burst needs at least
                // one byte, since offset 0 marks the first call.
                if (offset == 0)
                    return sink.write(first.data(), first.size());
                if (!wait_unless_stopping(stall_ms))
                    return false;
                return sink.write(second.data(), second.size());
            });
    });
}

void HostileServer::cut_short(const QString& path, const QByteArray& body, int declared_length,
                              const QByteArray& content_type)
{
    const std::string bytes = body.toStdString();
    handle(path, [bytes, declared_length, content_type](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(static_cast<size_t>(declared_length), content_type.toStdString(),
                                      [bytes](size_t offset, size_t, httplib::DataSink& sink) {
                                          // With 40 bytes of body and 100 declared, the client
                                          // receives 40 and then loses the connection with 60
                                          // outstanding. The write's result does not matter, as
                                          // the call fails either way.
                                          if (offset == 0)
                                              sink.write(bytes.data(), bytes.size());
                                          return false;  // the server drops the connection
                                      });
    });
}

}  // namespace wavelark_test
