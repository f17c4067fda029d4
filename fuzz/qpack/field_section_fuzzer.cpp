// Field-section decoding: any input either fails cleanly or gives fields
// that our encoder writes back into a section decoding to the same fields
// (names lower-cased).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "corvalis/qpack/qpack_decoder.h"
#include "corvalis/qpack/qpack_encoder.h"
#include "corvalis/qpack/qpack_static_table.h"

using namespace corvalis;
using namespace corvalis::qpack;

extern "C" int qpackFieldSectionInput(const std::uint8_t* data, std::size_t size) {
    const QPACKDecoder decoder(256, 65536);
    auto fields = decoder.decode(ByteSpan(data, size));
    if (!fields) {
        (void)fields.error().what();
        return 0;
    }
    for (auto& f : *fields) f.first = lowercasedFieldName(f.first);
    auto again = decoder.decode(QPACKEncoder().encode(*fields));
    if (!again || *again != *fields) std::abort();
    return 0;
}

#ifndef MARROWDALE_FUZZ_HARNESS_ONLY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return qpackFieldSectionInput(data, size);
}
#endif
