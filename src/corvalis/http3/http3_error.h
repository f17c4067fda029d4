#pragma once
// HTTP/3 error codes (RFC 9114 section 8.1), QPACK error codes (RFC 9204
// section 6) and HTTP3Error, the error that the HTTP/3 layer throws.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace corvalis::http3 {

enum class HTTP3ErrorCode : std::uint64_t {
    noError = 0x100,
    generalProtocolError = 0x101,
    internalError = 0x102,
    streamCreationError = 0x103,
    closedCriticalStream = 0x104,
    frameUnexpected = 0x105,
    frameError = 0x106,
    excessiveLoad = 0x107,
    idError = 0x108,
    settingsError = 0x109,
    missingSettings = 0x10a,
    requestRejected = 0x10b,
    requestCancelled = 0x10c,
    requestIncomplete = 0x10d,
    messageError = 0x10e,
    connectError = 0x10f,
    versionFallback = 0x110,
};

/// The code for a wire value from 0x100 to 0x110, else nothing.
std::optional<HTTP3ErrorCode> http3ErrorCodeFromWireValue(std::uint64_t value) noexcept;
constexpr std::uint64_t wireValue(HTTP3ErrorCode code) noexcept {
    return static_cast<std::uint64_t>(code);
}
/// The RFC name, e.g. "H3_NO_ERROR".
std::string_view description(HTTP3ErrorCode code) noexcept;
/// The reason phrase sent when closing a connection with the code.
std::string_view reason(HTTP3ErrorCode code) noexcept;
/// The reserved pattern 0x1f * N + 0x21 of unknown error codes.
bool isGreaseErrorCode(std::uint64_t value) noexcept;

enum class QPACKErrorCode : std::uint64_t {
    decompressionFailed = 0x200,
    encoderStreamError = 0x201,
    decoderStreamError = 0x202,
};

std::optional<QPACKErrorCode> qpackErrorCodeFromWireValue(std::uint64_t value) noexcept;
constexpr std::uint64_t wireValue(QPACKErrorCode code) noexcept {
    return static_cast<std::uint64_t>(code);
}
/// "QPACK_DECOMPRESSION_FAILED", "QPACK_ENCODER_STREAM_ERROR" or
/// "QPACK_DECODER_STREAM_ERROR".
std::string_view description(QPACKErrorCode code) noexcept;

/// An HTTP/3 failure with the code that goes on the wire.
class HTTP3Error : public std::exception {
  public:
    explicit HTTP3Error(HTTP3ErrorCode code, std::optional<std::string> reason = std::nullopt,
                        std::exception_ptr underlyingError = nullptr);

    static HTTP3Error protocolError(std::string reason);
    static HTTP3Error internalError(std::string reason, std::exception_ptr underlying = nullptr);
    static HTTP3Error frameError(std::string reason);
    static HTTP3Error frameUnexpected(std::string reason);
    static HTTP3Error settingsError(std::string reason);
    static HTTP3Error closedCriticalStream(std::string reason);
    static HTTP3Error messageError(std::string reason);

    static HTTP3Error noError();
    static HTTP3Error requestCancelled();
    /// Reason "No SETTINGS frame received on control stream".
    static HTTP3Error missingSettings();

    [[nodiscard]] HTTP3ErrorCode code() const noexcept { return code_; }
    [[nodiscard]] const std::optional<std::string>& reason() const noexcept { return reason_; }
    [[nodiscard]] const std::exception_ptr& underlyingError() const noexcept { return underlying_; }

    /// Codes that close the whole connection rather than one stream.
    [[nodiscard]] bool isConnectionError() const noexcept;
    /// Only requestRejected: the request was not processed.
    [[nodiscard]] bool isRetryable() const noexcept;
    /// "H3_MISSING_SETTINGS (0x10a): No SETTINGS frame received on control
    /// stream"; without a reason, no colon.
    [[nodiscard]] const std::string& description() const noexcept { return text_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

  private:
    HTTP3ErrorCode code_;
    std::optional<std::string> reason_;
    std::exception_ptr underlying_;
    std::string text_;
};

}  // namespace corvalis::http3
