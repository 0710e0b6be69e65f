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

    HttpResult get(const QString& url, int timeout_seconds, const HttpHeaders& headers = {});

    // Streams the body to sink; a sink that returns false aborts the transfer.
    HttpResult download(const QString& url, int timeout_seconds,
                        const std::function<bool(const char* data, size_t size)>& sink,
                        const HttpHeaders& headers = {});

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};
