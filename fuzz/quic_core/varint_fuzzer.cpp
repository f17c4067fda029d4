// Reads variable-length integers until the input runs out; every value read
// must re-encode and decode to itself, and the reader must agree with the
// one-shot decoder.
#include <cstddef>
#include <cstdint>

#include "corvalis/common/data_reader.h"
#include "corvalis/common/varint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvalis;
    DataReader reader(ByteSpan(data, size));
    while (reader.hasRemaining()) {
        const std::size_t before = reader.position();
        auto oneShot = Varint::decode(reader.remainingData());
        auto peek = reader.peekVarint();
        auto value = reader.readVarintValue();
        if (!value) {
            if (oneShot || peek || reader.position() != before) __builtin_trap();
            break;
        }
        if (!oneShot || oneShot->first.value() != *value || oneShot->second != reader.position() - before) __builtin_trap();
        if (!peek || peek->value != *value) __builtin_trap();
        if (*value > Varint::maxValue) __builtin_trap();
        Bytes again = Varint(*value).encode();
        auto back = Varint::decode(again);
        if (!back || back->first.value() != *value || again.size() != Varint::encodedLength(*value)) __builtin_trap();
    }
    return 0;
}
