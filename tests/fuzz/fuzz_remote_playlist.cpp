// A station's playlist as the maker's server (or anyone on the way) sends it, read by the window
// and by the recorder: the first line of the input is the reply's Content-Type value, the rest its
// body.
#include "common/stream_url.h"
#include "fuzz_support.h"
#include "player/remote_playlist.h"
#include "recorder/rec.h"

namespace {

const QByteArray BOM = QByteArrayLiteral("\xEF\xBB\xBF");

// The recorder reads the same reply by its own rule: UTF-8 only, no percent-decoding.
void check_recorder_entry(const QByteArray& body)
{
    const std::optional<QString> entry = StreamRecorder::playlist_entry(body);
    if (entry) {
        fuzz_check(!entry->isEmpty() && *entry == entry->trimmed(), "the recorder's entry is trimmed and not empty");
        fuzz_check(!entry->startsWith(QLatin1Char('#')), "the recorder's entry is no comment");
    }
    if (!body.startsWith(BOM))
        fuzz_check(StreamRecorder::playlist_entry(BOM + body) == entry,
                   "a byte-order mark does not change the recorder's entry");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const HeadAndBody input = split_head(input_bytes(data, size));
    check_recorder_entry(input.body);
    const QString text = decode_playlist_body(input.body, input.head);
    const std::optional<QString> entry = first_entry(text);
    if (!entry)
        return 0;
    fuzz_check(!entry->isEmpty(), "an entry is never empty");
    // The window then plays the entry only when it names a network stream; that test reads the
    // server's text too.
    is_network_stream_url(*entry);

    // A UTF-8 byte-order mark is no part of the first entry.
    if (!input.body.startsWith(BOM) && !input.head.toLower().contains("charset")) {
        const std::optional<QString> with_mark = first_entry(decode_playlist_body(BOM + input.body, input.head));
        fuzz_check(with_mark == entry, "a byte-order mark does not change the entry");
    }
    return 0;
}
