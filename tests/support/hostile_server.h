#pragma once

#include "tests/support/fake_server.h"

#include <QByteArray>
#include <QString>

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
};

}  // namespace wavelark_test
