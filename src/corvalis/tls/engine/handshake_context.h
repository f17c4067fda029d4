#pragma once
// The per-handshake record both state machines keep, and their handshake states.
#include <any>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/tls/early_data_extension.h"
#include "corvalis/tls/engine/tls_key_schedule.h"
#include "corvalis/tls/engine/transcript_hash.h"
#include "corvalis/tls/session_ticket_data.h"
#include "corvalis/tls/tls_code_points.h"
#include "corvalis/tls/tls_handshake_error.h"
#include "corvalis/x509/key_exchange.h"
#include "corvalis/x509/signing_key.h"
#include "corvalis/x509/x509_certificate.h"
#include "corvalis/x509/x509_validator.h"

namespace corvalis::tls {

struct HandshakeContext {
    std::optional<CipherSuite> cipherSuite;
    std::shared_ptr<const x509::KeyExchange> keyExchange;
    std::optional<x509::SharedSecret> sharedSecret;
    TranscriptHash transcriptHash;
    TLSKeySchedule keySchedule{CipherSuite::tls_aes_128_gcm_sha256};
    std::optional<std::string> negotiatedALPN;
    std::optional<Bytes> localTransportParameters;
    std::optional<Bytes> peerTransportParameters;
    std::optional<Bytes> clientRandom;
    std::optional<Bytes> serverRandom;
    std::optional<Bytes> sessionID;
    std::optional<Bytes> clientHandshakeSecret;
    std::optional<Bytes> serverHandshakeSecret;
    std::optional<Bytes> clientApplicationSecret;
    std::optional<Bytes> serverApplicationSecret;
    std::optional<Bytes> exporterMasterSecret;
    std::optional<std::vector<Bytes>> peerCertificates;
    std::optional<x509::X509Certificate> peerCertificate;
    std::optional<x509::VerificationKey> peerVerificationKey;
    std::optional<Bytes> originalClientHello1Hash;
    bool receivedHelloRetryRequest = false;
    bool sentHelloRetryRequest = false;
    std::optional<NamedGroup> helloRetryRequestGroup;
    /// server: the cookie extension body of its HelloRetryRequest, which the second ClientHello echoes
    std::optional<Bytes> helloRetryRequestCookie;
    std::optional<SessionTicketData> sessionTicket;
    bool pskUsed = false;
    std::optional<std::uint16_t> selectedPskIdentity;
    std::optional<Bytes> resumptionMasterSecret;
    std::optional<Bytes> binderKey;
    EarlyDataState earlyDataState;
    std::optional<Bytes> clientEarlyTrafficSecret;
    bool clientCertificateRequested = false;
    Bytes certificateRequestContext;
    bool expectingClientCertificate = false;
    std::optional<std::vector<Bytes>> clientCertificates;
    std::optional<x509::X509Certificate> clientCertificate;
    std::optional<x509::VerificationKey> clientVerificationKey;
    std::any validatedPeerInfo;
    std::optional<x509::ValidatedChain> validatedChain;
};

struct ClientHandshakeStateCases {
    enum Case : std::uint8_t {
        failed,
        start,
        waitServerHello,
        waitServerHelloRetry,
        waitEncryptedExtensions,
        waitCertificateOrCertificateRequest,
        waitCertificate,
        waitCertificateVerify,
        waitFinished,
        connected,
    };
};

struct ServerHandshakeStateCases {
    enum Case : std::uint8_t {
        failed,
        start,
        recvdClientHello,
        sentHelloRetryRequest,
        waitClientCertificate,
        waitClientCertificateVerify,
        waitFinished,
        connected,
    };
};

/// A state of a handshake machine: one of its cases, written `ClientHandshakeState::start` and so
/// on. The terminal `failed` case carries the error that ended the handshake, so it is made with
/// failedWith and never from the bare case. Two states are equal when they are the same case and,
/// for `failed`, their errors are equal; a state compared with a bare case is equal to it when it
/// is in that case.
template <class Cases>
class HandshakeStateOf : public Cases {
public:
    using Case = typename Cases::Case;

    // Implicit, so that a case reads as a state wherever one is expected.
    HandshakeStateOf(Case c) : case_(c) {  // NOLINT(google-explicit-constructor)
        if (c == Cases::failed) throw std::invalid_argument("the failed handshake state is made with its error");
    }
    static HandshakeStateOf failedWith(TLSHandshakeError error) {
        HandshakeStateOf state(Cases::start);
        state.case_ = Cases::failed;
        state.error_.emplace(std::move(error));
        return state;
    }

    [[nodiscard]] Case kind() const noexcept { return case_; }
    /// The error of a `failed` state; nullptr for every other case.
    [[nodiscard]] const TLSHandshakeError* error() const noexcept { return error_ ? &*error_ : nullptr; }

    friend bool operator==(const HandshakeStateOf& a, const HandshakeStateOf& b) noexcept {
        return a.case_ == b.case_ && a.error_ == b.error_;
    }
    /// Whether the state is in this case: `state == ClientHandshakeState::failed` holds for a
    /// failed state whatever its error (the bare case never becomes a state here).
    friend bool operator==(const HandshakeStateOf& a, Case c) noexcept { return a.case_ == c; }

private:
    Case case_;
    std::optional<TLSHandshakeError> error_;
};

using ClientHandshakeState = HandshakeStateOf<ClientHandshakeStateCases>;
using ServerHandshakeState = HandshakeStateOf<ServerHandshakeStateCases>;

std::string_view name(const ClientHandshakeState& state) noexcept;
std::string_view name(const ServerHandshakeState& state) noexcept;
/// The case name; a failed state adds its error's text: "failed: <text>".
std::ostream& operator<<(std::ostream& out, const ClientHandshakeState& state);
std::ostream& operator<<(std::ostream& out, const ServerHandshakeState& state);

/// The scheme a verification or signing key of this kind signs with.
SignatureScheme schemeOf(x509::VerificationKey::Kind kind) noexcept;

}  // namespace corvalis::tls
