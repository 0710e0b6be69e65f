// The seconds of a recording's part, counted from its frames: the part holds what the stream sent.
#include "fuzz_support.h"
#include "recorder/mp3_frames.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::optional<double> seconds = mp3_seconds(data, size);
    if (seconds) {
        fuzz_check(std::isfinite(*seconds) && *seconds > 0, "a count of frames is a positive time");
        // The shortest frame is 4 bytes and holds at most 1152 samples at 8 kHz.
        fuzz_check(*seconds <= static_cast<double>(size) / 4 * 1152 / 8000 + 1e-9,
                   "no more frames than the bytes can hold");
    }
    return 0;
}
