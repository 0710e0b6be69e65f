#pragma once

#include "catalogue/station_structure.h"

#include <QByteArray>
#include <QString>
#include <QThread>

#include <optional>

class HttpClient;

// The catalogue cache lives beside the executable that the command line names. BASE_DIR has no
// trailing separator; before init_base_dir it is the running executable's folder.
QString BASE_DIR();
QString CACHE_FILE();  // BASE_DIR + "cached_streams.bin"
QString KEY_FILE();    // BASE_DIR + "key.key"

// Remembers the folder of argv[0], made absolute against the working directory. Call once at start.
void init_base_dir(const char* argv0);
// Test seam: points the cache at another folder.
void set_base_dir(const QString& folder);

// The catalogue cache's key, made on first use; throws std::runtime_error on I/O failure.
QByteArray catalogue_key();
// Never fail outward: their failures become diagnostic lines.
void save_cache(const StationStructure& structure);
std::optional<StationStructure> load_cache();

// Starts the next load_cache's read now, on a thread of its own, so that it overlaps the rest of
// the start-up; that load_cache then waits for it and prints its diagnostic line, if any, as if
// it had read the cache itself. Later calls of load_cache read the files again. Call after
// init_base_dir, from the thread that is to be Qt's main thread, which it makes so.
void prefetch_cache();
// Test seam: whether the read that prefetch_cache started has ended (its load_cache may not have
// taken it yet).
bool cache_prefetch_done();

// Crawls one listing and its sub-folders (depth 0 is the catalogue root, 10 the deepest read).
// Every failure gives the empty structure; a sub-folder whose listing fails is absent.
StationStructure fetch_directory_structure(const QString& base_url, int depth = 0);
StationStructure fetch_directory_structure(HttpClient& client, const QString& base_url, int depth = 0);

// The crawl that the worker runs: the catalogue at base_url, where a folder whose listing failed
// keeps what the catalogue cache held for it (nothing when it held none), so that a failing server
// never shrinks the catalogue. nullopt when the crawl failed as a whole: its root listing failed
// (a listing cut short counts as failed), the program is ending, or it came to more listings
// than one crawl may read (50,000; a server whose links loop).
std::optional<StationStructure> crawl_catalogue(const QString& base_url);
// Test seam: the most listings one crawl reads; 0 goes back to the built-in bound.
void set_crawl_listing_limit_for_tests(int listings);

// The catalogue worker: crawl_catalogue of base_url, writes the cache for a non-empty result,
// emits finished once (with the empty structure when the crawl failed as a whole).
class LoaderThread : public QThread {
    Q_OBJECT
public:
    explicit LoaderThread(const QString& base_url);
    const QString base_url;

signals:
    void finished(const StationStructure& structure);

protected:
    void run() override;
};
