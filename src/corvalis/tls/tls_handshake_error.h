#pragma once
// The handshake engine's error. Its decodeError case is also what
// CertificateRequest decoding reports for its length checks.

#include <stdexcept>
#include <string>

#include "corvalis/tls/tls_alert.h"

namespace corvalis::tls {

class TLSHandshakeError : public std::runtime_error {
public:
    enum class Kind {
        unexpectedMessage,
        certificateVerificationFailed,
        missingExtension,
        invalidExtension,
        keyExchangeFailed,
        internalError,
        decodeError,
        unsupportedVersion,
        noCipherSuiteMatch,
        noKeyShareMatch,
        noALPNMatch,
        signatureVerificationFailed,
        finishedVerificationFailed,
        decryptionFailed,
        certificateRequired,
    };

    /// For the cases that carry a text (unexpectedMessage .. decodeError):
    /// what() is that text, with no prefix.
    TLSHandshakeError(Kind kind, std::string message);
    /// For the cases without a text: what() is the case name.
    explicit TLSHandshakeError(Kind kind);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    /// The fatal alert this error maps to.
    [[nodiscard]] TLSAlert toAlert() const noexcept;

    friend bool operator==(const TLSHandshakeError& a, const TLSHandshakeError& b) noexcept {
        return a.kind_ == b.kind_ && a.message_ == b.message_;
    }

private:
    Kind kind_;
    std::string message_;
};

/// The case name, e.g. "noALPNMatch".
const char* name(TLSHandshakeError::Kind kind) noexcept;

}  // namespace corvalis::tls
