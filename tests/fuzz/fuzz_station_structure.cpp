// The catalogue cache's station structure, read from the JSON text a cache token holds. The
// reader must accept exactly the texts that the JSON library reads as a structure (objects whose
// "files" is a list of texts and whose other keys hold objects of the same kind, no key twice,
// nested no deeper than a crawl makes), read the same value from them, and write that value as
// the library dumps it.
#include "catalogue/station_structure.h"
#include "common/token_store.h"
#include "fuzz_support.h"

#include <stdexcept>

namespace {

bool has_the_shape(const token_store::Value& value, int nesting)
{
    if (!value.is_object() || nesting > StationStructure::MAX_NESTING)
        return false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() == "files") {
            if (!it.value().is_array())
                return false;
            for (const auto& url : it.value())
                if (!url.is_string())
                    return false;
        } else if (!has_the_shape(it.value(), nesting + 1)) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray text = input_bytes(data, size);
    std::optional<token_store::Value> library_value;
    try {
        library_value = token_store::deserialize(text);
    } catch (const std::runtime_error&) {
    }
    const bool library_reads_it = library_value && has_the_shape(*library_value, 1);

    const std::optional<StationStructure> structure = StationStructure::from_json_text(text);
    fuzz_check(structure.has_value() == library_reads_it,
               "the reader accepts exactly what the JSON library reads as a structure");
    if (!structure)
        return 0;
    const QByteArray written = structure->to_json_text();
    fuzz_check(written == token_store::serialize(*library_value), "a structure is written as the library dumps it");
    const std::optional<StationStructure> reread = StationStructure::from_json_text(written);
    fuzz_check(reread.has_value(), "a written structure reads as a structure");
    fuzz_check(*reread == *structure, "a structure reads back equal, key and list order included");
    return 0;
}
