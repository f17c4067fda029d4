#pragma once
// Field-section encoding with the static table only (RFC 9204 section 4.5).

#include <span>
#include <string_view>

#include "corvalis/common/bytes.h"
#include "corvalis/qpack/http_field.h"

namespace corvalis::qpack {

/// Writes field sections that need no dynamic table: Required Insert Count
/// 0, exact static matches as indexed lines, static name references, and
/// literal names, all without Huffman coding. Names are lower-cased.
struct QPACKEncoder {
    QPACKEncoder() = default;

    [[nodiscard]] Bytes encode(std::span<const std::pair<std::string, std::string>> fields) const;
    [[nodiscard]] Bytes encode(std::span<const HTTPField> fields) const;
    /// Appends one field line to out.
    static void encodeFieldLine(std::string_view name, std::string_view value, Bytes& out);
};

}  // namespace corvalis::qpack
