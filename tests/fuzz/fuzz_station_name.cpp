// The station name a recording's file is named after, made from the recorded URL or path.
#include "fuzz_support.h"
#include "recorder/rec.h"

namespace {

bool allowed(char32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
           || (c >= 0x0410 && c <= 0x044F) || c == 0x0401 || c == 0x0451;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString url = QString::fromUtf8(input_bytes(data, size));
    const QString name = StreamRecorder::extract_station_name(url);
    fuzz_check(!name.isEmpty(), "a station name is never empty");
    for (const char32_t c : name.toUcs4())
        fuzz_check(allowed(c), "a station name holds only letters, digits, \"_\" and \"-\"");
    return 0;
}
