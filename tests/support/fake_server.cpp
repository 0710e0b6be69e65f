/*
 * Runs a local HTTP server whose answers a test can set while requests are already coming in.
 * Calls for the four registered methods all pass through dispatch, which records the request,
 * waits out a stall set for the path and then picks the source of the answer. The test's thread
 * and the server's threads share the settings, the counters and the stop flag, all guarded by
 * mutex_. Handlers run with that mutex released, so they may wait on the server's stop signal
 * themselves. Construction returns with the server running, and destruction wakes the sleepers
 * before joining the thread.
 */
#include "tests/support/fake_server.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <stdexcept>

namespace wavelark_test {

namespace {

// The closing slash matters to the prefix test in serve_from_tree: "/server/dbx" must not count as
// lying below the catalogue.
const std::string kCatalogueRoot = "/server/db/";

// Works in one pass over the input, so the ampersand of an inserted entity is not escaped again:
// "a&b" becomes "a&amp;b".
std::string html_escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// The suffix is lower-cased first, so "LIST.M3U" is typed as a playlist too; a file with any other
// suffix, or none, goes out as plain text.
std::string content_type_of(const QString& file)
{
    const QString suffix = QFileInfo(file).suffix().toLower();
    if (suffix == QLatin1String("m3u"))
        return "audio/x-mpegurl";
    if (suffix == QLatin1String("html"))
        return "text/html";
    return "text/plain";
}

}  // namespace

// Works on UTF-8 bytes, not characters: a space gives "%20" and "é" gives "%C3%A9". A slash is
// encoded as well, so a path has to be split and passed in piece by piece.
std::string encode_segment(const std::string& segment)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned: a negative char shifted right would index outside the hex table.
    for (unsigned char c : segment) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
                                || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

FakeServer::FakeServer()
{
    // One connection must be able to carry a whole crawl.
    server_.set_keep_alive_max_count(1000000);
    server_.set_keep_alive_timeout(30);
    // cpp-httplib writes head and body separately; with Nagle each reply would wait for a delayed ACK.
    server_.set_tcp_nodelay(true);
    const auto any = [this](const httplib::Request& request, httplib::Response& response) {
        dispatch(request, response);
    };
    server_.Get(".*", any);
    server_.Post(".*", any);
    server_.Put(".*", any);
    server_.Delete(".*", any);

    // Binding happens before the thread starts, so port_ is already known when the constructor
    // returns and url() needs no lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("fake server: cannot bind to 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the loop runs, so wait for it before anyone may destroy us.
    while (!server_.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order counts. The flag is set under the mutex so that a handler about to wait cannot miss
// the wake-up; the sleepers are then woken, as otherwise the join could last as long as their
// stalls. The join comes before the members that the thread uses are destroyed.
FakeServer::~FakeServer()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    server_.stop();
    thread_.join();
}

QString FakeServer::url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port_) + path;
}

void FakeServer::serve_tree(const QString& folder)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored as an absolute path, so a later change of the working directory does not move the
    // tree.
    tree_ = QDir(folder).absolutePath();
}

void FakeServer::set_reply(const QString& path, int status, const QByteArray& body, const QByteArray& content_type)
{
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[path.toStdString()] = Reply{status, body, content_type};
}

void FakeServer::set_stall(const QString& path, int milliseconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    stalls_[path.toStdString()] = milliseconds;
}

void FakeServer::handle(const QString& path, Handler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[path.toStdString()] = std::move(handler);
}

// Uses find rather than the index operator, which would insert an entry and cannot be used on a
// const map.
int FakeServer::request_count(const QString& path) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = counts_.find(path.toStdString());
    return it == counts_.end() ? 0 : it->second;
}

int FakeServer::total_requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(targets_.size());
}

QStringList FakeServer::targets() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    QStringList result;
    for (const std::string& target : targets_)
        result.append(QString::fromStdString(target));
    return result;
}

int FakeServer::connection_count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(connections_.size());
}

// A connection still open at this point is counted again with its next request.
void FakeServer::reset_counters()
{
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.clear();
    targets_.clear();
    connections_.clear();
}

bool FakeServer::wait_unless_stopping(int milliseconds)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for returns the predicate's value, true once stopping, hence the negation. The
    // predicate also absorbs spurious wake-ups and ends the wait at once if the stop came earlier.
    return !stopping_cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping_; });
}

// Everything needed is copied under the lock and used after its release. A handler called with the
// mutex held would deadlock in wait_unless_stopping, which locks it again, and a stall would block
// every other request.
void FakeServer::dispatch(const httplib::Request& request, httplib::Response& response)
{
    Handler handler;
    bool have_reply = false;
    Reply reply;
    int stall = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counting comes before the stall, so a test can see a request that is still waiting for
        // its answer.
        ++counts_[request.path];
        targets_.push_back(request.target);
        // A client port stays the same for the life of its connection.
        connections_.insert({request.remote_addr, request.remote_port});
        if (const auto it = handlers_.find(request.path); it != handlers_.end())
            handler = it->second;
        if (const auto it = replies_.find(request.path); it != replies_.end()) {
            have_reply = true;
            reply = it->second;
        }
        if (const auto it = stalls_.find(request.path); it != stalls_.end())
            stall = it->second;
    }
    // The result is ignored: a stop shortens the stall, and the answer is still prepared.
    if (stall > 0)
        wait_unless_stopping(stall);
    if (handler) {
        handler(request, response);
        return;
    }
    if (have_reply) {
        response.status = reply.status;
        response.set_content(reply.body.toStdString(), reply.content_type.toStdString());
        return;
    }
    serve_from_tree(request, response);
}

void FakeServer::serve_from_tree(const httplib::Request& request, httplib::Response& response)
{
    QString tree;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tree = tree_;
    }
    const std::string& path = request.path;
    const std::string root_without_slash = kCatalogueRoot.substr(0, kCatalogueRoot.size() - 1);
    if (tree.isEmpty() || (path.compare(0, kCatalogueRoot.size(), kCatalogueRoot) != 0 && path != root_without_slash)) {
        response.status = 404;
        response.set_content("<html><body><h1>404 Not Found</h1></body></html>", "text/html");
        return;
    }
    // The size check covers "/server/db", which is 10 characters against the root's 11: substr(11)
    // would throw on it. It yields an empty relative path, meaning the tree's own folder.
    const QString relative = QString::fromStdString(
        path.size() > kCatalogueRoot.size() ? path.substr(kCatalogueRoot.size()) : std::string());
    // Whole segments are compared, so "a/../b" gets 403 while a name such as "a..b" passes.
    if (relative.split(QLatin1Char('/')).contains(QStringLiteral(".."))) {
        response.status = 403;
        return;
    }
    const QString on_disk = QDir(tree).filePath(relative);
    const QFileInfo info(on_disk);
    if (info.isDir()) {
        if (path.back() != '/') {
            // As nginx does: a folder asked for without its slash is redirected to it.
            std::string location;
            // The path arrives decoded and must be encoded again for the header, segment by
            // segment to keep its slashes. "/server/db/a b" splits into an empty piece, "server",
            // "db" and "a b", and leads to "/server/db/a%20b/".
            for (const QString& segment : QString::fromStdString(path).split(QLatin1Char('/'))) {
                if (!location.empty() || !segment.isEmpty())
                    location += '/';
                location += encode_segment(segment.toStdString());
            }
            response.set_redirect(location + "/", 301);
            return;
        }
        response.set_content(listing_html(on_disk, path).toStdString(), "text/html");
        return;
    }
    QFile file(on_disk);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
        response.status = 404;
        response.set_content("<html><body><h1>404 Not Found</h1></body></html>", "text/html");
        return;
    }
    response.set_content(file.readAll().toStdString(), content_type_of(on_disk));
}

QByteArray FakeServer::listing_html(const QString& folder, const std::string& request_path)
{
    const std::string title = html_escape(request_path);
    std::string html = "<html>\r\n<head><title>Index of " + title + "</title></head>\r\n<body>\r\n<h1>Index of " + title
                       + "</h1><hr><pre><a href=\"../\">../</a>\r\n";
    const QFileInfoList entries = QDir(folder).entryInfoList(
        QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden, QDir::DirsFirst | QDir::Name);
    for (const QFileInfo& entry : entries) {
        std::string name = entry.fileName().toStdString();
        std::string href = encode_segment(name);
        if (entry.isDir()) {
            name += '/';
            href += '/';
        }
        const std::string date =
            entry.lastModified().toUTC().toString(QStringLiteral("dd-MMM-yyyy hh:mm")).toStdString();
        const std::string size = entry.isDir() ? "-" : std::to_string(entry.size());
        html += "<a href=\"" + href + "\">" + html_escape(name) + "</a>";
        // Pads so that the date starts 51 bytes after the link text begins: a 5-byte name gets 46
        // spaces, and one of 50 bytes or more gets a single space. The unescaped name is measured,
        // including a folder's slash.
        html += std::string(name.size() < 50 ? 51 - name.size() : 1, ' ') + date + "  " + size + "\r\n";
    }
    html += "</pre><hr></body>\r\n</html>\r\n";
    return QByteArray::fromStdString(html);
}

}  // namespace wavelark_test
