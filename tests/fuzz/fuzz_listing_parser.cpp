// The listing parser takes whatever a server sends as a directory listing: it must neither crash
// nor leak nor stray into undefined behaviour, whatever the bytes. The first line of the input is
// the reply's Content-Type value, which the parser does not consult; the rest is the page.
#include "catalogue/listing_parser.h"
#include "fuzz_support.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const HeadAndBody input = split_head(input_bytes(data, size));
    try {
        listing_links(input.body);
    } catch (const std::runtime_error&) {
        // A page that does not parse at all fails its listing; that is an answer, not a fault.
    }
    return 0;
}
