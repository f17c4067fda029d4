/*
 * Turns handshake states into text and key kinds into TLS signature schemes. Both stream operators
 * go through one shared template, which picks the client or server name overload by the state's
 * type and then adds the error text, if there is one. Nothing here keeps state or changes its
 * arguments.
 */
#include "corvalis/tls/engine/handshake_context.h"

#include <ostream>

namespace corvalis::tls {

// The views point at string literals, so they stay valid after the state is gone. With no default
// label, compilers that check enum switches can warn when a new case is left out here.
std::string_view name(const ClientHandshakeState& state) noexcept {
    switch (state.kind()) {
        case ClientHandshakeState::failed: return "failed";
        case ClientHandshakeState::start: return "start";
        case ClientHandshakeState::waitServerHello: return "waitServerHello";
        case ClientHandshakeState::waitServerHelloRetry: return "waitServerHelloRetry";
        case ClientHandshakeState::waitEncryptedExtensions: return "waitEncryptedExtensions";
        case ClientHandshakeState::waitCertificateOrCertificateRequest: return "waitCertificateOrCertificateRequest";
        case ClientHandshakeState::waitCertificate: return "waitCertificate";
        case ClientHandshakeState::waitCertificateVerify: return "waitCertificateVerify";
        case ClientHandshakeState::waitFinished: return "waitFinished";
        case ClientHandshakeState::connected: return "connected";
    }
    // The switch covers each declared case, so this only serves a value outside the enum.
    return "";
}

std::string_view name(const ServerHandshakeState& state) noexcept {
    switch (state.kind()) {
        case ServerHandshakeState::failed: return "failed";
        case ServerHandshakeState::start: return "start";
        case ServerHandshakeState::recvdClientHello: return "recvdClientHello";
        case ServerHandshakeState::sentHelloRetryRequest: return "sentHelloRetryRequest";
        case ServerHandshakeState::waitClientCertificate: return "waitClientCertificate";
        case ServerHandshakeState::waitClientCertificateVerify: return "waitClientCertificateVerify";
        case ServerHandshakeState::waitFinished: return "waitFinished";
        case ServerHandshakeState::connected: return "connected";
    }
    return "";
}

namespace {
template <class State>
std::ostream& print(std::ostream& out, const State& state) {
    out << name(state);
    // Testing the pointer is enough to detect failure, since only failedWith stores an error.
    if (const TLSHandshakeError* error = state.error()) out << ": " << error->what();
    return out;
}
}  // namespace

std::ostream& operator<<(std::ostream& out, const ClientHandshakeState& state) { return print(out, state); }
std::ostream& operator<<(std::ostream& out, const ServerHandshakeState& state) { return print(out, state); }

SignatureScheme schemeOf(x509::VerificationKey::Kind kind) noexcept {
    switch (kind) {
        // TLS 1.3 ties each ECDSA curve to one hash, P-256 to SHA-256 and P-384 to SHA-384, so the
        // key kind alone settles the scheme.
        case x509::VerificationKey::Kind::p256: return SignatureScheme::ecdsa_secp256r1_sha256;
        case x509::VerificationKey::Kind::p384: return SignatureScheme::ecdsa_secp384r1_sha384;
        case x509::VerificationKey::Kind::ed25519: return SignatureScheme::ed25519;
    }
    // A kind without a case above gets the P-256 scheme, with no error raised.
    return SignatureScheme::ecdsa_secp256r1_sha256;
}

}  // namespace corvalis::tls
