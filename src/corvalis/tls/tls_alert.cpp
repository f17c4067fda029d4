/*
 * Maps alerts between enum values, the two-byte body, a TLS record and QUIC error codes. Raw bytes
 * pass through the FromCode functions before they become an alert, so decode and fromQUICErrorCode
 * yield known values only. Both depend on the name switch, which doubles as the table of known
 * descriptions. The level is read from the input in decode, but derived from the description
 * through isFatal for a QUIC code, which has no room for one.
 */
#include "corvalis/tls/tls_alert.h"

#include "corvalis/tls/tls_reader.h"

namespace corvalis::tls {

std::optional<AlertLevel> alertLevelFromCode(std::uint8_t code) noexcept {
    if (code == 1 || code == 2) return static_cast<AlertLevel>(code);
    return std::nullopt;
}

// Casts first and asks the name switch afterwards. The cast is well defined for any byte because
// the enum has a fixed underlying type. Code 40 finds handshake_failure and is accepted; 41 has no
// case, gets an empty name and yields nullopt.
std::optional<AlertDescription> alertDescriptionFromCode(std::uint8_t code) noexcept {
    const auto candidate = static_cast<AlertDescription>(code);
    if (description(candidate).empty()) return std::nullopt;
    return candidate;
}

// A new enumerator needs a case here, or alertDescriptionFromCode will reject its code. The switch
// has no default, so compilers can warn about a missing one.
std::string_view description(AlertDescription alert) noexcept {
    switch (alert) {
        case AlertDescription::closeNotify: return "close_notify";
        case AlertDescription::unexpectedMessage: return "unexpected_message";
        case AlertDescription::badRecordMac: return "bad_record_mac";
        case AlertDescription::recordOverflow: return "record_overflow";
        case AlertDescription::handshakeFailure: return "handshake_failure";
        case AlertDescription::badCertificate: return "bad_certificate";
        case AlertDescription::unsupportedCertificate: return "unsupported_certificate";
        case AlertDescription::certificateRevoked: return "certificate_revoked";
        case AlertDescription::certificateExpired: return "certificate_expired";
        case AlertDescription::certificateUnknown: return "certificate_unknown";
        case AlertDescription::illegalParameter: return "illegal_parameter";
        case AlertDescription::unknownCA: return "unknown_ca";
        case AlertDescription::accessDenied: return "access_denied";
        case AlertDescription::decodeError: return "decode_error";
        case AlertDescription::decryptError: return "decrypt_error";
        case AlertDescription::protocolVersion: return "protocol_version";
        case AlertDescription::insufficientSecurity: return "insufficient_security";
        case AlertDescription::internalError: return "internal_error";
        case AlertDescription::inappropriateFallback: return "inappropriate_fallback";
        case AlertDescription::userCanceled: return "user_canceled";
        case AlertDescription::missingExtension: return "missing_extension";
        case AlertDescription::unsupportedExtension: return "unsupported_extension";
        case AlertDescription::unrecognizedName: return "unrecognized_name";
        case AlertDescription::badCertificateStatusResponse: return "bad_certificate_status_response";
        case AlertDescription::unknownPSKIdentity: return "unknown_psk_identity";
        case AlertDescription::certificateRequired: return "certificate_required";
        case AlertDescription::noApplicationProtocol: return "no_application_protocol";
    }
    return {};
}

bool isFatal(AlertDescription alert) noexcept {
    // These are the two closure alerts of TLS 1.3; the one-argument constructor gives them level
    // warning and the rest fatal.
    return alert != AlertDescription::closeNotify && alert != AlertDescription::userCanceled;
}

// Defined outside the class because TLSAlert is still incomplete within its own body. The levels
// written here match what isFatal gives.
const TLSAlert TLSAlert::closeNotify{AlertLevel::warning, AlertDescription::closeNotify};
const TLSAlert TLSAlert::unexpectedMessage{AlertLevel::fatal, AlertDescription::unexpectedMessage};
const TLSAlert TLSAlert::decodeError{AlertLevel::fatal, AlertDescription::decodeError};
const TLSAlert TLSAlert::handshakeFailure{AlertLevel::fatal, AlertDescription::handshakeFailure};
const TLSAlert TLSAlert::internalError{AlertLevel::fatal, AlertDescription::internalError};
const TLSAlert TLSAlert::protocolVersion{AlertLevel::fatal, AlertDescription::protocolVersion};
const TLSAlert TLSAlert::noApplicationProtocol{AlertLevel::fatal, AlertDescription::noApplicationProtocol};
const TLSAlert TLSAlert::missingExtension{AlertLevel::fatal, AlertDescription::missingExtension};
const TLSAlert TLSAlert::badCertificate{AlertLevel::fatal, AlertDescription::badCertificate};
const TLSAlert TLSAlert::certificateUnknown{AlertLevel::fatal, AlertDescription::certificateUnknown};
const TLSAlert TLSAlert::illegalParameter{AlertLevel::fatal, AlertDescription::illegalParameter};
const TLSAlert TLSAlert::decryptError{AlertLevel::fatal, AlertDescription::decryptError};

Bytes TLSAlert::encode() const {
    return {static_cast<std::uint8_t>(level), static_cast<std::uint8_t>(alertDescription)};
}

// Content type 21 (alert), the legacy version 0x0303 and the length 2, then the same two bytes as
// encode.
Bytes TLSAlert::encodeAsRecord() const {
    return {0x15, 0x03, 0x03, 0x00, 0x02, static_cast<std::uint8_t>(level),
            static_cast<std::uint8_t>(alertDescription)};
}

DecodeResult<TLSAlert> TLSAlert::decode(ByteSpan bytes) {
    if (bytes.size() < 2) return TLSDecodeError::invalidFormat("Alert too short");
    const auto level = alertLevelFromCode(bytes[0]);
    if (!level) return TLSDecodeError::invalidFormat("Unknown alert level: " + std::to_string(bytes[0]));
    const auto alert = alertDescriptionFromCode(bytes[1]);
    if (!alert) return TLSDecodeError::invalidFormat("Unknown alert description: " + std::to_string(bytes[1]));
    // Checked last, so a long input with an unknown level or description reports that instead.
    if (bytes.size() > 2) return trailingBytes("Alert", bytes.size() - 2);
    return TLSAlert(*level, *alert);
}

std::optional<TLSAlert> TLSAlert::fromQUICErrorCode(std::uint64_t code) noexcept {
    // Tested before the mask below, which drops the high bits: 0x128 gives 0x28,
    // handshake_failure, and without this test 0x228 would give the same.
    if (code < 0x100 || code >= 0x200) return std::nullopt;
    const auto alert = alertDescriptionFromCode(static_cast<std::uint8_t>(code & 0xFF));
    if (!alert) return std::nullopt;
    return TLSAlert(*alert);
}

// The tls:: qualifier is needed because this member hides the free function of the same name.
std::string TLSAlert::description() const {
    return std::string("TLSAlert(") + (level == AlertLevel::fatal ? "fatal" : "warning") + ": " +
           std::string(tls::description(alertDescription)) + ")";
}

}  // namespace corvalis::tls
