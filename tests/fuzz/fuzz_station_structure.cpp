// The catalogue cache's station structure, read from the serialization a cache token holds:
// what reads as a structure must write and read again to the same structure.
#include "catalogue/station_structure.h"
#include "common/token_store.h"
#include "fuzz_support.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::optional<StationStructure> structure;
    try {
        structure = StationStructure::from_json(token_store::deserialize(input_bytes(data, size)));
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (!structure)
        return 0;
    std::optional<StationStructure> reread;
    try {
        reread = StationStructure::from_json(token_store::deserialize(token_store::serialize(structure->to_json())));
    } catch (const std::runtime_error&) {
        fuzz_check(false, "a structure that was read writes and reads again");
    }
    fuzz_check(reread.has_value(), "a written structure reads as a structure");
    fuzz_check(*reread == *structure, "a structure reads back equal, key and list order included");
    return 0;
}
