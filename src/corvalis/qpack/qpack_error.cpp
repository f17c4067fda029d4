/*
 * Builds the QPACK error objects and their messages. Each factory sets the kind, the data that
 * belongs to it and a finished text in one step, so that what() merely hands out a pointer later.
 * The combined error at the end forwards to whichever error it holds.
 */
#include "corvalis/qpack/qpack_error.h"

#include <cstdio>

namespace corvalis::qpack {

// Returns string literals, so nothing is allocated and the pointer outlives the error object. The
// last message also covers a kind value outside the enumeration.
const char* QPACKIntegerError::what() const noexcept {
    switch (kind_) {
        case Kind::insufficientData:
            return "Insufficient data for QPACK integer decoding";
        case Kind::integerOverflow:
            return "QPACK integer value overflows UInt64";
        case Kind::invalidEncoding:
            break;
    }
    return "Invalid QPACK integer encoding";
}

// The limit in the message is fixed text, so it has to be kept in step with the limit the string
// decoder applies.
QPACKStringError QPACKStringError::stringTooLong(std::uint64_t length) {
    return {Kind::stringTooLong,
            length,
            {},
            "QPACK string length " + std::to_string(length) + " exceeds maximum allowed (65536)"};
}

QPACKStringError QPACKStringError::huffmanDecodingFailed(std::string detail) {
    // Built before `detail` is moved into the result; afterwards the string could no longer be
    // relied on.
    std::string text = "QPACK Huffman decoding failed: " + detail;
    return {Kind::huffmanDecodingFailed, 0, std::move(detail), std::move(text)};
}

QPACKStringError QPACKStringError::insufficientData() {
    return {Kind::insufficientData, 0, {}, "Insufficient data for QPACK string decoding"};
}

QPACKStringError QPACKStringError::invalidUTF8() {
    return {Kind::invalidUTF8, 0, {}, "QPACK string contains invalid UTF-8"};
}

HuffmanError HuffmanError::invalidEncoding(std::string detail) {
    std::string text = "Invalid Huffman encoding: " + detail;
    return {Kind::invalidEncoding, std::move(detail), std::move(text)};
}

HuffmanError HuffmanError::invalidPadding() {
    // The detail stays empty, as the kind says everything.
    return {
        Kind::invalidPadding, {}, "Invalid Huffman padding (must be EOS prefix, all 1s, < 8 bits)"};
}

HuffmanError HuffmanError::eosInMiddleOfString() {
    return {Kind::eosInMiddleOfString, {}, "EOS symbol found in middle of Huffman-encoded string"};
}

QPACKDecoderError QPACKDecoderError::dynamicTableNotSupported(std::uint64_t requiredInsertCount) {
    return {Kind::dynamicTableNotSupported, requiredInsertCount, 0,
            "Dynamic table not supported (Required Insert Count = " +
                std::to_string(requiredInsertCount) + ")"};
}

QPACKDecoderError QPACKDecoderError::invalidStaticTableIndex(std::uint64_t index) {
    // The range is fixed text too, while the decoder compares with QPACKStaticTable::count; the
    // two have to agree.
    return {Kind::invalidStaticTableIndex, index, 0,
            "Invalid QPACK static table index: " + std::to_string(index) + " (valid range: 0-98)"};
}

QPACKDecoderError QPACKDecoderError::invalidFieldLineType(std::uint8_t firstByte) {
    // Two digits and the terminating zero. A byte never needs more than two, and %02X pads small
    // ones: 10 gives "0A".
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", firstByte);
    return {Kind::invalidFieldLineType, firstByte, 0,
            std::string("Invalid QPACK field line type: 0x") + hex};
}

// The count is the number that would have been reached: with a limit of 256 the decoder passes
// 257.
QPACKDecoderError QPACKDecoderError::tooManyHeaders(std::uint64_t count, std::uint64_t limit) {
    return {Kind::tooManyHeaders, count, limit,
            "Too many headers: " + std::to_string(count) + " exceeds limit of " +
                std::to_string(limit)};
}

// The size is the running total at the field that crossed the limit, not that of the whole list.
QPACKDecoderError QPACKDecoderError::headerListTooLarge(std::uint64_t size, std::uint64_t limit) {
    return {
        Kind::headerListTooLarge, size, limit,
        "Header list size " + std::to_string(size) + " exceeds limit of " + std::to_string(limit)};
}

QPACKDecoderError QPACKDecoderError::headerNameTooLong(std::uint64_t length) {
    return {Kind::headerNameTooLong, length, 0,
            "Header name length " + std::to_string(length) + " exceeds maximum"};
}

// Only the message of the inner error is kept. Callers that need its kind should use
// QPACKDecodingError, which stores the error itself.
QPACKDecoderError QPACKDecoderError::integerDecodingFailed(const QPACKIntegerError& error) {
    return {Kind::integerDecodingFailed, 0, 0,
            std::string("QPACK integer decoding failed: ") + error.what()};
}

QPACKDecoderError QPACKDecoderError::stringDecodingFailed(const QPACKStringError& error) {
    return {Kind::stringDecodingFailed, 0, 0,
            std::string("QPACK string decoding failed: ") + error.what()};
}

QPACKDecoderError QPACKDecoderError::insufficientData() {
    return {Kind::insufficientData, 0, 0, "Insufficient data for QPACK field section decoding"};
}

QPACKDecoderError QPACKDecoderError::invalidUTF8InHeaderName() {
    return {Kind::invalidUTF8InHeaderName, 0, 0, "Header name contains invalid UTF-8"};
}

QPACKDecoderError QPACKDecoderError::invalidUTF8InHeaderValue() {
    return {Kind::invalidUTF8InHeaderValue, 0, 0, "Header value contains invalid UTF-8"};
}

const char* QPACKDecodingError::what() const noexcept {
    // The pointer comes from the held error, so use it only while this object exists unchanged.
    return std::visit([](const auto& e) { return e.what(); }, value);
}

void QPACKDecodingError::raise() const {
    // The lambda is instantiated per alternative, so a copy with the concrete type is thrown.
    // Handlers must catch that type or std::exception, not QPACKDecodingError.
    std::visit([](const auto& e) { throw e; }, value);
    std::terminate();  // not reached: every alternative throws
}

}  // namespace corvalis::qpack
