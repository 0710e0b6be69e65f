// The crawl of catalogues of 1,000 and 10,000 folders (10 stations each) served by nginx's own
// directory listings on loopback. The floor does the same work as directly as libcurl and libxml2
// allow, in this process and keeping what it finds in memory as the crawl does: one GET per folder
// over one kept-alive connection, the listing parsed, every sub-folder followed and every playlist
// kept. Measured: the CPU seconds of this process and the wall time. `wget -r -np -l inf
// --reject=m3u` of the same tree is a peer, shown only: it also writes one index.html per folder,
// into a tree on tmpfs where there is one, which the crawl never does.
#include "bench/bench_support.h"
#include "catalogue/stream_loader.h"

#include <curl/curl.h>
#include <libxml/HTMLparser.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. spawn passes it on, so nginx and wget get the
// environment of this process, PATH included.
extern char** environ;

namespace {

constexpr int kStationsPerFolder = 10;

// What was put on disk. The counts of both crawls are checked against it.
struct Tree {
    int folders = 0;
    int stations = 0;
};

void add_stations(const QString& folder, Tree& tree)
{
    // Creates missing parents as well, and an existing folder is no error.
    QDir().mkpath(folder);
    for (int i = 0; i < kStationsPerFolder; ++i) {
        // Blanks and Cyrillic letters in the name make the server percent-encode its links, so
        // both crawls have to cope with encoded hrefs.
        QFile file(QDir(folder).filePath(QStringLiteral("Радио %1 FM.m3u").arg(i)));
        if (file.open(QIODevice::WriteOnly))
            file.write("#EXTM3U\nhttp://127.0.0.1:8000/stream\n");
        // Counted even when the file could not be created, so such a failure shows up later as a
        // station not found.
        ++tree.stations;
    }
    ++tree.folders;
}

// top genres x 9 countries x 10 cities, with the genre and country folders themselves: 100
// folders a genre, with blanks, Cyrillic and "&" in the names.
Tree make_tree(const QString& root, int top)
{
    // One genre gives 1 + 9 + 9 x 10 = 100 folders. With top = 10 that makes 1,000 folders and
    // 10,000 stations; with 100 it makes 10,000 and 100,000. The root itself holds no stations and
    // is not counted.
    Tree tree;
    for (int g = 0; g < top; ++g) {
        const QString genre = QDir(root).filePath(QStringLiteral("Жанр %1").arg(g));
        add_stations(genre, tree);
        for (int c = 0; c < 9; ++c) {
            const QString country = genre + QStringLiteral("/Country %1").arg(c);
            add_stations(country, tree);
            for (int city = 0; city < 10; ++city)
                add_stations(country + QStringLiteral("/City & Region %1").arg(city), tree);
        }
    }
    return tree;
}

// The floor's crawl: the hrefs of every anchor, sub-folders (ending in "/", "../" aside) followed,
// ".m3u" links kept as absolute URLs.
class FloorCrawl {
public:
    // One easy handle serves the whole crawl, which is what lets libcurl keep the connection open
    // between folders.
    FloorCrawl() : curl_(curl_easy_init())
    {
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &FloorCrawl::append);
        // libcurl keeps this pointer to the member, so the object must stay where it is; the
        // deleted copy operations see to that.
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
        curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 10L);
    }
    ~FloorCrawl() { curl_easy_cleanup(curl_); }
    FloorCrawl(const FloorCrawl&) = delete;
    FloorCrawl& operator=(const FloorCrawl&) = delete;

    // Goes depth first and returns false at the first folder that fails. The url must end in "/",
    // as the links are simply appended to it. body_ is shared by all levels of the recursion, so a
    // level has to be done with it before it goes deeper.
    bool crawl(const std::string& url)
    {
        body_.clear();
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        long status = 0;
        // An HTTP error such as 404 is still a completed transfer for libcurl, so the status is
        // checked on its own.
        if (curl_easy_perform(curl_) != CURLE_OK
            || curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status >= 400)
            return false;
        // Local to this level: the hrefs are copied out of the page before a nested call
        // overwrites body_.
        std::vector<std::string> links;
        // The parser recovers from untidy HTML, prints nothing and loads nothing over the network.
        // If it returns no document, links stays empty and the folder counts as one without
        // entries.
        if (htmlDocPtr doc =
                htmlReadMemory(body_.data(), static_cast<int>(body_.size()), url.c_str(), "UTF-8",
                               HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET)) {
            collect(xmlDocGetRootElement(doc), links);
            // Released before the recursion, so one document at most exists at a time, however
            // deep the tree.
            xmlFreeDoc(doc);
        }
        for (const std::string& link : links) {
            // The link to the parent would lead back up, and the recursion would never end.
            if (link == "../")
                continue;
            if (!link.empty() && link.back() == '/') {
                // The href is already percent-encoded and relative, so ".../db/" and
                // "Country%200/" join to ".../db/Country%200/" without further work.
                if (!crawl(url + link))
                    return false;
            } else if (link.size() > 4 && link.compare(link.size() - 4, 4, ".m3u") == 0) {
                // The length test leaves out a link that is nothing but ".m3u".
                stations.push_back(url + link);
            }
        }
        return true;
    }

    // Grows over all calls of crawl, so a count for one run needs a new object.
    std::vector<std::string> stations;

private:
    // libcurl may hand over a page in several pieces, so they are appended. Returning another
    // number than was offered would abort the transfer.
    static size_t append(char* data, size_t size, size_t count, void* body)
    {
        static_cast<std::string*>(body)->append(data, size * count);
        return size * count;
    }
    // Siblings are walked in the loop and children by recursion, so the stack grows with the
    // nesting of the page and not with the length of the listing. A null node, as for an empty
    // document, does nothing.
    static void collect(xmlNode* node, std::vector<std::string>& links)
    {
        for (; node; node = node->next) {
            if (node->type == XML_ELEMENT_NODE && xmlStrcasecmp(node->name, BAD_CAST "a") == 0) {
                // xmlGetProp returns a copy that the caller must free, or null for an anchor
                // without an href.
                if (xmlChar* href = xmlGetProp(node, BAD_CAST "href")) {
                    links.emplace_back(reinterpret_cast<const char*>(href));
                    xmlFree(href);
                }
            }
            collect(node->children, links);
        }
    }

    CURL* curl_;
    std::string body_;
};

// Adds up the whole tree, so the result compares directly with Tree::stations.
int stations_in(const StationStructure& structure)
{
    int n = structure.files().size();
    for (const StationStructure& folder : structure.folders())
        n += stations_in(folder);
    return n;
}

// Starts argv with its output thrown away; returns its pid, or -1.
pid_t spawn(const std::vector<std::string>& args)
{
    // The pointers borrow the strings of args, which live until the call is over. The list must
    // end with a null pointer.
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp looks the program up in PATH and returns an error number instead of setting
    // errno. The pid is set back to -1, the value that the callers test for.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The zeroed address has port 0, which asks the kernel for any free port, and getsockname then
// tells which one it gave. The socket is closed so that nginx can bind the port. Another process
// may take it in between, which is one reason why Nginx tries more than once.
int free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Tests by really connecting, and closes the connection at once.
bool accepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// nginx in the foreground on a free loopback port, serving www/ with its autoindex listings,
// everything it writes kept in its own folder; stopped by the destructor.
class Nginx {
public:
    explicit Nginx(const QString& folder) : folder_(folder)
    {
        // Up to five attempts, each with a new port and therefore a new configuration file. A pid
        // above 0 ends the loop.
        for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
            port_ = free_port();
            write_config();
            pid_ = spawn({"nginx", "-p", folder_.toStdString() + "/", "-c", "nginx.conf", "-e", "stderr"});
            // Waits up to 200 x 20 ms, about 4 s, for the server to answer. One that exited at
            // once still has its pid here, so it is the connection that decides.
            for (int i = 0; i < 200 && pid_ > 0 && !accepts(port_); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // stop() also sets pid_ back to -1, without which no further attempt would be made.
            if (pid_ > 0 && !accepts(port_))
                stop();
        }
    }
    ~Nginx() { stop(); }
    bool running() const { return pid_ > 0; }
    int port() const { return port_; }

private:
    void write_config() const
    {
        QFile file(QDir(folder_).filePath(QStringLiteral("nginx.conf")));
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        // The relative paths resolve against the folder given with -p. Without daemon and master
        // process the spawned pid is the server itself, so one signal ends it. The high
        // keepalive_requests lets a single connection carry the requests for all 10,000 folders.
        file.write(
            QStringLiteral("daemon off;\n"
                           "master_process off;\n"
                           "user root;\n"
                           "pid nginx.pid;\n"
                           "error_log stderr;\n"
                           "events { worker_connections 64; }\n"
                           "http {\n"
                           "  access_log off;\n"
                           "  keepalive_requests 1000000;\n"
                           "  client_body_temp_path tmp/body; proxy_temp_path tmp/proxy;\n"
                           "  fastcgi_temp_path tmp/fastcgi; uwsgi_temp_path tmp/uwsgi; scgi_temp_path tmp/scgi;\n"
                           "  server {\n"
                           "    listen 127.0.0.1:%1;\n"
                           "    root www;\n"
                           "    autoindex on;\n"
                           "  }\n"
                           "}\n")
                .arg(port_)
                .toUtf8());
        // nginx creates the folders named in the configuration but not their parent, so tmp has to
        // exist before it starts.
        QDir().mkpath(QDir(folder_).filePath(QStringLiteral("tmp")));
    }
    // Waits for the process after the signal, so that no zombie is left and the folder is no
    // longer in use. A second call does nothing, as pid_ is then -1.
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    QString folder_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// folder is declared before nginx and so destroyed after it: the server has stopped by the time
// its files are removed.
struct Served {
    QTemporaryDir folder;
    Tree tree;
    std::unique_ptr<Nginx> nginx;
    QString root_url;

    explicit Served(int top)
    {
        // The part below www is the path in root_url, so the two have to change together.
        const QString root = folder.filePath(QStringLiteral("www/server/db"));
        tree = make_tree(root, top);
        nginx = std::make_unique<Nginx>(folder.path());
        // The port is known only after the Nginx constructor has settled on one. The closing slash
        // is needed by FloorCrawl, which appends links to this address.
        root_url = QStringLiteral("http://127.0.0.1:%1/server/db/").arg(nginx->port());
    }
};

// One served tree of each size for every benchmark of this program.
Served& served_tree(int top)
{
    // A tree and its server are made at the first request for that size and stay until the program
    // ends, so making them is in no measured time.
    static std::map<int, std::unique_ptr<Served>> trees;
    std::unique_ptr<Served>& served = trees[top];
    if (!served)
        served = std::make_unique<Served>(top);
    return *served;
}

std::string size_of(const Served& served)
{
    return std::to_string(served.tree.folders) + " folders";
}

bench::Sample timed_crawl(const Served& served, int& found)
{
    // Counts this process with all its threads; nginx is a process of its own and stays out of the
    // figure.
    const double cpu_before = bench::cpu_seconds(RUSAGE_SELF);
    StationStructure result;
    bench::Sample sample = bench::timed([&] { result = fetch_directory_structure(served.root_url); });
    sample.cpu = bench::cpu_seconds(RUSAGE_SELF) - cpu_before;
    // Counted after the second reading of the CPU time, so the count costs the crawl nothing.
    found = stations_in(result);
    return sample;
}

void BM_Crawl(benchmark::State& state)
{
    Served& served = served_tree(static_cast<int>(state.range(0)));
    if (!served.nginx->running()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    int found = 0;
    size_t floor_found = 0;
    bool floor_ok = true;
    bench::take_turns(
        state, {{"crawl CPU, " + size_of(served), 1.3, true}, {"crawl wall time, " + size_of(served), 1.15, false}},
        [&] { return timed_crawl(served, found); },
        [&] {
            // Read before the FloorCrawl is made, so setting up its handle is in the CPU time,
            // though not in the wall time.
            const double cpu_before = bench::cpu_seconds(RUSAGE_SELF);
            FloorCrawl floor;
            // crawl stands left of the &&, so it runs in each turn even after an earlier one has
            // failed.
            bench::Sample sample =
                bench::timed([&] { floor_ok = floor.crawl(served.root_url.toStdString()) && floor_ok; });
            sample.cpu = bench::cpu_seconds(RUSAGE_SELF) - cpu_before;
            floor_found = floor.stations.size();
            return sample;
        });
    // found and floor_found are those of the last turn, while floor_ok covers them all.
    if (found != served.tree.stations)
        state.SkipWithError("the crawl did not find every station");
    else if (!floor_ok || floor_found != static_cast<size_t>(served.tree.stations))
        state.SkipWithError("the floor did not find every station");
    state.counters["folders"] = served.tree.folders;
    state.counters["stations"] = found;
}

// A tmpfs folder for wget's output where the machine has one, so that its writing costs no disk.
QString wget_output_parent()
{
    return QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
}

void BM_CrawlAgainstWget(benchmark::State& state)
{
    Served& served = served_tree(static_cast<int>(state.range(0)));
    if (!served.nginx->running()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    int found = 0;
    bool wget_ok = true;
    bench::take_turns(
        state,
        {{"crawl CPU against wget, " + size_of(served), std::nullopt, true},
         {"crawl wall time against wget, " + size_of(served), std::nullopt, false}},
        [&] { return timed_crawl(served, found); },
        [&] {
            // Each turn gets an empty folder, and its removal happens after the timing.
            QTemporaryDir target(wget_output_parent() + QStringLiteral("/bench-crawl-XXXXXX"));
            rusage usage{};
            int status = 0;
            bench::Sample sample = bench::timed([&] {
                const pid_t pid = spawn({"wget", "-r", "-np", "-l", "inf", "--reject=m3u", "-q", "-P",
                                         target.path().toStdString(), served.root_url.toStdString()});
                // wait4 reports the usage of this one child, so the nginx processes and earlier
                // turns do not mix in. The wait lies inside the timing, which makes the wall time
                // run from the start of wget to its end.
                if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
                    wget_ok = false;
            });
            // wget ends with 8 when a page it followed answered with an error; every listing here exists.
            wget_ok = wget_ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            // Adds user and system time, with the microseconds apart: 1 s 200,000 us and 0 s
            // 900,000 us give 1 + 1.1 = 2.1 s.
            sample.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                         + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
            return sample;
        });
    if (found != served.tree.stations)
        state.SkipWithError("the crawl did not find every station");
    else if (!wget_ok)
        state.SkipWithError("wget failed");
}

// The argument is the number of genres: 10 for 1,000 folders and 100 for 10,000, the larger with
// fewer iterations.
BENCHMARK(BM_Crawl)->Arg(10)->Iterations(6)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Crawl)->Arg(100)->Iterations(4)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CrawlAgainstWget)->Arg(10)->Iterations(6)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CrawlAgainstWget)->Arg(100)->Iterations(4)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Called before any transfer, while the program has not yet started threads for one.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::RunSpecifiedBenchmarks();
    bench::print_rows();
    benchmark::Shutdown();
    return 0;
}
