#include "catalogue/stream_loader.h"

#include "catalogue/listing_parser.h"
#include "common/diagnostics.h"
#include "common/http_client.h"
#include "common/percent.h"
#include "common/token_store.h"
#include "platform/paths.h"

#include <QDir>
#include <QFileInfo>

#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

constexpr int kMaxDepth = 10;
constexpr int kListingTimeoutSeconds = 10;

std::mutex& base_dir_mutex()
{
    static std::mutex mutex;
    return mutex;
}

QString& base_dir_value()
{
    static QString value;
    return value;
}

QString without_trailing_slashes(QString text)
{
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

QString without_leading_slashes(const QString& text)
{
    int start = 0;
    while (start < text.size() && text.at(start) == QLatin1Char('/'))
        ++start;
    return text.mid(start);
}

bool is_server_folder(const QString& decoded_link)
{
    const QString name = without_trailing_slashes(decoded_link).toLower();
    return name == QLatin1String("server") || name == QLatin1String("db") || name == QLatin1String("cgi-bin");
}

bool has_dot_segment(const QString& path)
{
    for (const QString& segment : path.split(QLatin1Char('/'))) {
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            return true;
    }
    return false;
}

// Whether a decoded link has a "." or ".." segment, by which a request could leave its folder: in
// its own text, or in the text the server decodes once more from escapes the request keeps ("%2E%2E").
bool leaves_its_folder(const QString& decoded_link)
{
    return has_dot_segment(decoded_link) || has_dot_segment(percent_decode(decoded_link));
}

QString error_text(const HttpResult& result)
{
    if (!result.error.isEmpty())
        return result.error;
    return QStringLiteral("HTTP %1").arg(result.status);
}

StationStructure crawl_listing(HttpClient& client, const QString& base_url, int depth)
{
    // Names with "#" or "?" are parts of the path here, and go out escaped like a lone "%".
    const QString url_to_send = QString::fromLatin1(make_url_valid(escape_name_delimiters(base_url)));
    const HttpResult reply = client.get(url_to_send, {kListingTimeoutSeconds, 0, kListingMaxBody, {}, {}});
    if (!reply.ok)
        throw std::runtime_error(error_text(reply).toStdString());

    const QStringList links = listing_links(reply.body, reply.content_type);
    const QString folder_url = without_trailing_slashes(base_url);
    StationStructure structure;
    for (const QString& link : links) {
        if (link == QLatin1String("../") || link == QLatin1String("./") || link.startsWith(QLatin1Char('?'))
            || link.startsWith(QLatin1Char('/')))
            continue;
        const QString decoded = percent_decode(link);
        if (leaves_its_folder(decoded))
            continue;
        const QString full_url = folder_url + QLatin1Char('/') + without_leading_slashes(decoded);
        if (is_server_folder(decoded))
            continue;
        if (decoded.endsWith(QLatin1Char('/'))) {
            StationStructure sub = fetch_directory_structure(client, full_url, depth + 1);
            if (!sub.isEmpty())
                structure.set_folder(StationStructure::folder_key(without_trailing_slashes(decoded)), std::move(sub));
        } else if (decoded.toLower().endsWith(QLatin1String(".m3u"))) {
            structure.add_file(full_url);
        }
    }
    return structure;
}

}  // namespace

void init_base_dir(const char* argv0)
{
    const QString program = QDir::current().absoluteFilePath(QString::fromLocal8Bit(argv0));
    set_base_dir(QFileInfo(program).absolutePath());
}

void set_base_dir(const QString& folder)
{
    std::lock_guard<std::mutex> lock(base_dir_mutex());
    base_dir_value() = QDir::cleanPath(folder);
}

QString BASE_DIR()
{
    std::lock_guard<std::mutex> lock(base_dir_mutex());
    if (base_dir_value().isEmpty())
        base_dir_value() = QDir::cleanPath(QString::fromStdString(platform::program_folder()));
    return base_dir_value();
}

QString CACHE_FILE()
{
    return QDir(BASE_DIR()).filePath(QStringLiteral("cached_streams.bin"));
}

QString KEY_FILE()
{
    return QDir(BASE_DIR()).filePath(QStringLiteral("key.key"));
}

QByteArray catalogue_key()
{
    return token_store::get_key(KEY_FILE());
}

void save_cache(const StationStructure& structure)
{
    try {
        const QByteArray key = catalogue_key();
        token_store::write_plaintext(CACHE_FILE(), key, structure.to_json_text());
    } catch (const std::exception& error) {
        diag(QStringLiteral("Ошибка сохранения кеша: ") + QString::fromUtf8(error.what()));
    }
}

namespace {

struct CacheRead {
    std::optional<StationStructure> structure;
    QString diagnostic;  // the line that load_cache prints; empty for none
};

CacheRead read_cache()
{
    CacheRead read;
    const QString cache_file = CACHE_FILE();
    if (!QFileInfo::exists(cache_file))
        return read;
    try {
        const QByteArray key = catalogue_key();
        QString error;
        read.structure = StationStructure::from_json_text(token_store::read_plaintext(cache_file, key), &error);
        if (!read.structure)
            throw std::runtime_error(error.toStdString());
    } catch (const std::exception& error) {
        read.diagnostic = QStringLiteral("Ошибка загрузки кеша: ") + QString::fromUtf8(error.what());
    }
    return read;
}

// The read that prefetch_cache started; joined by the next load_cache, or at exit.
class Prefetch {
public:
    ~Prefetch()
    {
        if (thread_.joinable())
            thread_.join();
    }
    void start()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (thread_.joinable())
            return;
        thread_ = std::thread([this] { result_ = read_cache(); });
    }
    std::optional<CacheRead> take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable())
            return std::nullopt;
        thread_.join();
        return std::move(result_);
    }

private:
    std::mutex mutex_;
    std::thread thread_;
    CacheRead result_;
};

Prefetch& prefetch()
{
    static Prefetch instance;
    return instance;
}

}  // namespace

void prefetch_cache()
{
    prefetch().start();
}

std::optional<StationStructure> load_cache()
{
    std::optional<CacheRead> read = prefetch().take();
    if (!read)
        read = read_cache();
    if (!read->diagnostic.isEmpty())
        diag(read->diagnostic);
    return std::move(read->structure);
}

StationStructure fetch_directory_structure(const QString& base_url, int depth)
{
    HttpClient client;
    return fetch_directory_structure(client, base_url, depth);
}

StationStructure fetch_directory_structure(HttpClient& client, const QString& base_url, int depth)
{
    if (depth > kMaxDepth)
        return StationStructure();
    try {
        return crawl_listing(client, base_url, depth);
    } catch (const std::exception& error) {
        diag(QStringLiteral("Ошибка загрузки ") + percent_decode(base_url) + QStringLiteral(": ")
             + QString::fromUtf8(error.what()));
    } catch (...) {
        diag(QStringLiteral("Ошибка загрузки ") + percent_decode(base_url) + QStringLiteral(": unknown error"));
    }
    return StationStructure();
}

LoaderThread::LoaderThread(const QString& base_url) : QThread(nullptr), base_url(base_url)
{
    qRegisterMetaType<StationStructure>("StationStructure");
}

void LoaderThread::run()
{
    StationStructure result = fetch_directory_structure(base_url);
    if (!result.isEmpty())
        save_cache(result);
    emit finished(result);
}
