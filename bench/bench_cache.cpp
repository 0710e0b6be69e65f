// The catalogue cache of 10,000 and 100,000 stations, written and read, each in turns with a
// floor that does the same work through the libraries directly. Writing: nlohmann's JSON text of
// the same value, AES-128-CBC, HMAC-SHA256 and the Base64 of the token through OpenSSL, and the
// file. Reading: the file, Base64, HMAC and AES alike, then simdjson's parser and, from its
// document, the same keys, stations and folders that StationStructure holds. nlohmann's parser in place of simdjson and
// the structure (its DOM only) is a peer, shown only.
#include "bench/bench_support.h"
#include "catalogue/stream_loader.h"
#include "common/fernet.h"

#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <simdjson.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>

namespace {

// Each key becomes a member: the files key an array of URLs, any other key a nested object made by
// recursion. ordered_json keeps the order of insertion, where plain nlohmann::json would sort the
// names, so the text dumped from it has the order of structure.keys(), and same() later compares
// that order.
nlohmann::ordered_json as_json(const StationStructure& structure)
{
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const QString& key : structure.keys()) {
        if (key == StationStructure::FILES_KEY) {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const QString& url : structure.files())
                list.push_back(url.toStdString());
            object[key.toStdString()] = std::move(list);
        } else {
            object[key.toStdString()] = as_json(*structure.folder(key));
        }
    }
    return object;
}

// A file that cannot be opened reads as an empty array, not as an error.
QByteArray read_all(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// Lets a unique_ptr release the OpenSSL context on every way out, the early return of floor_open
// included.
struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// URL-safe Base64 through OpenSSL's codec, whose alphabet differs in two characters.
QByteArray floor_base64(const unsigned char* data, int size)
{
    // Four characters for each started group of three bytes, and one more for the NUL that
    // EVP_EncodeBlock writes after them. For 100 bytes that is 34 groups, 136 characters and a
    // buffer of 137.
    QByteArray out(4 * ((size + 2) / 3) + 1, '\0');
    // The returned length leaves the NUL out, so this resize drops the extra byte, 137 to 136 in
    // that example.
    out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, size));
    for (char& c : out) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return out;
}

// Undoes floor_base64. The alphabet is swapped back in a copy, so the caller's text stays as it
// was. Malformed text gives an empty array.
QByteArray floor_unbase64(const QByteArray& text)
{
    QByteArray standard = text;
    for (char& c : standard) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    // Four characters decode to three bytes even in a padded last group, because EVP_DecodeBlock
    // writes zero bytes for the padding and counts them.
    QByteArray out(standard.size() / 4 * 3, '\0');
    const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(standard.constData()), standard.size());
    if (size < 0)
        return QByteArray();
    // The "=" signs tell how many of the decoded bytes are filler: 136 characters ending in "=="
    // decode to 102 bytes, of which 100 are kept. The ending is looked up in the caller's text,
    // which still has its padding.
    out.resize(size - (text.endsWith("==") ? 2 : text.endsWith('=') ? 1 : 0));
    return out;
}

// The token of plaintext under the raw 32-byte key, as the published format lays it out.
QByteArray floor_token(const QByteArray& raw_key, const std::string& plaintext)
{
    const auto* key = reinterpret_cast<const unsigned char*>(raw_key.constData());
    // 25 bytes of header (version 1, time 8, IV 16), the ciphertext with up to 16 bytes of block
    // padding, and 32 of HMAC. A plaintext of 100 bytes reserves 173; its ciphertext takes 112, so
    // 169 are used.
    QByteArray token(25 + static_cast<int>(plaintext.size()) + 16 + 32, '\0');
    auto* out = reinterpret_cast<unsigned char*>(token.data());
    out[0] = 0x80;
    const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    // The time is stored with its highest byte first: i = 0 shifts by 56 and i = 7 by 0.
    for (int i = 0; i < 8; ++i)
        out[1 + i] = static_cast<unsigned char>(now >> (56 - 8 * i));
    // The IV is new for each token, so two tokens of one plaintext differ in their bytes but not
    // in their length.
    RAND_bytes(out + 9, 16);
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int final_written = 0;
    // The second half of the key encrypts and the first half signs. floor_open has to split it the
    // same way.
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key + 16, out + 9);
    EVP_EncryptUpdate(ctx.get(), out + 25, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                      static_cast<int>(plaintext.size()));
    // The last block goes directly behind what the update wrote, hence the offset. A plaintext
    // that already fills its blocks still gains a whole block of padding.
    EVP_EncryptFinal_ex(ctx.get(), out + 25 + written, &final_written);
    // The HMAC covers header and ciphertext together, so it can be computed only once both are in
    // place.
    const int signed_size = 25 + written + final_written;
    unsigned int mac_size = 0;
    HMAC(EVP_sha256(), key, 16, out, static_cast<size_t>(signed_size), out + signed_size, &mac_size);
    return floor_base64(out, signed_size + 32);
}

// The plaintext of a token, checked and decrypted; empty when it does not open. Its buffer keeps
// simdjson's padding beyond the end.
QByteArray floor_open(const QByteArray& raw_key, const QByteArray& text)
{
    const QByteArray data = floor_unbase64(text);
    const auto* key = reinterpret_cast<const unsigned char*>(raw_key.constData());
    const auto* in = reinterpret_cast<const unsigned char*>(data.constData());
    // The HMAC is the last 32 bytes, and everything before it is signed. With a token of 169
    // bytes, 137 are signed and 112 of them, from byte 25 on, are ciphertext.
    const int signed_size = data.size() - 32;
    unsigned char mac[32];
    unsigned int mac_size = 0;
    HMAC(EVP_sha256(), key, 16, in, static_cast<size_t>(signed_size), mac, &mac_size);
    // The HMAC is compared before anything is decrypted, so altered data or another key ends here.
    if (std::memcmp(mac, in + signed_size, 32) != 0)
        return QByteArray();
    QByteArray plaintext(signed_size - 25 + 16 + static_cast<int>(simdjson::SIMDJSON_PADDING), '\0');
    auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int final_written = 0;
    EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key + 16, in + 9);
    EVP_DecryptUpdate(ctx.get(), out, &written, in + 25, signed_size - 25);
    // Removing the block padding can fail too, and that also yields the empty result.
    if (EVP_DecryptFinal_ex(ctx.get(), out + written, &final_written) != 1)
        return QByteArray();
    // The final call has left the block padding out of its count, so 112 bytes of ciphertext
    // shrink back to the 100 of the example.
    plaintext.resize(written + final_written);
    return plaintext;
}

// What StationStructure holds of a catalogue read from the cache: the keys in order, the stations,
// the folders' keys and the folders. (Reading fills StationStructure alike, leaving its index of
// the stations for the first add_file.)
struct FloorStructure {
    // In reading order, the files key included where the catalogue has one.
    QStringList keys;
    QStringList files;
    // Runs parallel to folders: entry i is the key of folders[i].
    QStringList folder_keys;
    std::vector<FloorStructure> folders;
};

// Order counts, as the lists are compared element by element. folder_keys needs no comparison of
// its own, because structure_of fills it with the keys other than the files key. The sizes are
// compared first so that the loop can index both sides.
bool same(const FloorStructure& floor, const StationStructure& structure)
{
    if (floor.keys != structure.keys() || floor.files != structure.files()
        || floor.folders.size() != structure.folders().size())
        return false;
    for (size_t i = 0; i < floor.folders.size(); ++i) {
        if (!same(floor.folders[i], structure.folders()[i]))
            return false;
    }
    return true;
}

// Passes the length on, since a string_view promises no closing NUL, and copies the text, so the
// result outlives the parser.
QString text_of(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// The structure of a parsed JSON object, as the cache stores it; false for any other shape.
bool structure_of(simdjson::dom::object object, FloorStructure& structure)
{
    // The fields come in the order of the text, which gives keys the order that same() expects.
    for (const auto field : object) {
        const QString key = text_of(field.key);
        structure.keys.append(key);
        if (key == StationStructure::FILES_KEY) {
            simdjson::dom::array files;
            // get returns an error code, so a true condition means that the value has another
            // type.
            if (field.value.get(files))
                return false;
            for (const auto file : files) {
                std::string_view url;
                if (file.get(url))
                    return false;
                structure.files.append(text_of(url));
            }
        } else {
            simdjson::dom::object folder;
            if (field.value.get(folder))
                return false;
            structure.folder_keys.append(key);
            // The folder is added first and filled in place. The reference from back() stays valid
            // during the recursion, which appends to that folder's own vector and not to this one.
            structure.folders.emplace_back();
            if (!structure_of(folder, structure.folders.back()))
                return false;
        }
    }
    return true;
}

std::optional<FloorStructure> floor_structure(const QByteArray& plaintext)
{
    // The parser owns the document that root and its strings point into. structure_of copies
    // everything into QStrings, so the result may leave this function while the parser ends with
    // it.
    simdjson::dom::parser parser;
    simdjson::dom::object root;
    // The false tells simdjson not to copy the input into a padded buffer of its own. It then
    // reads beyond the end of the text, which is why floor_open allocates SIMDJSON_PADDING. The
    // empty text of a token that did not open is a parse error here and gives nullopt.
    if (parser.parse(plaintext.constData(), static_cast<size_t>(plaintext.size()), false).get(root))
        return std::nullopt;
    FloorStructure structure;
    if (!structure_of(root, structure))
        return std::nullopt;
    return structure;
}

// All that the benchmarks of one size share. The order of the members matters: json is built from
// structure and so must be declared after it. The two folders keep the files of the subject and of
// the floor apart.
struct Catalogue {
    int stations;
    StationStructure structure;
    nlohmann::ordered_json json;
    QTemporaryDir subject_dir;
    QTemporaryDir floor_dir;
    QByteArray raw_key;

    explicit Catalogue(int genres)
        : stations(genres * 100), structure(bench::catalogue(genres)), json(as_json(structure))
    {
        // The base folder is set before save_cache, which writes below it, and the key file is
        // copied and read after that, once it exists.
        set_base_dir(subject_dir.path());
        save_cache(structure);
        // The floor reads the same key file and writes the same token to a file of its own.
        QFile::copy(KEY_FILE(), floor_dir.filePath(QStringLiteral("key.key")));
        // The key file holds URL-safe Base64 text. The floor works on the raw bytes, while the
        // fernet functions are given the text.
        raw_key = QByteArray::fromBase64(read_all(KEY_FILE()), QByteArray::Base64UrlEncoding);
        // Puts the floor's file in place, so a load can run even when no save benchmark was
        // selected.
        floor_save();
    }

    QString floor_file() const { return floor_dir.filePath(QStringLiteral("cached_streams.bin")); }

    // Indent -1 gives compact text, and the false keeps non-ASCII letters as UTF-8 instead of
    // escapes. The strict handler throws on invalid UTF-8. json was built beforehand, so as_json
    // is no part of the measured time.
    QByteArray floor_encode() const
    {
        return floor_token(raw_key, json.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
    }

    // Static, with key and token passed in, so that the decode benchmark can hand it the token the
    // subject saved.
    static std::optional<FloorStructure> floor_decode(const QByteArray& raw_key, const QByteArray& token)
    {
        return floor_structure(floor_open(raw_key, token));
    }

    // Unlike floor_decode this throws on a text that does not parse, an empty one included. Plain
    // nlohmann::json sorts its keys, so the callers compare its size and not its order.
    static nlohmann::json nlohmann_decode(const QByteArray& raw_key, const QByteArray& token)
    {
        const QByteArray plaintext = floor_open(raw_key, token);
        return nlohmann::json::parse(plaintext.constBegin(), plaintext.constEnd());
    }

    void floor_save() const
    {
        // The bytes are dropped, as raw_key already holds them decoded; the call is here so that
        // reading the key file counts in the measured time.
        read_all(floor_dir.filePath(QStringLiteral("key.key")));
        const QByteArray token = floor_encode();
        // QSaveFile writes to a temporary file and puts it in place on commit; without the commit
        // the previous file would stay.
        QSaveFile file(floor_file());
        file.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
        file.write(token);
        file.commit();
    }

    std::optional<FloorStructure> floor_load() const
    {
        read_all(floor_dir.filePath(QStringLiteral("key.key")));
        return floor_decode(raw_key, read_all(floor_file()));
    }

    nlohmann::json nlohmann_load() const
    {
        read_all(floor_dir.filePath(QStringLiteral("key.key")));
        return nlohmann_decode(raw_key, read_all(floor_file()));
    }
};

// Holds one size at a time and is replaced by catalogue_of when another is asked for.
std::unique_ptr<Catalogue> catalogue;

Catalogue& catalogue_of(int genres)
{
    // The new catalogue is built before the old one is destroyed, so both exist for a moment.
    // References returned for the old size are invalid from then on.
    if (!catalogue || catalogue->stations != genres * 100)
        catalogue = std::make_unique<Catalogue>(genres);
    set_base_dir(catalogue->subject_dir.path());
    return *catalogue;
}

// Knows two sizes: 100 genres of 100 stations are the 10k, and any other number is called 100k.
std::string size_name(int genres)
{
    return genres == 100 ? "10k stations" : "100k stations";
}

void BM_SaveCache(benchmark::State& state)
{
    const int genres = static_cast<int>(state.range(0));
    Catalogue& c = catalogue_of(genres);
    bench::take_turns(
        state, {{"cache save, " + size_name(genres), 1.3}},
        [&] { return bench::timed([&] { save_cache(c.structure); }); },
        [&] { return bench::timed([&] { c.floor_save(); }); });
    // Read after the turns, so it is the size of the file that the last save left.
    state.counters["token_bytes"] = static_cast<double>(QFileInfo(CACHE_FILE()).size());
}

// Reading against simdjson building the same structure (with_nlohmann false) or against
// nlohmann's DOM of the text (true).
void load_cache_against(benchmark::State& state, bool with_nlohmann)
{
    const int genres = static_cast<int>(state.range(0));
    Catalogue& c = catalogue_of(genres);
    // Gathers the verdict over all turns, so one wrong value marks the whole benchmark. It hides
    // the function of the same name, which is why that is called as ::same below.
    bool same = true;
    bench::take_turns(
        state,
        {with_nlohmann ? bench::Goal{"cache load against nlohmann, " + size_name(genres), std::nullopt}
                       : bench::Goal{"cache load, " + size_name(genres), 1.3}},
        [&] {
            // Declared outside the timed call, so that neither the comparison nor the destruction
            // of the value is timed.
            std::optional<StationStructure> loaded;
            const bench::Sample sample = bench::timed([&] { loaded = load_cache(); });
            same = same && loaded && *loaded == c.structure;
            return sample;
        },
        [&] {
            if (with_nlohmann) {
                nlohmann::json parsed;
                const bench::Sample sample = bench::timed([&] { parsed = c.nlohmann_load(); });
                // Only the number of top-level keys is compared for this peer.
                same = same && parsed.size() == c.json.size();
                return sample;
            }
            std::optional<FloorStructure> loaded;
            const bench::Sample sample = bench::timed([&] { loaded = c.floor_load(); });
            same = same && loaded && ::same(*loaded, c.structure);
            return sample;
        });
    if (!same)
        state.SkipWithError("a cache read gave another value");
}

void BM_LoadCache(benchmark::State& state)
{
    load_cache_against(state, false);
}

void BM_LoadCacheAgainstNlohmann(benchmark::State& state)
{
    load_cache_against(state, true);
}

// The codec alone, without the files: the structure to a token and back.
void BM_EncodeCache(benchmark::State& state)
{
    const int genres = static_cast<int>(state.range(0));
    Catalogue& c = catalogue_of(genres);
    // Read once before the turns, so no file access falls into the timing.
    const QByteArray key = read_all(KEY_FILE());
    bench::take_turns(
        state, {{"cache encode, " + size_name(genres), 1.3}},
        [&] {
            // Each side starts from its own form in memory, the structure here and the ready DOM
            // in floor_encode. DoNotOptimize keeps the unused token from being optimised away.
            return bench::timed(
                [&] { benchmark::DoNotOptimize(fernet::encrypt(key, c.structure.to_json_text(), nullptr)); });
        },
        [&] { return bench::timed([&] { benchmark::DoNotOptimize(c.floor_encode()); }); });
}

void decode_cache_against(benchmark::State& state, bool with_nlohmann)
{
    const int genres = static_cast<int>(state.range(0));
    Catalogue& c = catalogue_of(genres);
    const QByteArray key = read_all(KEY_FILE());
    // Both sides decode this one token, which the subject wrote when the catalogue was built or
    // last saved.
    const QByteArray token = read_all(CACHE_FILE());
    bool same = true;
    bench::take_turns(
        state,
        {with_nlohmann ? bench::Goal{"cache decode against nlohmann, " + size_name(genres), std::nullopt}
                       : bench::Goal{"cache decode, " + size_name(genres), 1.3}},
        [&] {
            std::optional<StationStructure> decoded;
            const bench::Sample sample = bench::timed([&] {
                // A token that does not open is passed on as an empty text, and the comparison
                // below then decides.
                const std::optional<QByteArray> plaintext = fernet::decrypt(key, token, nullptr);
                decoded = StationStructure::from_json_text(plaintext.value_or(QByteArray()));
            });
            same = same && decoded && *decoded == c.structure;
            return sample;
        },
        [&] {
            if (with_nlohmann) {
                nlohmann::json parsed;
                const bench::Sample sample =
                    bench::timed([&] { parsed = Catalogue::nlohmann_decode(c.raw_key, token); });
                same = same && parsed.size() == c.json.size();
                return sample;
            }
            std::optional<FloorStructure> decoded;
            const bench::Sample sample = bench::timed([&] { decoded = Catalogue::floor_decode(c.raw_key, token); });
            same = same && decoded && ::same(*decoded, c.structure);
            return sample;
        });
    if (!same)
        state.SkipWithError("a token gave another value");
}

void BM_DecodeCache(benchmark::State& state)
{
    decode_cache_against(state, false);
}

void BM_DecodeCacheAgainstNlohmann(benchmark::State& state)
{
    decode_cache_against(state, true);
}

// The argument is the number of genres, so 100 and 1000 stand for 10,000 and 100,000 stations.
// Each benchmark runs both sizes in turn, so catalogue_of rebuilds the catalogue at each change of
// size.
BENCHMARK(BM_EncodeCache)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);
BENCHMARK(BM_DecodeCache)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);
BENCHMARK(BM_SaveCache)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);
BENCHMARK(BM_LoadCache)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);
BENCHMARK(BM_DecodeCacheAgainstNlohmann)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(21);
BENCHMARK(BM_LoadCacheAgainstNlohmann)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(21);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    // Removes the temporary folders here instead of during static destruction.
    catalogue.reset();
    bench::print_rows();
    benchmark::Shutdown();
    return 0;
}
