#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace wavelark_test {

// The maker's server as the tests see it: cpp-httplib on 127.0.0.1 with an ephemeral port, on a
// thread of its own, stopped by the destructor. It answers, in this order of precedence, from a
// handler registered for the exact path, from a canned reply registered for the path, or from a
// folder on disk served below /server/db/ as nginx-like listings (files as themselves).
// Paths are the decoded request paths (UTF-8), as cpp-httplib gives them.
class FakeServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    FakeServer();
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by path.
    QString url(const QString& path = QStringLiteral("/")) const;
    // The catalogue root, "http://127.0.0.1:<port>/server/db/".
    QString catalogue_url() const { return url(QStringLiteral("/server/db/")); }

    // Serves folder (and everything below it) as the catalogue root /server/db/.
    void serve_tree(const QString& folder);

    // A fixed reply for one path, for any method.
    void set_reply(const QString& path, int status, const QByteArray& body,
                   const QByteArray& content_type = "text/html");
    // The request for path waits this long before it is answered (ends early when the server stops).
    void set_stall(const QString& path, int milliseconds);
    // Full control over one path, for any method.
    void handle(const QString& path, Handler handler);

    // Requests seen for a decoded path.
    int request_count(const QString& path) const;
    int total_requests() const;
    // Raw request targets as they arrived on the wire, in order of arrival.
    QStringList targets() const;
    // Distinct client connections that sent at least one request.
    int connection_count() const;
    void reset_counters();

    // The nginx-like listing of a folder on disk, with request_path as its title.
    static QByteArray listing_html(const QString& folder, const std::string& request_path);

protected:
    // Waits this long, or less when the server stops; false when it stops.
    bool wait_unless_stopping(int milliseconds);

private:
    struct Reply {
        int status = 200;
        QByteArray body;
        QByteArray content_type;
    };

    void dispatch(const httplib::Request& request, httplib::Response& response);
    void serve_from_tree(const httplib::Request& request, httplib::Response& response);

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    QString tree_;
    std::map<std::string, Handler> handlers_;
    std::map<std::string, Reply> replies_;
    std::map<std::string, int> stalls_;
    std::map<std::string, int> counts_;
    std::vector<std::string> targets_;
    std::set<std::pair<std::string, int>> connections_;
};

// Percent-encodes every byte of a path segment but the unreserved ones, upper-case hex.
std::string encode_segment(const std::string& segment);

}  // namespace wavelark_test
