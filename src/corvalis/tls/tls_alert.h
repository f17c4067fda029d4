#pragma once
// TLS alerts (RFC 8446 section 6). QUIC carries no alert messages: an alert
// travels as the QUIC error code 0x100 plus its description (RFC 9001
// section 4.8).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvalis/tls/tls_bytes.h"
#include "corvalis/tls/tls_decode_error.h"

namespace corvalis::tls {

enum class AlertLevel : std::uint8_t {
    warning = 1,
    fatal = 2,
};

enum class AlertDescription : std::uint8_t {
    closeNotify = 0,
    unexpectedMessage = 10,
    badRecordMac = 20,
    recordOverflow = 22,
    handshakeFailure = 40,
    badCertificate = 42,
    unsupportedCertificate = 43,
    certificateRevoked = 44,
    certificateExpired = 45,
    certificateUnknown = 46,
    illegalParameter = 47,
    unknownCA = 48,
    accessDenied = 49,
    decodeError = 50,
    decryptError = 51,
    protocolVersion = 70,
    insufficientSecurity = 71,
    internalError = 80,
    inappropriateFallback = 86,
    userCanceled = 90,
    missingExtension = 109,
    unsupportedExtension = 110,
    unrecognizedName = 112,
    badCertificateStatusResponse = 113,
    unknownPSKIdentity = 115,
    certificateRequired = 116,
    noApplicationProtocol = 120,
};

std::optional<AlertLevel> alertLevelFromCode(std::uint8_t code) noexcept;
std::optional<AlertDescription> alertDescriptionFromCode(std::uint8_t code) noexcept;
/// The RFC's snake_case name, e.g. "handshake_failure".
std::string_view description(AlertDescription alert) noexcept;
/// False only for close_notify and user_canceled.
bool isFatal(AlertDescription alert) noexcept;

class TLSAlert {
public:
    AlertLevel level;
    AlertDescription alertDescription;

    TLSAlert(AlertLevel level, AlertDescription description) noexcept
        : level(level), alertDescription(description) {}
    /// Level fatal when the description is fatal, else warning.
    explicit TLSAlert(AlertDescription description) noexcept
        : TLSAlert(isFatal(description) ? AlertLevel::fatal : AlertLevel::warning, description) {}

    static const TLSAlert closeNotify;
    static const TLSAlert unexpectedMessage;
    static const TLSAlert decodeError;
    static const TLSAlert handshakeFailure;
    static const TLSAlert internalError;
    static const TLSAlert protocolVersion;
    static const TLSAlert noApplicationProtocol;
    static const TLSAlert missingExtension;
    static const TLSAlert badCertificate;
    static const TLSAlert certificateUnknown;
    static const TLSAlert illegalParameter;
    static const TLSAlert decryptError;

    /// Level byte, description byte.
    [[nodiscard]] Bytes encode() const;
    /// The alert as a TLS record: 15 03 03 00 02, level, description.
    [[nodiscard]] Bytes encodeAsRecord() const;
    /// Exactly two bytes; the level is taken as sent.
    static DecodeResult<TLSAlert> decode(ByteSpan bytes);

    /// 0x100 plus the description code.
    [[nodiscard]] std::uint64_t quicErrorCode() const noexcept { return 0x100 + static_cast<std::uint64_t>(alertDescription); }
    /// The alert of a CRYPTO_ERROR code (0x100 to 0x1ff) whose low byte is a
    /// known description, with the level that description implies.
    static std::optional<TLSAlert> fromQUICErrorCode(std::uint64_t code) noexcept;

    /// "TLSAlert(fatal: handshake_failure)".
    [[nodiscard]] std::string description() const;

    friend bool operator==(const TLSAlert&, const TLSAlert&) = default;
};

}  // namespace corvalis::tls
