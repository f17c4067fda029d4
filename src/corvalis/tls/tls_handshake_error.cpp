/*
 * Gives handshake errors their text and translates them into the alert sent to the peer. Both the
 * name and the alert depend on the kind alone, so the message text never influences the alert.
 * Adding a kind means extending both switches, since each has a fallback that would otherwise
 * quietly take over.
 */
#include "corvalis/tls/tls_handshake_error.h"

namespace corvalis::tls {

// The returned pointers refer to string literals, so they stay valid for the whole program and
// need no freeing.
const char* name(TLSHandshakeError::Kind kind) noexcept {
    using K = TLSHandshakeError::Kind;
    switch (kind) {
        case K::unexpectedMessage: return "unexpectedMessage";
        case K::certificateVerificationFailed: return "certificateVerificationFailed";
        case K::missingExtension: return "missingExtension";
        case K::invalidExtension: return "invalidExtension";
        case K::keyExchangeFailed: return "keyExchangeFailed";
        case K::internalError: return "internalError";
        case K::decodeError: return "decodeError";
        case K::unsupportedVersion: return "unsupportedVersion";
        case K::noCipherSuiteMatch: return "noCipherSuiteMatch";
        case K::noKeyShareMatch: return "noKeyShareMatch";
        case K::noALPNMatch: return "noALPNMatch";
        case K::signatureVerificationFailed: return "signatureVerificationFailed";
        case K::finishedVerificationFailed: return "finishedVerificationFailed";
        case K::decryptionFailed: return "decryptionFailed";
        case K::certificateRequired: return "certificateRequired";
    }
    // Reached only for a value that matches none of the cases.
    return "unknown";
}

// The base is initialised first and copies the text for what(); only then is message moved into
// message_.
TLSHandshakeError::TLSHandshakeError(Kind kind, std::string message)
    : std::runtime_error(message), kind_(kind), message_(std::move(message)) {}

// Here message_ stays empty while what() holds the case name, so this error does not equal one of
// the same kind built with a text.
TLSHandshakeError::TLSHandshakeError(Kind kind) : std::runtime_error(name(kind)), kind_(kind) {}

// The mapping loses detail: keyExchangeFailed, noCipherSuiteMatch and noKeyShareMatch all become
// handshakeFailure, and the signature, Finished and decryption failures all become decryptError.
// The kind cannot be recovered from the alert.
TLSAlert TLSHandshakeError::toAlert() const noexcept {
    using K = Kind;
    using D = AlertDescription;
    // Starting value for a kind without a case, so that the alert is still well defined.
    D description = D::internalError;
    switch (kind_) {
        case K::unexpectedMessage: description = D::unexpectedMessage; break;
        case K::certificateVerificationFailed: description = D::badCertificate; break;
        case K::missingExtension: description = D::missingExtension; break;
        case K::invalidExtension: description = D::illegalParameter; break;
        case K::keyExchangeFailed: description = D::handshakeFailure; break;
        case K::internalError: description = D::internalError; break;
        case K::decodeError: description = D::decodeError; break;
        case K::unsupportedVersion: description = D::protocolVersion; break;
        case K::noCipherSuiteMatch: description = D::handshakeFailure; break;
        case K::noKeyShareMatch: description = D::handshakeFailure; break;
        case K::noALPNMatch: description = D::noApplicationProtocol; break;
        case K::signatureVerificationFailed: description = D::decryptError; break;
        case K::finishedVerificationFailed: description = D::decryptError; break;
        case K::decryptionFailed: description = D::decryptError; break;
        case K::certificateRequired: description = D::certificateRequired; break;
    }
    return TLSAlert(AlertLevel::fatal, description);
}

}  // namespace corvalis::tls
