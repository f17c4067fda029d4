/*
 * Decodes QUIC variable-length integers at the reader's position, advancing on reads but not on
 * peeks.
 */
#include "corvalis/common/data_reader.h"

namespace corvalis {

Result<std::uint64_t, Varint::DecodeError> DataReader::readVarintValueSlow(std::uint8_t first) noexcept {
    // The top two bits give the length: 0x41 0x02 is 2 bytes, value (1 << 8) | 2 = 258. Short
    // input leaves position_ unchanged.
    const std::size_t length = std::size_t{1} << (first >> 6);
    if (remainingCount() < length) return fail(Varint::DecodeError::insufficientData);
    std::uint64_t value = first & 0x3F;
    for (std::size_t i = 1; i < length; ++i) value = (value << 8) | data_[position_ + i];
    position_ += length;
    return value;
}

Result<Varint, Varint::DecodeError> DataReader::readVarint() noexcept {
    auto v = readVarintValue();
    if (!v) return fail(v.error());
    return Varint(*v);
}

Result<DataReader::VarintPeek, Varint::DecodeError> DataReader::peekVarint() const noexcept {
    auto decoded = Varint::decode(remainingData());
    if (!decoded) return fail(decoded.error());
    return VarintPeek{decoded->first.value(), decoded->second};
}

}  // namespace corvalis
