/*
 * Serves registered byte arrays over HTTP on a loopback port, paced by the clock like live radio.
 * The constructor binds the port and listens on its own thread. Handlers then look up the path
 * under the mutex that also guards the request counts and User-Agent list, and send from a private
 * copy with the mutex released.
 */
#include "tests/support/live_stream.h"

#include <chrono>
#include <stdexcept>

namespace wavelark_test {

LiveStreamServer::LiveStreamServer()
{
    server_.set_tcp_nodelay(true);
    server_.Get(".*",
                [this](const httplib::Request& request, httplib::Response& response) { serve(request, response); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("live stream server: cannot bind to 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Returning only once the server runs means that a destructor called straight away has a
    // running server to stop, so its join can end.
    while (!server_.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LiveStreamServer::~LiveStreamServer()
{
    // Endless replies end at their next check of this flag; the server then stops.
    stopping_ = true;
    server_.stop();
    thread_.join();
}

void LiveStreamServer::add(const QString& path, const Stream& stream)
{
    std::lock_guard<std::mutex> lock(mutex_);
    streams_[path.toStdString()] = stream;
}

QString LiveStreamServer::url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port_) + path;
}

int LiveStreamServer::requests(const QString& path) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = requests_.find(path.toStdString());
    return it == requests_.end() ? 0 : it->second;
}

QStringList LiveStreamServer::user_agents() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return user_agents_;
}

void LiveStreamServer::serve(const httplib::Request& request, httplib::Response& response)
{
    Stream stream;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the lookup, so unknown paths and refused requests count too. With
        // requests_served = 1 the first request sees 1 and is served, the second sees 2 and gets
        // 404; a negative value sets no limit.
        const int seen = ++requests_[request.path];
        user_agents_.append(QString::fromStdString(request.get_header_value("User-Agent")));
        const auto it = streams_.find(request.path);
        if (it == streams_.end() || (it->second.requests_served >= 0 && seen > it->second.requests_served)) {
            response.status = 404;
            return;
        }
        stream = it->second;
    }
    // Empty data would make the modulo in the sending loop divide by zero.
    if (stream.data.isEmpty()) {
        response.status = 500;
        return;
    }
    response.status = 200;
    response.set_header("Cache-Control", "no-cache");
    using clock = std::chrono::steady_clock;
    const auto started = clock::now() + std::chrono::milliseconds(stream.first_byte_delay_ms);
    response.set_content_provider(stream.content_type.toStdString(), [this, stream, started, sent = qint64(0)](
                                                                         size_t, httplib::DataSink& sink) mutable {
        const qint64 total = stream.endless ? -1 : stream.data.size();
        while (!stopping_) {
            const double elapsed = std::chrono::duration<double>(clock::now() - started).count();
            // The total owed since the start, not a step, so a late wake-up is made up on the next
            // pass. At 16000 bytes per second with a burst of 4000, 0.5 s gives 8000 + 4000 =
            // 12000.
            qint64 due = elapsed <= 0 ? 0 : static_cast<qint64>(elapsed * stream.bytes_per_second);
            if (elapsed >= 0)
                due += stream.burst_bytes;
            if (total >= 0 && due > total)
                due = total;
            while (sent < due) {
                // Each write stops at the end of the data and the next wraps to its start: 12000
                // bytes due from 5000 go out as 5000, 5000 and 2000.
                const qint64 offset = sent % stream.data.size();
                const qint64 length = std::min(due - sent, stream.data.size() - offset);
                if (!sink.write(stream.data.constData() + offset, static_cast<size_t>(length)))
                    return false;
                sent += length;
            }
            if (total >= 0 && sent >= total) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    });
}

}  // namespace wavelark_test
