#include "catalogue/stream_loader.h"

#include "catalogue/listing_parser.h"
#include "common/diagnostics.h"
#include "common/http_client.h"
#include "common/percent.h"
#include "common/token_store.h"
#include "platform/paths.h"

#include <QDir>
#include <QFileInfo>

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

constexpr int kMaxDepth = 10;
constexpr int kListingTimeoutSeconds = 10;
// The most listings one crawl reads. The largest catalogue a user has is some 10,000 folders
// (100,000 stations and more); five times that leaves room to grow, while a server whose links
// loop (each folder linking back to its parent's folders) is stopped long before the depth limit
// would stop it (three such links per folder make 88,573 requests).
constexpr int kMaxListingsPerCrawl = 50000;
std::atomic<int> max_listings_per_crawl{kMaxListingsPerCrawl};

// A function-local static is built on first call, so the mutex exists however early BASE_DIR is
// used.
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
    // The whole link is compared, without case or trailing slashes: "CGI-BIN/" matches,
    // "server/x/" does not.
    const QString name = without_trailing_slashes(decoded_link).toLower();
    return name == QLatin1String("server") || name == QLatin1String("db") || name == QLatin1String("cgi-bin");
}

bool has_dot_segment(const QString& path)
{
    // Whole segments are compared, so "a/../b" matches while "a..b" and "..." do not.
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

// Whether a listing's end is whole: one whose length the server did not declare ends where the
// connection closed, which a cut connection does too; every directory listing ends in </html>.
bool looks_whole(const HttpResult& reply)
{
    if (!reply.close_delimited)
        return true;
    return reply.body.trimmed().toLower().endsWith("</html>");
}

// One crawl of the catalogue: what every listing of it shares.
struct Crawl {
    HttpClient& client;
    int listings = 0;      // requested so far
    bool aborted = false;  // the crawl as a whole failed: nothing of it may be used
    // The structure that stood for a folder before this crawl (the catalogue cache), asked only
    // when a listing fails, by the folder keys from the root; nullptr for none.
    std::function<const StationStructure*(const QStringList& path)> previous;
    QStringList path;  // the folder keys from the root to the listing being read
};

// Ends every listing above the one where the crawl was given up; that one has said why.
struct CrawlGivenUp : std::runtime_error {
    CrawlGivenUp() : std::runtime_error("the crawl was given up") {}
};

std::optional<StationStructure> crawl_folder(Crawl& crawl, const QString& base_url, int depth);

StationStructure crawl_listing(Crawl& crawl, const QString& base_url, int depth)
{
    if (crawl.listings >= max_listings_per_crawl.load()) {
        crawl.aborted = true;
        throw std::runtime_error("more than " + std::to_string(max_listings_per_crawl.load())
                                 + " folders in one crawl; the crawl is given up");
    }
    ++crawl.listings;
    // Names with "#" or "?" are parts of the path here, and go out escaped like a lone "%".
    const QString url_to_send = QString::fromLatin1(make_url_valid(escape_name_delimiters(base_url)));
    const HttpResult reply = crawl.client.get(url_to_send, {kListingTimeoutSeconds, 0, kListingMaxBody, {}, {}});
    if (reply.interrupted)
        crawl.aborted = true;  // the program is ending: no later listing would be read either
    if (!reply.ok)
        throw std::runtime_error(error_text(reply).toStdString());
    if (!looks_whole(reply))
        throw std::runtime_error("the listing was cut short (it does not end in </html>)");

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
            const QString key = StationStructure::folder_key(without_trailing_slashes(decoded));
            crawl.path.append(key);
            std::optional<StationStructure> sub = crawl_folder(crawl, full_url, depth + 1);
            if (!sub && !crawl.aborted && !structure.contains(key) && crawl.previous) {
                // A folder that could not be read keeps what it held before, so that a failing
                // server never shrinks the catalogue.
                if (const StationStructure* before = crawl.previous(crawl.path))
                    sub = *before;
            }
            crawl.path.removeLast();
            if (crawl.aborted)
                throw CrawlGivenUp();
            if (sub && !sub->isEmpty())
                structure.set_folder(key, std::move(*sub));
        } else if (decoded.toLower().endsWith(QLatin1String(".m3u"))) {
            structure.add_file(full_url);
        }
    }
    return structure;
}

// The structure of one folder, or nullopt when its listing failed (which is then printed once).
std::optional<StationStructure> crawl_folder(Crawl& crawl, const QString& base_url, int depth)
{
    if (depth > kMaxDepth)
        return StationStructure();
    try {
        return crawl_listing(crawl, base_url, depth);
    } catch (const CrawlGivenUp&) {
        // Printed where it was given up, not again at every level above.
    } catch (const std::exception& error) {
        diag(QStringLiteral("Ошибка загрузки ") + percent_decode(base_url) + QStringLiteral(": ")
             + QString::fromUtf8(error.what()));
    } catch (...) {
        diag(QStringLiteral("Ошибка загрузки ") + percent_decode(base_url) + QStringLiteral(": unknown error"));
    }
    return std::nullopt;
}

}  // namespace

void init_base_dir(const char* argv0)
{
    // An absolute argv[0] passes through unchanged; a relative one depends on the working
    // directory, so this must run before that changes.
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
    // The fallback is filled in under the lock on first use and then kept until set_base_dir
    // replaces it.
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

// With no cache file both members stay empty; otherwise either the structure or the diagnostic is
// filled.
struct CacheRead {
    std::optional<StationStructure> structure;
    QString diagnostic;  // the line that load_cache prints; empty for none
};

CacheRead read_cache()
{
    CacheRead read;
    const QString cache_file = CACHE_FILE();
    // Only a regular file: opening a FIFO or a device put in its place would wait forever.
    if (!QFileInfo(cache_file).isFile())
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
        done_ = false;
        thread_ = std::thread([this] {
            result_ = read_cache();
            done_ = true;
        });
    }
    bool done() const { return done_; }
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
    std::atomic<bool> done_{false};
};

Prefetch& prefetch()
{
    static Prefetch instance;
    return instance;
}

}  // namespace

void prefetch_cache()
{
    // Qt takes the first thread that makes a Qt object as its main thread, and the read below makes
    // QFile objects; this thread claims the place first, so that a read still running when the
    // application object is made cannot take it.
    QThread::currentThread();
    prefetch().start();
}

bool cache_prefetch_done()
{
    return prefetch().done();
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
    // One client serves the whole crawl, so its open connection is reused from folder to folder.
    HttpClient client;
    return fetch_directory_structure(client, base_url, depth);
}

StationStructure fetch_directory_structure(HttpClient& client, const QString& base_url, int depth)
{
    Crawl crawl{client, 0, false, {}, {}};
    std::optional<StationStructure> result = crawl_folder(crawl, base_url, depth);
    return result && !crawl.aborted ? std::move(*result) : StationStructure();
}

std::optional<StationStructure> crawl_catalogue(const QString& base_url)
{
    HttpClient client;
    // The catalogue as it stood, read only once a listing has failed: most crawls never need it.
    std::optional<std::optional<StationStructure>> cached;
    Crawl crawl{client, 0, false, {}, {}};
    crawl.previous = [&cached](const QStringList& path) -> const StationStructure* {
        if (!cached)
            cached = load_cache();
        if (!*cached)
            return nullptr;
        const StationStructure* node = &**cached;
        for (const QString& key : path) {
            node = node->folder(key);
            if (!node)
                return nullptr;
        }
        return node;
    };
    std::optional<StationStructure> result = crawl_folder(crawl, base_url, 0);
    if (crawl.aborted)
        return std::nullopt;
    return result;
}

void set_crawl_listing_limit_for_tests(int listings)
{
    max_listings_per_crawl.store(listings > 0 ? listings : kMaxListingsPerCrawl);
}

LoaderThread::LoaderThread(const QString& base_url) : QThread(nullptr), base_url(base_url)
{
    // Queued connections copy signal arguments between threads and need the type registered by
    // name.
    qRegisterMetaType<StationStructure>("StationStructure");
}

void LoaderThread::run()
{
    // A crawl that failed as a whole (its root listing, or given up) leaves the cache as it was.
    std::optional<StationStructure> crawled = crawl_catalogue(base_url);
    StationStructure result = crawled ? std::move(*crawled) : StationStructure();
    if (!result.isEmpty())
        save_cache(result);
    emit finished(result);
}
