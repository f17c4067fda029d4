#pragma once
// The TLS 1.3 server handshake as QUIC carries it. It picks the first suite of its configuration
// that the client offers (AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305 by default) and exchanges
// keys over X25519 or P-256. One connection owns it; it takes no lock of its own (the
// ticket store and the replay window it consults are shared and lock themselves). It reads no
// files: a configuration's certificate and key are loaded when the configuration is made.
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/quic/core/encryption_level.h"
#include "corvalis/tls/engine/engine_clock.h"
#include "corvalis/tls/engine/handshake_context.h"
#include "corvalis/tls/engine/session_ticket_store.h"
#include "corvalis/tls/engine/tls_configuration.h"
#include "corvalis/tls/engine/tls_output.h"

namespace corvalis::tls {

struct ClientHelloResponse {
    std::vector<std::pair<Bytes, quic::EncryptionLevel>> messages;
};

class ServerStateMachine {
public:
    static constexpr std::uint32_t ticketAgeTolerance = 10000;

    ServerStateMachine(const TLSConfiguration& configuration, std::shared_ptr<SessionTicketStore> sessionTicketStore,
                       WallClock clock = systemWallClockNow);

    /// Runs on the client's transport parameters as soon as processClientHello has them, before
    /// the key exchange, the certificate and the signature; what it throws passes through.
    std::function<void(const Bytes&)> peerTransportParametersCheck;

    /// now (the caller's monotonic time) is the request time the anti-replay window judges.
    std::pair<ClientHelloResponse, std::vector<TLSOutput>> processClientHello(ByteSpan body,
                                                                             const Bytes& transportParameters,
                                                                             Instant now);
    std::vector<TLSOutput> processClientCertificate(ByteSpan body);
    std::vector<TLSOutput> processClientCertificateVerify(ByteSpan body);
    std::vector<TLSOutput> processClientFinished(ByteSpan body);
    std::pair<NewSessionTicket, Bytes> generateNewSessionTicket(std::uint32_t maxEarlyDataSize = 0,
                                                                std::uint32_t lifetime = 86400);

    [[nodiscard]] ServerHandshakeState handshakeState() const;
    [[nodiscard]] std::optional<std::string> negotiatedALPN() const;
    [[nodiscard]] std::optional<Bytes> peerTransportParameters() const;
    [[nodiscard]] bool isConnected() const;
    [[nodiscard]] std::optional<Bytes> exporterMasterSecret() const;
    [[nodiscard]] bool pskUsed() const;
    [[nodiscard]] bool earlyDataAccepted() const;
    [[nodiscard]] std::optional<Bytes> resumptionMasterSecret() const;
    [[nodiscard]] std::optional<std::vector<Bytes>> peerCertificates() const;
    [[nodiscard]] std::optional<x509::X509Certificate> peerCertificate() const;
    [[nodiscard]] std::optional<std::vector<Bytes>> clientCertificates() const;
    [[nodiscard]] std::optional<x509::X509Certificate> clientCertificate() const;
    [[nodiscard]] std::any validatedPeerInfo() const;
    [[nodiscard]] std::optional<x509::ValidatedChain> validatedChain() const;
    std::optional<x509::ValidatedChain> takeValidatedChain();
    [[nodiscard]] Bytes transcriptHash() const;
    /// The negotiated suite, once a ClientHello has been answered.
    [[nodiscard]] std::optional<CipherSuite> cipherSuite() const;

private:
    ServerHandshakeState handshakeState_ = ServerHandshakeState::start;
    HandshakeContext context_;
    TLSConfiguration configuration_;
    std::shared_ptr<SessionTicketStore> sessionTicketStore_;
    WallClock clock_;
};

}  // namespace corvalis::tls
