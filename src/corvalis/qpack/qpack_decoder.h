#pragma once
// Field-section decoding with the static table only (RFC 9204 section 4.5).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/common/result.h"
#include "corvalis/qpack/http_field.h"
#include "corvalis/qpack/qpack_error.h"

namespace corvalis::qpack {

/// Decodes field sections that refer to no dynamic table, within a limit on
/// the number of fields and on their total size (name and value bytes plus
/// 32 per field). Every reference to a dynamic table is refused.
struct QPACKDecoder {
    std::size_t maxHeaderCount = 256;
    std::uint64_t maxHeaderListSize = 65536;

    QPACKDecoder() = default;
    QPACKDecoder(std::size_t maxHeaderCount, std::uint64_t maxHeaderListSize)
        : maxHeaderCount(maxHeaderCount), maxHeaderListSize(maxHeaderListSize) {}

    /// The (name, value) pairs in section order. Errors: QPACKDecoderError,
    /// or the QPACKIntegerError, QPACKStringError or HuffmanError of a field
    /// line's integer or string.
    [[nodiscard]] Result<HeaderList, QPACKDecodingError> decode(ByteSpan section) const;
    [[nodiscard]] Result<std::vector<HTTPField>, QPACKDecodingError> decodeFields(
        ByteSpan section) const;
};

}  // namespace corvalis::qpack
