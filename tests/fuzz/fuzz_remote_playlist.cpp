// A station's playlist as the maker's server (or anyone on the way) sends it: the first line of
// the input is the reply's Content-Type value, the rest its body.
#include "common/stream_url.h"
#include "fuzz_support.h"
#include "player/remote_playlist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const HeadAndBody input = split_head(input_bytes(data, size));
    const QString text = decode_playlist_body(input.body, input.head);
    const std::optional<QString> entry = first_entry(text);
    if (!entry)
        return 0;
    fuzz_check(!entry->isEmpty(), "an entry is never empty");
    // The window then plays the entry only when it names a network stream; that test reads the
    // server's text too.
    is_network_stream_url(*entry);

    // A UTF-8 byte-order mark is no part of the first entry.
    if (!input.body.startsWith("\xEF\xBB\xBF") && !input.head.toLower().contains("charset")) {
        const std::optional<QString> with_mark =
            first_entry(decode_playlist_body("\xEF\xBB\xBF" + input.body, input.head));
        fuzz_check(with_mark == entry, "a byte-order mark does not change the entry");
    }
    return 0;
}
