#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

// The outcome of one request, as a value.
struct HttpResult {
    bool ok = false;        // the transfer completed and the status is below 400
    long status = 0;        // the final HTTP status, 0 when none arrived
    QByteArray body;        // empty for streamed downloads
    QByteArray content_type;
    QString error;          // the client's own text when !ok
};

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// The largest bodies the program accepts, by kind of reply.
constexpr qint64 kListingMaxBody = 32LL * 1024 * 1024;
constexpr qint64 kPlaylistMaxBody = 1024LL * 1024;
constexpr qint64 kSmallReplyMaxBody = 64LL * 1024;

// What one request states besides its URL.
struct HttpOptions {
    int timeout_seconds = 10;        // connecting, and each wait for data: no byte for this long ends it
    int total_timeout_seconds = 0;   // the whole request; 0 for no such bound
    qint64 max_body = kSmallReplyMaxBody;  // a longer body fails the request; 0 for no bound (downloads)
    HttpHeaders headers;
};

// Blocking HTTP client over libcurl. One object keeps its connection alive between requests, so a
// whole crawl runs over one connection. Not shared between threads. Redirects are followed; the
// time-out bounds connecting and each wait for data, not the whole transfer; status 400 to 599 is
// a failure; no header of our own is sent unless the caller gives one.
class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpResult get(const QString& url, const HttpOptions& options);

    // Streams the body to sink; a sink that returns false aborts the transfer.
    HttpResult download(const QString& url, const HttpOptions& options,
                        const std::function<bool(const char* data, size_t size)>& sink);

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};
