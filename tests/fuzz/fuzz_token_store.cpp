// The token store's serialization, as a decrypted token holds it: what loads must save and load
// again to the same value, and saving is stable.
#include "common/token_store.h"
#include "fuzz_support.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    token_store::Value value;
    try {
        value = token_store::deserialize(input_bytes(data, size));
    } catch (const std::runtime_error&) {
        return 0;  // no valid serialization: the store reports it
    }
    QByteArray saved;
    try {
        saved = token_store::serialize(value);
    } catch (const std::runtime_error&) {
        fuzz_check(false, "what loads can be saved");
    }
    token_store::Value reloaded;
    try {
        reloaded = token_store::deserialize(saved);
    } catch (const std::runtime_error&) {
        fuzz_check(false, "what was saved loads");
    }
    fuzz_check(reloaded == value, "a saved value loads equal, key order included");
    fuzz_check(token_store::serialize(reloaded) == saved, "saving is stable");
    return 0;
}
