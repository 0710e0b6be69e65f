// The catalogue cache of 10,000 and 100,000 stations, written and read, each in turns with a
// floor that does the same work through the JSON library and OpenSSL directly: the JSON text of
// the same value, AES-128-CBC and HMAC-SHA256 of the token, its Base64 and the file.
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

#include <cstring>
#include <ctime>
#include <memory>

namespace {

// Times saving, loading, encoding and decoding of the station cache, each against a hand-written
// floor on the same catalogue. catalogue_of supplies the Catalogue and points the base directory
// at its subject_dir, so the benchmarks call it before they use KEY_FILE() or CACHE_FILE(). The
// subject goes through save_cache, load_cache and the fernet functions, the floor through
// floor_token and floor_open, with the same key. Results are compared outside the timed lambdas,
// and a mismatch is reported as an error of the benchmark.
nlohmann::ordered_json as_json(const StationStructure& structure)
{
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const QString& key : structure.keys()) {
        // The files key holds a list of URLs; any other key names a sub-folder and recurses.
        // Insertion order is kept, so the text follows keys().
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

QByteArray read_all(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// The token of plaintext under the raw 32-byte key, as the published format lays it out.
QByteArray floor_token(const QByteArray& raw_key, const std::string& plaintext)
{
    const auto* key = reinterpret_cast<const unsigned char*>(raw_key.constData());
    // Room for the largest case: 25 header bytes (1 version, 8 time, 16 IV), the ciphertext, which
    // padding makes up to 16 bytes longer than the plaintext, and the 32-byte MAC. For 100 bytes
    // of plaintext that is 173, of which 169 end up used.
    QByteArray token(25 + static_cast<int>(plaintext.size()) + 16 + 32, '\0');
    auto* out = reinterpret_cast<unsigned char*>(token.data());
    out[0] = 0x80;
    const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    // The time is stored big-endian: i = 0 shifts by 56 and gives the top byte, i = 7 shifts by 0
    // and gives the lowest.
    for (int i = 0; i < 8; ++i)
        out[1 + i] = static_cast<unsigned char>(now >> (56 - 8 * i));
    RAND_bytes(out + 9, 16);
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int final_written = 0;
    // The second half of the key encrypts and the first half signs; floor_open has to split it the
    // same way.
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key + 16, out + 9);
    EVP_EncryptUpdate(ctx.get(), out + 25, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                      static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(ctx.get(), out + 25 + written, &final_written);
    // The MAC covers header and ciphertext, so it can only be computed once the final block is
    // written. With 100 bytes of plaintext the ciphertext is 112 and signed_size 137.
    const int signed_size = 25 + written + final_written;
    unsigned int mac_size = 0;
    HMAC(EVP_sha256(), key, 16, out, static_cast<size_t>(signed_size), out + signed_size, &mac_size);
    token.resize(signed_size + 32);
    return token.toBase64(QByteArray::Base64UrlEncoding);
}

// The plaintext of a token, checked and decrypted; empty when it does not open.
QByteArray floor_open(const QByteArray& raw_key, const QByteArray& text)
{
    const QByteArray data = QByteArray::fromBase64(text, QByteArray::Base64UrlEncoding);
    const auto* key = reinterpret_cast<const unsigned char*>(raw_key.constData());
    const auto* in = reinterpret_cast<const unsigned char*>(data.constData());
    const int signed_size = data.size() - 32;
    unsigned char mac[32];
    unsigned int mac_size = 0;
    HMAC(EVP_sha256(), key, 16, in, static_cast<size_t>(signed_size), mac, &mac_size);
    // The MAC is compared before anything is decrypted, so a changed token or a wrong key ends
    // here with an empty result.
    if (std::memcmp(mac, in + signed_size, 32) != 0)
        return QByteArray();
    // Decryption may need a block more than its input, hence the extra 16. For signed_size 137 the
    // buffer is 128; the update writes 96 bytes and holds the last block back, the final call
    // strips the padding and adds 4, and the resize leaves 100.
    QByteArray plaintext(signed_size - 25 + 16, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int final_written = 0;
    EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key + 16, in + 9);
    EVP_DecryptUpdate(ctx.get(), out, &written, in + 25, signed_size - 25);
    if (EVP_DecryptFinal_ex(ctx.get(), out + written, &final_written) != 1)
        return QByteArray();
    plaintext.resize(written + final_written);
    return plaintext;
}

// One catalogue as the structure, as JSON for the floor, and as cache files written by each side
// in its own temporary directory. structure has to stay declared before json, because json is
// initialised from it.
struct Catalogue {
    int stations;
    StationStructure structure;
    nlohmann::ordered_json json;
    QTemporaryDir subject_dir;
    QTemporaryDir floor_dir;
    QByteArray raw_key;

    explicit Catalogue(int genres) : stations(genres * 100), structure(bench::catalogue(genres)), json(as_json(structure))
    {
        // The base directory must be set first, since save_cache and KEY_FILE() depend on it. The
        // save comes before the key is copied and read, because subject_dir starts out empty.
        set_base_dir(subject_dir.path());
        save_cache(structure);
        // The floor reads the same key file and writes the same token to a file of its own.
        QFile::copy(KEY_FILE(), floor_dir.filePath(QStringLiteral("key.key")));
        raw_key = QByteArray::fromBase64(read_all(KEY_FILE()), QByteArray::Base64UrlEncoding);
        floor_save();
    }

    QString floor_file() const { return floor_dir.filePath(QStringLiteral("cached_streams.bin")); }

    QByteArray floor_encode() const
    {
        return floor_token(raw_key, json.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
    }

    static nlohmann::json floor_decode(const QByteArray& raw_key, const QByteArray& token)
    {
        const QByteArray plaintext = floor_open(raw_key, token);
        // A token that floor_open rejects arrives here as empty text, on which parse throws.
        return nlohmann::json::parse(plaintext.constBegin(), plaintext.constEnd());
    }

    void floor_save() const
    {
        // The bytes are dropped because raw_key is already decoded; the read only adds the cost of
        // the key file to the floor's time.
        read_all(floor_dir.filePath(QStringLiteral("key.key")));
        const QByteArray token = floor_encode();
        QSaveFile file(floor_file());
        file.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
        file.write(token);
        file.commit();
    }

    nlohmann::json floor_load() const
    {
        read_all(floor_dir.filePath(QStringLiteral("key.key")));
        return floor_decode(raw_key, read_all(floor_file()));
    }
};

std::unique_ptr<Catalogue> catalogue;

Catalogue& catalogue_of(int genres)
{
    // Only one catalogue is kept, so switching between 100 and 1000 genres rebuilds it. A new one
    // has its own directories, so keys and tokens have to be read after this call.
    if (!catalogue || catalogue->stations != genres * 100)
        catalogue = std::make_unique<Catalogue>(genres);
    set_base_dir(catalogue->subject_dir.path());
    return *catalogue;
}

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
    state.counters["token_bytes"] = static_cast<double>(QFileInfo(CACHE_FILE()).size());
}

void BM_LoadCache(benchmark::State& state)
{
    const int genres = static_cast<int>(state.range(0));
    Catalogue& c = catalogue_of(genres);
    bool same = true;
    bench::take_turns(
        state, {{"cache load, " + size_name(genres), 1.3}},
        [&] {
            std::optional<StationStructure> loaded;
            const bench::Sample sample = bench::timed([&] { loaded = load_cache(); });
            // The comparison stays outside the timing, and so does freeing the structure, because
            // loaded lives until the lambda returns.
            same = same && loaded && *loaded == c.structure;
            return sample;
        },
        [&] {
            nlohmann::json parsed;
            const bench::Sample sample = bench::timed([&] { parsed = c.floor_load(); });
            same = same && parsed.size() == c.json.size();
            return sample;
        });
    if (!same)
        state.SkipWithError("a cache read gave another value");
}

// The codec alone, without the files: the structure to a token and back.
void BM_EncodeCache(benchmark::State& state)
{
    const int genres = static_cast<int>(state.range(0));
    Catalogue& c = catalogue_of(genres);
    const QByteArray key = read_all(KEY_FILE());
    bench::take_turns(
        state, {{"cache encode, " + size_name(genres), 1.3}},
        [&] {
            return bench::timed([&] { benchmark::DoNotOptimize(fernet::encrypt(key, c.structure.to_json_text(), nullptr)); });
        },
        [&] { return bench::timed([&] { benchmark::DoNotOptimize(c.floor_encode()); }); });
}

void BM_DecodeCache(benchmark::State& state)
{
    const int genres = static_cast<int>(state.range(0));
    Catalogue& c = catalogue_of(genres);
    const QByteArray key = read_all(KEY_FILE());
    // Both sides open this one token, so floor_open has to accept what save_cache writes.
    const QByteArray token = read_all(CACHE_FILE());
    bool same = true;
    bench::take_turns(
        state, {{"cache decode, " + size_name(genres), 1.3}},
        [&] {
            std::optional<StationStructure> decoded;
            const bench::Sample sample = bench::timed([&] {
                const std::optional<QByteArray> plaintext = fernet::decrypt(key, token, nullptr);
                decoded = StationStructure::from_json_text(plaintext.value_or(QByteArray()));
            });
            same = same && decoded && *decoded == c.structure;
            return sample;
        },
        [&] {
            nlohmann::json parsed;
            const bench::Sample sample = bench::timed([&] { parsed = Catalogue::floor_decode(c.raw_key, token); });
            same = same && parsed.size() == c.json.size();
            return sample;
        });
    if (!same)
        state.SkipWithError("a token gave another value");
}

BENCHMARK(BM_EncodeCache)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);
BENCHMARK(BM_DecodeCache)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);
BENCHMARK(BM_SaveCache)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);
BENCHMARK(BM_LoadCache)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    // Removes both temporary directories here rather than during static destruction after main.
    catalogue.reset();
    bench::print_rows();
    benchmark::Shutdown();
    return 0;
}
