#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace wavelark_test {

// Internet radio as the recorder meets it: cpp-httplib on 127.0.0.1 sending audio at the pace it
// plays, with no length, as a radio server does. A stream is a file's bytes sent again and again
// without end, or once; a stream may also wait before its first byte.
class LiveStreamServer {
public:
    struct Stream {
        QByteArray data;
        double bytes_per_second = 16000;
        bool endless = true;
        int first_byte_delay_ms = 0;
        // Bytes sent at once to every new listener before the pace begins, as icecast's burst on
        // connect sends what it holds of the past.
        qint64 burst_bytes = 0;
        // Requests after this many are answered 404, so that an encoder's reconnection gives up.
        int requests_served = -1;
        QByteArray content_type = "audio/mpeg";
    };

    LiveStreamServer();
    ~LiveStreamServer();
    LiveStreamServer(const LiveStreamServer&) = delete;
    LiveStreamServer& operator=(const LiveStreamServer&) = delete;

    void add(const QString& path, const Stream& stream);
    // "http://127.0.0.1:<port>" followed by path.
    QString url(const QString& path) const;

    int requests(const QString& path) const;
    // The User-Agent header of every request, in order of arrival.
    QStringList user_agents() const;

private:
    void serve(const httplib::Request& request, httplib::Response& response);

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Stream> streams_;
    std::map<std::string, int> requests_;
    QStringList user_agents_;
};

}  // namespace wavelark_test
