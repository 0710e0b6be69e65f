#include "common/http_client.h"

#include "common/percent.h"

#include <curl/curl.h>

#include <exception>
#include <mutex>

namespace {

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
    QByteArray* body = nullptr;  // get: the whole body
    qint64 max_body = 0;         // 0: no bound
    const std::function<bool(const char*, size_t)>* sink = nullptr;  // download
    QByteArray reason;  // of the last status line: redirects bring several
    QString sink_error;
};

size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    const QByteArray line(data, static_cast<int>(length));
    if (line.startsWith("HTTP/")) {
        const int first = line.indexOf(' ');
        const int second = first < 0 ? -1 : line.indexOf(' ', first + 1);
        transfer->reason = second < 0 ? QByteArray() : line.mid(second + 1).trimmed();
    }
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (transfer->body) {
        if (transfer->max_body > 0 && transfer->body->size() + static_cast<qint64>(length) > transfer->max_body) {
            transfer->sink_error = QStringLiteral("reply larger than %1 bytes").arg(transfer->max_body);
            return 0;
        }
        transfer->body->append(data, static_cast<int>(length));
        return length;
    }
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400)
        return length;  // an error page is not the file the caller asked for
    // An exception must not unwind through libcurl's C frames.
    try {
        return (*transfer->sink)(data, length) ? length : 0;
    } catch (const std::exception& e) {
        transfer->sink_error = QString::fromUtf8(e.what());
    } catch (...) {
        transfer->sink_error = QStringLiteral("unknown error");
    }
    return 0;
}

}  // namespace

struct HttpClient::Handle {
    // One easy handle for every request: its connection cache keeps the connection alive.
    std::unique_ptr<CURL, CurlDeleter> curl;
    char error[CURL_ERROR_SIZE] = {};

    HttpResult perform(const QString& url, int timeout_seconds, const HttpHeaders& headers,
                       Transfer& transfer);
};

HttpResult HttpClient::Handle::perform(const QString& url, int timeout_seconds,
                                       const HttpHeaders& headers, Transfer& transfer)
{
    HttpResult result;
    CURL* c = curl.get();
    if (!c) {
        result.error = QStringLiteral("libcurl could not be initialised");
        return result;
    }
    // reset clears the options of the last request but keeps its open connections.
    curl_easy_reset(c);
    error[0] = '\0';
    transfer.curl = c;

    const QByteArray valid_url = make_url_valid(url);
    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    for (const auto& header : headers) {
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

    const long timeout = timeout_seconds;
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
    // The time-out bounds connecting and every wait for data, never the whole transfer: a stall
    // of that length below 1 byte/s ends it.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    if (header_list)
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

    const CURLcode code = curl_easy_perform(c);

    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    const char* content_type = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
        result.content_type = QByteArray(content_type);

    if (code != CURLE_OK) {
        if (!transfer.sink_error.isEmpty())
            result.error = transfer.sink_error;
        else if (error[0] != '\0')
            result.error = QString::fromUtf8(error);
        else
            result.error = QString::fromUtf8(curl_easy_strerror(code));
        return result;
    }
    if (result.status >= 400 && result.status <= 599) {
        const char* effective = nullptr;
        curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
        QString reason = QString::fromUtf8(transfer.reason);
        if (reason.isEmpty())
            reason = reason_for(result.status);
        result.error = QStringLiteral("HTTP error ") + QString::number(result.status)
                       + (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason)
                       + QStringLiteral(" for url: ")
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
    transfer.max_body = options.max_body;
    HttpResult result = handle_->perform(url, options.timeout_seconds, options.headers, transfer);
    result.body = std::move(body);
    return result;
}

HttpResult HttpClient::download(const QString& url, const HttpOptions& options,
                                const std::function<bool(const char* data, size_t size)>& sink)
{
    Transfer transfer;
    transfer.sink = &sink;
    return handle_->perform(url, options.timeout_seconds, options.headers, transfer);
}
