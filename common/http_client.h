#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

// The outcome of one request, as a value.
struct HttpResult {
    bool ok = false;  // the transfer completed and the status is below 400
    long status = 0;  // the final HTTP status, 0 when none arrived
    QByteArray body;  // empty for streamed downloads
    QByteArray content_type;
    QString error;             // the client's own text when !ok
    bool interrupted = false;  // ended because the program is asked to end (see set_interrupt_check)
    // The body's end was known only from the connection closing (no length, not chunked), so a
    // reply that the connection cut short cannot be told from a whole one by the transfer alone.
    bool close_delimited = false;
};

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// The largest bodies the program accepts, by kind of reply.
constexpr qint64 kListingMaxBody = 32LL * 1024 * 1024;
constexpr qint64 kPlaylistMaxBody = 1024LL * 1024;
constexpr qint64 kSmallReplyMaxBody = 64LL * 1024;

// The floor below which a transfer is a trickle, not a slow link: 1 KiB/s over 30 s.
constexpr int kMinRateBytesPerSecond = 1024;
constexpr int kMinRateSeconds = 30;
// The user agent of playback and of the recorder's playlist fetch, probe and encoder. No other
// request sends it: HttpClient adds no user agent of its own.
inline constexpr char USER_AGENT[] = "Marvik/2.1.0 (Linux; U; Android 14; 22126RN91Y Build/UP1A.231005.007)";

// What one request states besides its URL.
struct HttpOptions {
    int timeout_seconds = 10;              // connecting, and each wait for data: no byte for this long ends it
    int total_timeout_seconds = 0;         // the whole request; 0 for no such bound
    qint64 max_body = kSmallReplyMaxBody;  // a longer body fails the request; 0 for no bound (downloads)
    HttpHeaders headers;
    // A PEM file of the certificates that HTTPS trusts instead of the system's, for a build that
    // talks to a private service and for tests; verification stays on either way. Empty: the system's.
    QString ca_file;
    // The floor of a live transfer: fewer than min_rate_bytes_per_second x the window's seconds
    // moved within any window ends it. The window is min_rate_seconds, or the request's own
    // timeout_seconds when that is longer, so that a silent wait is still bound by timeout_seconds
    // alone. A real slow link passes; a server that trickles a byte now and then does not.
    int min_rate_bytes_per_second = kMinRateBytesPerSecond;  // 0: no floor
    int min_rate_seconds = kMinRateSeconds;
};

// Blocking HTTP client over libcurl. One object keeps its connection alive between requests, so a
// whole crawl runs over one connection. Not shared between threads. Redirects are followed; a
// request ends when no byte arrives for its time-out, when it moves less than its floor rate, when
// its total time-out passes or when the interrupt check says the program is ending; status 400 to
// 599 is a failure; no header of our own is sent unless the caller gives one. A failed request
// leaves the client ready for the next one.
class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpResult get(const QString& url, const HttpOptions& options);

    // Streams the body to sink; a sink that returns false or throws aborts the transfer.
    HttpResult download(const QString& url, const HttpOptions& options,
                        const std::function<bool(const char* data, size_t size)>& sink);

    // POSTs one file as multipart/form-data: the form field `field`, whose file name is file_name
    // (UTF-8, a double quote, CR and LF written as %22, %0D and %0A, as browsers write them), whose
    // content is content, and which carries no content type of its own. options.headers are sent
    // besides the form's own.
    HttpResult post_file(const QString& url, const HttpOptions& options, const QByteArray& field,
                         const QString& file_name, const QByteArray& content);

    // Test seam: how many milliseconds one second of every time-out lasts, process-wide (1000 by
    // default), so that tests can run the program's own time-outs in a fraction of their time.
    static void set_milliseconds_per_second(int milliseconds);

    // Asked while every transfer runs (several times a second, on the thread of the request): true
    // ends the transfer at once, as failed and interrupted. Process-wide; nullptr for none. The
    // program passes whether a signal asked it to end, so that no wait outlasts that request.
    static void set_interrupt_check(bool (*check)());

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};
