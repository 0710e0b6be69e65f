#include "common/http_client.h"

#include "common/percent.h"

#include <QFile>
#include <QUuid>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> milliseconds_per_second{1000};
std::atomic<bool (*)()> interrupt_check{nullptr};

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void init_curl_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

QString reason_for(long status)
{
    switch (status) {
    case 400: return QStringLiteral("Bad Request");
    case 401: return QStringLiteral("Unauthorized");
    case 403: return QStringLiteral("Forbidden");
    case 404: return QStringLiteral("Not Found");
    case 405: return QStringLiteral("Method Not Allowed");
    case 408: return QStringLiteral("Request Timeout");
    case 410: return QStringLiteral("Gone");
    case 429: return QStringLiteral("Too Many Requests");
    case 500: return QStringLiteral("Internal Server Error");
    case 502: return QStringLiteral("Bad Gateway");
    case 503: return QStringLiteral("Service Unavailable");
    case 504: return QStringLiteral("Gateway Timeout");
    default: return QString();
    }
}

// What the callbacks of one transfer share.
struct Transfer {
    CURL* curl = nullptr;
    QByteArray* body = nullptr;                                      // get: the whole body
    qint64 max_body = 0;                                             // 0: no bound
    qint64 received = 0;                                             // body bytes of the final reply taken so far
    const std::function<bool(const char*, size_t)>* sink = nullptr;  // download
    const QByteArray* post_body = nullptr;                           // post: sent as it is
    QByteArray reason;                                               // of the last status line: redirects bring several

    int timeout_seconds = 0;
    Clock::duration wait_limit{};
    Clock::time_point last_byte{};
    curl_off_t last_dlnow = 0;
    curl_off_t last_ulnow = 0;

    // The floor rate: bytes moved (headers, bodies both ways) against time, sampled coarsely.
    qint64 moved = 0;
    qint64 floor_bytes = 0;  // at least this many within every window; 0: no floor
    int floor_rate = 0;
    int floor_seconds = 0;
    Clock::duration floor_window{};
    Clock::time_point started{};
    std::deque<std::pair<Clock::time_point, qint64>> samples;

    // Of the final reply's header: whether its body's length is known before the connection closes.
    bool length_declared = false;
    bool chunked = false;

    // Why one of our callbacks ended the transfer; it takes precedence over libcurl's own text.
    QString failure;
    bool failed = false;
    bool interrupted = false;
};

// A callback must not let anything unwind into libcurl: its C frames would be skipped, the easy
// handle would stay attached to the multi handle inside curl_easy_perform, and every later request
// on it would fail with "easy handle already used in multi handle".
void fail(Transfer& transfer, const char* text) noexcept
{
    transfer.failed = true;
    try {
        transfer.failure = QString::fromUtf8(text);
    } catch (...) {
        // Out of memory: libcurl's own text for the abort is used instead.
    }
}

void fail_with_current_exception(Transfer& transfer) noexcept
{
    try {
        throw;
    } catch (const std::exception& e) {
        fail(transfer, e.what());
    } catch (...) {
        fail(transfer, "unknown error");
    }
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer->last_byte = Clock::now();
    transfer->moved += static_cast<qint64>(length);
    try {
        if (length >= 5 && std::char_traits<char>::compare(data, "HTTP/", 5) == 0) {
            const QByteArray line(data, static_cast<int>(length));
            const int first = line.indexOf(' ');
            const int second = first < 0 ? -1 : line.indexOf(' ', first + 1);
            transfer->reason = second < 0 ? QByteArray() : line.mid(second + 1).trimmed();
            // A new status line starts a new reply (after a redirect): only the last one's body counts.
            transfer->received = 0;
            transfer->length_declared = false;
            transfer->chunked = false;
            if (transfer->body)
                transfer->body->clear();
        } else {
            const QByteArray line = QByteArray(data, static_cast<int>(length)).trimmed().toLower();
            if (line.startsWith("content-length:"))
                transfer->length_declared = true;
            else if (line.startsWith("transfer-encoding:") && line.contains("chunked"))
                transfer->chunked = true;
        }
    } catch (...) {
        fail_with_current_exception(*transfer);
        return 0;
    }
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer->last_byte = Clock::now();
    try {
        if (transfer->max_body > 0 && transfer->received + static_cast<qint64>(length) > transfer->max_body) {
            transfer->failed = true;
            transfer->failure = QStringLiteral("reply larger than %1 bytes").arg(transfer->max_body);
            return 0;
        }
        transfer->received += static_cast<qint64>(length);
        if (transfer->body) {
            transfer->body->append(data, static_cast<int>(length));
            return length;
        }
        long status = 0;
        curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 400)
            return length;  // an error page is not the file the caller asked for
        // A sink that declines ends the transfer with libcurl's own text for it.
        return (*transfer->sink)(data, length) ? length : 0;
    } catch (...) {
        fail_with_current_exception(*transfer);
    }
    return 0;
}

// Whether fewer than floor_bytes moved within the last window. Samples are kept a 64th of the
// window apart, so the window's start is known to that precision and the list stays short.
bool below_floor(Transfer& transfer, Clock::time_point now) noexcept
{
    try {
        auto& samples = transfer.samples;
        if (samples.empty() || now - samples.back().first >= transfer.floor_window / 64)
            samples.emplace_back(now, transfer.moved);
        // Keep one sample at or before the window's start: the count it holds is the start's.
        while (samples.size() > 1 && samples[1].first <= now - transfer.floor_window)
            samples.pop_front();
        if (now - transfer.started < transfer.floor_window)
            return false;
        return transfer.moved - samples.front().second < transfer.floor_bytes;
    } catch (...) {
        return false;  // out of memory for a sample: the per-wait bound still holds
    }
}

// libcurl calls this often while data flows and about once a second while it waits, which is the
// resolution of the per-wait time-out.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) noexcept
{
    auto* transfer = static_cast<Transfer*>(user);
    const Clock::time_point now = Clock::now();
    if (bool (*check)() = interrupt_check.load(); check && check()) {
        transfer->failed = true;
        transfer->interrupted = true;
        try {
            transfer->failure = QStringLiteral("interrupted: the program is ending");
        } catch (...) {
        }
        return 1;
    }
    // Bytes libcurl reads without handing them to us (a redirect's body) count as data too, and
    // so do the bytes of a body that it sends.
    if (dlnow != transfer->last_dlnow || ulnow != transfer->last_ulnow) {
        // libcurl counts each request of a redirect chain from zero again.
        transfer->moved += static_cast<qint64>(dlnow >= transfer->last_dlnow ? dlnow - transfer->last_dlnow : dlnow);
        transfer->moved += static_cast<qint64>(ulnow >= transfer->last_ulnow ? ulnow - transfer->last_ulnow : ulnow);
        transfer->last_dlnow = dlnow;
        transfer->last_ulnow = ulnow;
        transfer->last_byte = now;
    }
    if (transfer->floor_bytes > 0 && below_floor(*transfer, now)) {
        transfer->failed = true;
        try {
            transfer->failure = QStringLiteral("transfer slower than %1 bytes per second for %2 seconds")
                                    .arg(transfer->floor_rate)
                                    .arg(transfer->floor_seconds);
        } catch (...) {
        }
        return 1;
    }
    // The body of a redirect never reaches on_body, yet it is a reply like any other.
    if (transfer->max_body > 0 && dlnow > transfer->max_body) {
        transfer->failed = true;
        try {
            transfer->failure = QStringLiteral("reply larger than %1 bytes").arg(transfer->max_body);
        } catch (...) {
        }
        return 1;
    }
    if (now - transfer->last_byte < transfer->wait_limit)
        return 0;
    transfer->failed = true;
    try {
        transfer->failure = QStringLiteral("no data received for %1 seconds").arg(transfer->timeout_seconds);
    } catch (...) {
    }
    return 1;
}

long scaled_milliseconds(int seconds)
{
    return static_cast<long>(seconds) * milliseconds_per_second.load();
}

// How browsers write a form's file name between its double quotes.
QByteArray form_file_name(const QString& name)
{
    QByteArray escaped;
    for (const char c : name.toUtf8()) {
        if (c == '"')
            escaped += "%22";
        else if (c == '\r')
            escaped += "%0D";
        else if (c == '\n')
            escaped += "%0A";
        else
            escaped += c;
    }
    return escaped;
}

}  // namespace

struct HttpClient::Handle {
    // One easy handle for every request: its connection cache keeps the connection alive.
    std::unique_ptr<CURL, CurlDeleter> curl;
    char error[CURL_ERROR_SIZE] = {};

    HttpResult perform(const QString& url, const HttpOptions& options, Transfer& transfer);
};

HttpResult HttpClient::Handle::perform(const QString& url, const HttpOptions& options, Transfer& transfer)
{
    HttpResult result;
    if (!curl)
        curl.reset(curl_easy_init());
    CURL* c = curl.get();
    if (!c) {
        result.error = QStringLiteral("libcurl could not be initialised");
        return result;
    }
    // reset clears the options of the last request but keeps its open connections.
    curl_easy_reset(c);
    error[0] = '\0';
    transfer.curl = c;
    transfer.max_body = options.max_body;
    transfer.timeout_seconds = options.timeout_seconds;
    transfer.wait_limit = std::chrono::milliseconds(scaled_milliseconds(options.timeout_seconds));
    if (options.min_rate_bytes_per_second > 0 && options.min_rate_seconds > 0) {
        transfer.floor_rate = options.min_rate_bytes_per_second;
        transfer.floor_seconds = std::max(options.min_rate_seconds, options.timeout_seconds);
        transfer.floor_bytes = static_cast<qint64>(transfer.floor_rate) * transfer.floor_seconds;
        transfer.floor_window = std::chrono::milliseconds(scaled_milliseconds(transfer.floor_seconds));
    }

    const QByteArray valid_url = make_url_valid(url);
    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    for (const auto& header : options.headers) {
        // "Name;" is libcurl's way of sending a header with an empty value.
        QByteArray line = header.first;
        if (header.second.isEmpty())
            line += ';';
        else
            line += ": " + header.second;
        curl_slist* appended = curl_slist_append(header_list.get(), line.constData());
        if (!appended) {
            result.error = QStringLiteral("out of memory");
            return result;
        }
        header_list.release();
        header_list.reset(appended);
    }

    if (transfer.post_body) {
        // "Expect:" with nothing after it keeps libcurl from holding the body back until the
        // server answers "100 Continue".
        curl_slist* appended = curl_slist_append(header_list.get(), "Expect:");
        if (!appended) {
            result.error = QStringLiteral("out of memory");
            return result;
        }
        header_list.release();
        header_list.reset(appended);
    }

    curl_easy_setopt(c, CURLOPT_URL, valid_url.constData());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // signals cannot be used from worker threads
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 20L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    // Connecting has its own bound; every later wait, and the floor rate, are watched by on_progress.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, scaled_milliseconds(options.timeout_seconds));
    if (options.total_timeout_seconds > 0)
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, scaled_milliseconds(options.total_timeout_seconds));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    if (header_list)
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    const QByteArray ca_file = QFile::encodeName(options.ca_file);
    if (!ca_file.isEmpty())
        curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.constData());
    if (transfer.post_body) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, transfer.post_body->constData());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.post_body->size()));
    }

    transfer.last_byte = Clock::now();
    transfer.started = transfer.last_byte;
    const CURLcode code = curl_easy_perform(c);
    result.interrupted = transfer.interrupted;
    result.close_delimited = !transfer.length_declared && !transfer.chunked;

    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    const char* content_type = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
        result.content_type = QByteArray(content_type);

    if (code != CURLE_OK) {
        if (transfer.failed && !transfer.failure.isEmpty())
            result.error = transfer.failure;
        else if (error[0] != '\0')
            result.error = QString::fromUtf8(error);
        else
            result.error = QString::fromUtf8(curl_easy_strerror(code));
        // Nothing of a broken transfer may reach the next request: it gets a handle of its own.
        curl.reset();
        return result;
    }
    if (result.status >= 400 && result.status <= 599) {
        const char* effective = nullptr;
        curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
        QString reason = QString::fromUtf8(transfer.reason);
        if (reason.isEmpty())
            reason = reason_for(result.status);
        result.error = QStringLiteral("HTTP error ") + QString::number(result.status)
                       + (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason) + QStringLiteral(" for url: ")
                       + (effective ? QString::fromUtf8(effective) : QString::fromUtf8(valid_url));
        return result;
    }
    result.ok = true;
    return result;
}

HttpClient::HttpClient() : handle_(std::make_unique<Handle>())
{
    init_curl_once();
    handle_->curl.reset(curl_easy_init());
}

HttpClient::~HttpClient() = default;

HttpResult HttpClient::get(const QString& url, const HttpOptions& options)
{
    QByteArray body;
    Transfer transfer;
    transfer.body = &body;
    HttpResult result = handle_->perform(url, options, transfer);
    result.body = std::move(body);
    return result;
}

HttpResult HttpClient::download(const QString& url, const HttpOptions& options,
                                const std::function<bool(const char* data, size_t size)>& sink)
{
    Transfer transfer;
    transfer.sink = &sink;
    return handle_->perform(url, options, transfer);
}

HttpResult HttpClient::post_file(const QString& url, const HttpOptions& options, const QByteArray& field,
                                 const QString& file_name, const QByteArray& content)
{
    // A boundary that the content happens to hold would end the part early.
    QByteArray boundary;
    do {
        boundary = QByteArrayLiteral("wavelark-") + QUuid::createUuid().toRfc4122().toHex();
    } while (content.contains(boundary));

    QByteArray form;
    form += "--" + boundary + "\r\n";
    form += "Content-Disposition: form-data; name=\"" + field + "\"; filename=\"" + form_file_name(file_name)
            + "\"\r\n\r\n";
    form += content;
    form += "\r\n--" + boundary + "--\r\n";

    HttpOptions post_options = options;
    post_options.headers.append(
        {QByteArrayLiteral("Content-Type"), QByteArrayLiteral("multipart/form-data; boundary=") + boundary});

    QByteArray body;
    Transfer transfer;
    transfer.body = &body;
    transfer.post_body = &form;
    HttpResult result = handle_->perform(url, post_options, transfer);
    result.body = std::move(body);
    return result;
}

void HttpClient::set_interrupt_check(bool (*check)())
{
    interrupt_check.store(check);
}

void HttpClient::set_milliseconds_per_second(int milliseconds)
{
    milliseconds_per_second.store(milliseconds > 0 ? milliseconds : 1000);
}
