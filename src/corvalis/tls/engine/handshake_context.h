#pragma once
// The per-handshake record both state machines keep, and their handshake states.
#include <any>
#include <cstdint>
#include <memory>
#include <optional>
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

enum class ClientHandshakeState {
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

enum class ServerHandshakeState {
    failed,
    start,
    recvdClientHello,
    sentHelloRetryRequest,
    waitClientCertificate,
    waitClientCertificateVerify,
    waitFinished,
    connected,
};

std::string_view name(ClientHandshakeState state) noexcept;
std::string_view name(ServerHandshakeState state) noexcept;

/// The scheme a verification or signing key of this kind signs with.
SignatureScheme schemeOf(x509::VerificationKey::Kind kind) noexcept;

}  // namespace corvalis::tls
