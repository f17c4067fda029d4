/*
 * Writes header fields as a QPACK field section that a decoder can read without any dynamic table.
 * Each section starts with two zero bytes, followed by one line per field in the given order. For
 * each line the shortest applicable form is tried first: a full static match, then a static name
 * with a literal value, then both as literals.
 */
#include "corvalis/qpack/qpack_encoder.h"

#include "corvalis/qpack/qpack_integer.h"
#include "corvalis/qpack/qpack_static_table.h"

namespace corvalis::qpack {

namespace {

// Compares exactly, so the name must already be lower-case.
bool isSensitive(std::string_view lowerName) noexcept {
    return lowerName == "authorization" || lowerName == "cookie" || lowerName == "set-cookie" ||
           lowerName == "proxy-authorization";
}

void appendPlainLiteral(std::string_view text, Bytes& out) {
    const std::size_t at = out.size();
    out.push_back(0x00);
    // The flag byte has to be in place first: the integer goes into its low seven bits and
    // continues behind it if needed. The clear top bit marks the text as not Huffman-coded.
    QPACKInteger::encode(text.size(), 7, out, at);
    const ByteSpan raw = asBytes(text);
    out.insert(out.end(), raw.begin(), raw.end());
}

/// At least the size of the field section: the prefix, then per line its name and value and at
/// most ten bytes of each of their length prefixes. One allocation holds it.
template <class Fields>
std::size_t encodedSizeBound(const Fields& fields) noexcept {
    std::size_t size = 2;
    for (const auto& field : fields) {
        // The branch not taken is discarded at compile time, so pairs need no `name` member and
        // HTTPField needs no `first`.
        if constexpr (requires { field.name; })
            size += field.name.size() + field.value.size() + 20;
        else
            size += field.first.size() + field.second.size() + 20;
    }
    return size;
}

}  // namespace

void QPACKEncoder::encodeFieldLine(std::string_view name, std::string_view value, Bytes& out) {
    // Handed over as a buffer for the lower-cased name, so it must live as long as `lower` is
    // used.
    std::string storage;
    const std::string_view lower = lowercasedFieldName(name, storage);
    const std::size_t at = out.size();
    if (auto exact = QPACKStaticTable::findExact(lower, value)) {
        out.push_back(0xC0);
        QPACKInteger::encode(*exact, 6, out, at);
        return;
    }
    const bool neverIndex = isSensitive(lower);
    if (auto byName = QPACKStaticTable::findName(lower)) {
        // Both values mark a static name reference; 0x70 adds the never-index bit 0x20. For
        // "cookie", static entry 5, the byte becomes 0x75.
        out.push_back(neverIndex ? 0x70 : 0x50);
        QPACKInteger::encode(*byName, 4, out, at);
    } else {
        // Literal name without Huffman coding; here the never-index bit is 0x10, and three bits
        // are left for the length.
        out.push_back(neverIndex ? 0x30 : 0x20);
        QPACKInteger::encode(lower.size(), 3, out, at);
        const ByteSpan raw = asBytes(lower);
        out.insert(out.end(), raw.begin(), raw.end());
    }
    appendPlainLiteral(value, out);
}

Bytes QPACKEncoder::encode(std::span<const std::pair<std::string, std::string>> fields) const {
    Bytes out;
    out.reserve(encodedSizeBound(fields));
    out.push_back(0x00);  // Required Insert Count 0
    out.push_back(0x00);  // sign 0, Delta Base 0
    for (const auto& [name, value] : fields) encodeFieldLine(name, value, out);
    return out;
}

// Produces the same bytes as the pair overload for equal names and values. An empty list gives
// just the two prefix bytes.
Bytes QPACKEncoder::encode(std::span<const HTTPField> fields) const {
    Bytes out;
    out.reserve(encodedSizeBound(fields));
    out.push_back(0x00);
    out.push_back(0x00);
    for (const auto& field : fields) encodeFieldLine(field.name, field.value, out);
    return out;
}

}  // namespace corvalis::qpack
