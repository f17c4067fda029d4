/*
 * Turns an encoded QPACK field section into name and value pairs, using the static table alone.
 * The section prefix is read first, then field lines one after another until the bytes run out. A
 * single offset is passed by reference through all helpers, and each leaves it just behind what it
 * has read, so reads must happen in wire order. The first failure ends decoding and is returned in
 * place of the fields read so far.
 */
#include "corvalis/qpack/qpack_decoder.h"

#include <string>
#include <utility>

#include "corvalis/common/utf8.h"
#include "corvalis/qpack/huffman_codec.h"
#include "corvalis/qpack/qpack_integer.h"
#include "corvalis/qpack/qpack_static_table.h"
#include "corvalis/qpack/qpack_string.h"

namespace corvalis::qpack {

namespace {

using Field = std::pair<std::string, std::string>;

// Reads an index with the given prefix width and checks it against the table size, so that callers
// can subscript the table without a further test.
Result<std::uint64_t, QPACKDecodingError> staticIndex(ByteSpan bytes, std::size_t& offset,
                                                      int prefix) {
    auto index = QPACKInteger::decode(bytes, offset, prefix);
    if (!index) return fail(index.error());
    if (*index >= QPACKStaticTable::count)
        return fail(QPACKDecoderError::invalidStaticTableIndex(*index));
    return *index;
}

Result<Field, QPACKDecodingError> decodeIndexedFieldLine(ByteSpan bytes, std::size_t& offset) {
    // Bit 0x40 selects the static table. 0xC1 has it set and carries index 1 in its low six bits.
    // Reading bytes[offset] relies on the bounds check in decodeFieldLine.
    if ((bytes[offset] & 0x40) == 0) return fail(QPACKDecoderError::dynamicTableNotSupported(1));
    auto index = staticIndex(bytes, offset, 6);
    if (!index) return fail(std::move(index).error());
    const auto& e = QPACKStaticTable::entries[static_cast<std::size_t>(*index)];
    return Field{std::string(e.name), std::string(e.value)};
}

Result<Field, QPACKDecodingError> decodeLiteralWithNameReference(ByteSpan bytes,
                                                                 std::size_t& offset) {
    // In this line type the static-table bit is 0x10 and the index has four bits: 0x51 names
    // static entry 1. Bit 0x20, which asks intermediaries never to index the field, is not looked
    // at.
    if ((bytes[offset] & 0x10) == 0) return fail(QPACKDecoderError::dynamicTableNotSupported(1));
    auto index = staticIndex(bytes, offset, 4);
    if (!index) return fail(std::move(index).error());
    auto value = QPACKString::decode(bytes, offset);
    if (!value) return fail(std::move(value).error());
    return Field{std::string(QPACKStaticTable::entries[static_cast<std::size_t>(*index)].name),
                 std::move(*value)};
}

Result<Field, QPACKDecodingError> decodeLiteralWithLiteralName(ByteSpan bytes,
                                                               std::size_t& offset) {
    // The Huffman flag shares its byte with the length, so it is read before the integer decoder
    // moves the offset on.
    const bool huffman = (bytes[offset] & 0x08) != 0;
    auto length = QPACKInteger::decode(bytes, offset, 3);
    if (!length) return fail(length.error());
    // Checked before the length is narrowed to size_t or used for slicing. The limit applies to
    // the bytes as sent, before Huffman decoding.
    if (*length > QPACKString::maxStringLength)
        return fail(QPACKDecoderError::headerNameTooLong(*length));
    if (bytes.size() - offset < *length) return fail(QPACKDecoderError::insufficientData());
    const ByteSpan raw = bytes.subspan(offset, static_cast<std::size_t>(*length));
    offset += raw.size();
    std::string name;
    if (huffman) {
        auto decoded = HuffmanCodec::decode(raw);
        if (!decoded) return fail(std::move(decoded).error());
        // The check runs on the decoded bytes, since the coded form is not text.
        if (!isValidUTF8(*decoded)) return fail(QPACKDecoderError::invalidUTF8InHeaderName());
        name.assign(decoded->begin(), decoded->end());
    } else {
        if (!isValidUTF8(raw)) return fail(QPACKDecoderError::invalidUTF8InHeaderName());
        name.assign(raw.begin(), raw.end());
    }
    auto value = QPACKString::decode(bytes, offset);
    if (!value) return fail(std::move(value).error());
    return Field{std::move(name), std::move(*value)};
}

// The position of the highest set bit gives the line type, so the tests must run from 0x80
// downwards. The offset stays on the first byte, because each helper reads its own flags from it.
Result<Field, QPACKDecodingError> decodeFieldLine(ByteSpan bytes, std::size_t& offset) {
    if (offset >= bytes.size()) return fail(QPACKDecoderError::insufficientData());
    const std::uint8_t first = bytes[offset];
    if (first & 0x80) return decodeIndexedFieldLine(bytes, offset);
    if (first & 0x40) return decodeLiteralWithNameReference(bytes, offset);
    if (first & 0x20) return decodeLiteralWithLiteralName(bytes, offset);
    // 0001xxxx: indexed with post-base index; 0000xxxx: literal with
    // post-base name reference. Both refer to the dynamic table.
    return fail(QPACKDecoderError::dynamicTableNotSupported(1));
}

}  // namespace

Result<HeaderList, QPACKDecodingError> QPACKDecoder::decode(ByteSpan section) const {
    // The prefix consists of two integers of at least one byte each.
    if (section.size() < 2) return fail(QPACKDecoderError::insufficientData());
    std::size_t offset = 0;
    auto requiredInsertCount = QPACKInteger::decode(section, offset, 8);
    if (!requiredInsertCount) return fail(requiredInsertCount.error());
    // A nonzero count means that the section depends on dynamic table entries, so it is refused
    // before any line is read.
    if (*requiredInsertCount != 0)
        return fail(QPACKDecoderError::dynamicTableNotSupported(*requiredInsertCount));
    // Read only to move past it: the base matters for dynamic references alone, so its value and
    // sign bit are not used.
    auto deltaBase = QPACKInteger::decode(section, offset, 7);
    if (!deltaBase) return fail(deltaBase.error());

    HeaderList fields;
    fields.reserve(16);
    std::uint64_t total = 0;
    while (offset < section.size()) {
        // Tested before the next line is decoded. Exactly maxHeaderCount fields are accepted, and
        // the error reports one more than that.
        if (fields.size() >= maxHeaderCount) {
            return fail(QPACKDecoderError::tooManyHeaders(fields.size() + 1, maxHeaderCount));
        }
        auto field = decodeFieldLine(section, offset);
        if (!field) return fail(std::move(field).error());
        // A field named ":path" with value "/" counts 5 + 1 + 32 = 38. A total equal to the limit
        // still passes.
        total += field->first.size() + field->second.size() + 32;
        if (total > maxHeaderListSize)
            return fail(QPACKDecoderError::headerListTooLarge(total, maxHeaderListSize));
        fields.push_back(std::move(*field));
    }
    return fields;
}

Result<std::vector<HTTPField>, QPACKDecodingError> QPACKDecoder::decodeFields(
    ByteSpan section) const {
    auto pairs = decode(section);
    if (!pairs) return fail(std::move(pairs).error());
    std::vector<HTTPField> out;
    out.reserve(pairs->size());
    // `pairs` is local and not used again, so its strings are moved out instead of copied.
    for (auto& [name, value] : *pairs) out.push_back(HTTPField{std::move(name), std::move(value)});
    return out;
}

}  // namespace corvalis::qpack
