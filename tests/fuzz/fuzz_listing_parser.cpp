// The listing parser takes whatever a server sends as a directory listing: the first line of the
// input is the reply's Content-Type value, the rest the page's bytes. No property beyond "no crash,
// leak or report": which links a broken page holds is libxml2's recovery to decide, and it depends
// on the context a tag stands in (a link put in front of a page can move a later script into the
// body and change where it ends).
#include "catalogue/listing_parser.h"
#include "fuzz_support.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const HeadAndBody input = split_head(input_bytes(data, size));
    try {
        listing_links(input.body, input.head);
    } catch (const std::runtime_error&) {
        // A page that does not parse at all fails its listing; that is an answer, not a fault.
    }
    return 0;
}
