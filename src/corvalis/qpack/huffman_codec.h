#pragma once
// The static Huffman code of HPACK and QPACK (RFC 7541 Appendix B).

#include <array>
#include <cstddef>
#include <cstdint>

#include "corvalis/common/bytes.h"
#include "corvalis/common/result.h"
#include "corvalis/qpack/qpack_error.h"

namespace corvalis::qpack {

/// One code: its bits right-aligned in `code`, and its length (5 to 30).
struct HuffmanEntry {
    std::uint32_t code;
    int bitLength;
};

/// The code of every byte value (0 to 255) and of EOS (256).
extern const std::array<HuffmanEntry, 257> huffmanTable;

namespace HuffmanCodec {

/// The coded form of the bytes; a last partial byte is filled with 1 bits.
Bytes encode(ByteSpan bytes);
/// Appends the coded form to out.
void encode(ByteSpan bytes, Bytes& out);
/// The coded size in whole bytes.
std::size_t encodedSize(ByteSpan bytes) noexcept;

/// Decodes coded bytes with a state machine that consumes four bits per
/// step. Fails with eosInMiddleOfString when the EOS code appears, and with
/// invalidPadding when the input does not end on a symbol boundary followed
/// by fewer than 8 one bits.
Result<Bytes, HuffmanError> decode(ByteSpan coded);
/// The same, appending to out; on failure out holds what was decoded
/// before the fault.
Result<void, HuffmanError> decode(ByteSpan coded, Bytes& out);

}  // namespace HuffmanCodec

}  // namespace corvalis::qpack
