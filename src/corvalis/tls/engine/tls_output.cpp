/*
 * Holds the conversions and errors the TLS engine hands to the QUIC layer. A TLSError is made
 * through its named factories, which fix the kind, and toAlert later turns that kind into the
 * alert for the peer. The other functions map a suite, hash bytes in one go and run a revocation
 * check.
 */
#include "corvalis/tls/engine/tls_output.h"

#include "corvalis/tls/engine/transcript_hash.h"
#include "corvalis/x509/revocation_checker.h"

namespace corvalis::tls {

quic::QUICCipherSuite toQUICCipherSuite(CipherSuite suite) noexcept {
    switch (suite) {
        case CipherSuite::tls_aes_128_gcm_sha256: return quic::QUICCipherSuite::aes128GcmSha256;
        case CipherSuite::tls_aes_256_gcm_sha384: return quic::QUICCipherSuite::aes256GcmSha384;
        case CipherSuite::tls_chacha20_poly1305_sha256: return quic::QUICCipherSuite::chacha20Poly1305Sha256;
    }
    // Reached only by a value without a case above; the function is noexcept, so it falls back
    // instead of throwing.
    return quic::QUICCipherSuite::aes128GcmSha256;
}

Bytes transcriptHashOf(CipherSuite suite, ByteSpan bytes) {
    TranscriptHash hash(suite);
    // Only the digest is wanted, so the bytes go in uncounted and may hold several messages in a
    // row.
    hash.updateRaw(bytes);
    return hash.currentHash();
}

// Builds a new checker for each call. Only timeout limits it; deadline plays no part here and is
// left to the driver.
x509::RevocationStatus RevocationCheckRequest::run() const {
    return x509::RevocationChecker(mode, timeout, httpClient).checkRevocation(certificate, issuer);
}

// The base class is initialised before the members, so it copies message while the text is still
// there; only then is it moved into message_.
TLSError::TLSError(Kind kind, std::string message, std::uint8_t alert)
    : std::runtime_error(message), kind_(kind), message_(std::move(message)), alert_(alert) {}

// The only factory that sets an alert code. The others leave it at 0, which is also the TLS code
// of close_notify, so use toAlert rather than alertCode to learn what to send for them.
TLSError TLSError::handshakeFailed(std::uint8_t alert, std::string description) {
    return TLSError(Kind::handshakeFailed, std::move(description), alert);
}
TLSError TLSError::certificateVerificationFailed(std::string message) {
    return TLSError(Kind::certificateVerificationFailed, std::move(message));
}
TLSError TLSError::invalidTransportParameters(std::string message) {
    return TLSError(Kind::invalidTransportParameters, std::move(message));
}
TLSError TLSError::unexpectedMessage(std::string message) {
    return TLSError(Kind::unexpectedMessage, std::move(message));
}
TLSError TLSError::internalError(std::string message) { return TLSError(Kind::internalError, std::move(message)); }
TLSError TLSError::noCipherSuiteMatch() { return TLSError(Kind::noCipherSuiteMatch, "noCipherSuiteMatch"); }
TLSError TLSError::noALPNMatch() { return TLSError(Kind::noALPNMatch, "noALPNMatch"); }

TLSAlert TLSError::toAlert() const noexcept {
    switch (kind_) {
        case Kind::handshakeFailed: {
            auto description = alertDescriptionFromCode(alert_);
            // A code that maps to no known description can't be passed on, so the peer gets a
            // general fatal alert.
            if (!description) return TLSAlert(AlertLevel::fatal, AlertDescription::handshakeFailure);
            // These two descriptions announce an ending rather than a failure, so they alone go
            // out at warning level.
            const bool warning =
                *description == AlertDescription::closeNotify || *description == AlertDescription::userCanceled;
            return TLSAlert(warning ? AlertLevel::warning : AlertLevel::fatal, *description);
        }
        case Kind::certificateVerificationFailed:
            return TLSAlert(AlertLevel::fatal, AlertDescription::badCertificate);
        case Kind::invalidTransportParameters:
            return TLSAlert(AlertLevel::fatal, AlertDescription::illegalParameter);
        case Kind::unexpectedMessage:
            return TLSAlert(AlertLevel::fatal, AlertDescription::unexpectedMessage);
        case Kind::internalError:
            return TLSAlert(AlertLevel::fatal, AlertDescription::internalError);
        case Kind::noCipherSuiteMatch:
            return TLSAlert(AlertLevel::fatal, AlertDescription::handshakeFailure);
        case Kind::noALPNMatch:
            return TLSAlert(AlertLevel::fatal, AlertDescription::noApplicationProtocol);
    }
    return TLSAlert(AlertLevel::fatal, AlertDescription::internalError);
}

}  // namespace corvalis::tls
