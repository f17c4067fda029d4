/*
 * Translates between numeric error codes, enum values and their texts, and builds the exception
 * that carries an HTTP/3 code. Wire values are range-checked before they become enum values, and
 * the text lookup depends on that because it indexes a table without a check of its own. The
 * exception composes its message once, in the constructor, and the named factories only choose the
 * code and reason. Whether an error ends the connection or permits a retry is decided from the
 * code alone.
 */
#include "corvalis/http3/http3_error.h"

#include <array>
#include <cstdio>

namespace corvalis::http3 {

namespace {

struct CodeText {
    std::string_view name;
    std::string_view reason;
};

// Row i belongs to code 0x100 + i, so the rows must keep the order of the enum, and the 17 of them
// span 0x100 to 0x110. The views refer to string literals and stay valid for the whole run.
constexpr std::array<CodeText, 17> kCodeTexts = {{
    {"H3_NO_ERROR", "No error"},
    {"H3_GENERAL_PROTOCOL_ERROR", "General protocol violation"},
    {"H3_INTERNAL_ERROR", "Internal error in HTTP stack"},
    {"H3_STREAM_CREATION_ERROR", "Stream creation not permitted"},
    {"H3_CLOSED_CRITICAL_STREAM", "Critical stream was closed"},
    {"H3_FRAME_UNEXPECTED", "Frame not permitted in current state"},
    {"H3_FRAME_ERROR", "Frame format error"},
    {"H3_EXCESSIVE_LOAD", "Peer generating excessive load"},
    {"H3_ID_ERROR", "Stream ID or push ID used incorrectly"},
    {"H3_SETTINGS_ERROR", "Error in SETTINGS frame payload"},
    {"H3_MISSING_SETTINGS", "No SETTINGS frame received on control stream"},
    {"H3_REQUEST_REJECTED", "Request rejected without processing"},
    {"H3_REQUEST_CANCELLED", "Request or response cancelled"},
    {"H3_REQUEST_INCOMPLETE", "Client stream terminated without complete request"},
    {"H3_MESSAGE_ERROR", "Malformed HTTP message"},
    {"H3_CONNECT_ERROR", "TCP connection for CONNECT request failed"},
    {"H3_VERSION_FALLBACK", "Retry request over HTTP/1.1"},
}};

// Requires a code within the table's range. For example, requestRejected is 0x10b, and 0x10b -
// 0x100 = 11 selects the H3_REQUEST_REJECTED row.
const CodeText& textOf(HTTP3ErrorCode code) noexcept {
    return kCodeTexts[static_cast<std::size_t>(wireValue(code) - 0x100)];
}

std::string hex(std::uint64_t value) {
    // A 64-bit value needs at most 16 hex digits and a terminator, so 24 bytes always suffice. The
    // "0x" prefix is left to the caller.
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value));
    return buf;
}

}  // namespace

std::optional<HTTP3ErrorCode> http3ErrorCodeFromWireValue(std::uint64_t value) noexcept {
    // The codes have no gaps, so two comparisons ensure that the cast yields a named code and a
    // valid table index; 0x111 already gives nothing.
    if (value < 0x100 || value > 0x110) return std::nullopt;
    return static_cast<HTTP3ErrorCode>(value);
}

std::string_view description(HTTP3ErrorCode code) noexcept {
    return textOf(code).name;
}

std::string_view reason(HTTP3ErrorCode code) noexcept {
    return textOf(code).reason;
}

bool isGreaseErrorCode(std::uint64_t value) noexcept {
    // The first test keeps the unsigned subtraction from wrapping: without it, 0x11 would become
    // 2^64 - 16, a multiple of 31, and match. 0x21 and 0x40 match, while 0x41 leaves a remainder
    // of 1.
    return value >= 0x21 && (value - 0x21) % 0x1f == 0;
}

std::optional<QPACKErrorCode> qpackErrorCodeFromWireValue(std::uint64_t value) noexcept {
    if (value < 0x200 || value > 0x202) return std::nullopt;
    return static_cast<QPACKErrorCode>(value);
}

std::string_view description(QPACKErrorCode code) noexcept {
    switch (code) {
        case QPACKErrorCode::decompressionFailed:
            return "QPACK_DECOMPRESSION_FAILED";
        case QPACKErrorCode::encoderStreamError:
            return "QPACK_ENCODER_STREAM_ERROR";
        // Leaves the switch for the final return, so every path returns a value. With no default
        // case, compilers can warn when a new enumerator is not handled.
        case QPACKErrorCode::decoderStreamError:
            break;
    }
    return "QPACK_DECODER_STREAM_ERROR";
}

HTTP3Error::HTTP3Error(HTTP3ErrorCode code, std::optional<std::string> reason,
                       std::exception_ptr underlyingError)
    : code_(code), reason_(std::move(reason)), underlying_(std::move(underlyingError)) {
    // Reads the members because the parameters have been moved from. The http3:: qualifier is
    // needed since the member description() hides the free function. A frameError with reason "bad
    // length" becomes "H3_FRAME_ERROR (0x106): bad length".
    text_ = std::string(http3::description(code_)) + " (0x" + hex(wireValue(code_)) + ")";
    if (reason_) text_ += ": " + *reason_;
}

HTTP3Error HTTP3Error::protocolError(std::string reason) {
    return HTTP3Error(HTTP3ErrorCode::generalProtocolError, std::move(reason));
}
// The underlying exception is only stored; its message does not become part of what().
HTTP3Error HTTP3Error::internalError(std::string reason, std::exception_ptr underlying) {
    return HTTP3Error(HTTP3ErrorCode::internalError, std::move(reason), std::move(underlying));
}
HTTP3Error HTTP3Error::frameError(std::string reason) {
    return HTTP3Error(HTTP3ErrorCode::frameError, std::move(reason));
}
HTTP3Error HTTP3Error::frameUnexpected(std::string reason) {
    return HTTP3Error(HTTP3ErrorCode::frameUnexpected, std::move(reason));
}
HTTP3Error HTTP3Error::settingsError(std::string reason) {
    return HTTP3Error(HTTP3ErrorCode::settingsError, std::move(reason));
}
HTTP3Error HTTP3Error::closedCriticalStream(std::string reason) {
    return HTTP3Error(HTTP3ErrorCode::closedCriticalStream, std::move(reason));
}
HTTP3Error HTTP3Error::messageError(std::string reason) {
    return HTTP3Error(HTTP3ErrorCode::messageError, std::move(reason));
}
// Sets no reason, so reason() is empty and the text is just "H3_NO_ERROR (0x100)"; the table's
// phrase is not filled in.
HTTP3Error HTTP3Error::noError() {
    return HTTP3Error(HTTP3ErrorCode::noError);
}
HTTP3Error HTTP3Error::requestCancelled() {
    return HTTP3Error(HTTP3ErrorCode::requestCancelled);
}
HTTP3Error HTTP3Error::missingSettings() {
    return HTTP3Error(HTTP3ErrorCode::missingSettings,
                      std::string("No SETTINGS frame received on control stream"));
}

bool HTTP3Error::isConnectionError() const noexcept {
    switch (code_) {
        case HTTP3ErrorCode::generalProtocolError:
        case HTTP3ErrorCode::closedCriticalStream:
        case HTTP3ErrorCode::frameUnexpected:
        case HTTP3ErrorCode::frameError:
        case HTTP3ErrorCode::excessiveLoad:
        case HTTP3ErrorCode::idError:
        case HTTP3ErrorCode::settingsError:
        case HTTP3ErrorCode::missingSettings:
            return true;
        // A code added to the enum lands here and counts as not closing the connection until it is
        // listed above.
        default:
            return false;
    }
}

bool HTTP3Error::isRetryable() const noexcept {
    // A rejected request was not processed, so repeating it cannot carry it out twice. A cancelled
    // one may have been partly processed and is therefore excluded.
    return code_ == HTTP3ErrorCode::requestRejected;
}

}  // namespace corvalis::http3
