#pragma once
// The TLS 1.3 client handshake as QUIC carries it: whole handshake messages in, messages
// and secrets out, no record layer. One connection owns it; it takes no lock.
#include <optional>
#include <utility>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/tls/engine/engine_clock.h"
#include "corvalis/tls/engine/handshake_context.h"
#include "corvalis/tls/engine/tls_configuration.h"
#include "corvalis/tls/engine/tls_output.h"
#include "corvalis/tls/client_hello.h"
#include "corvalis/tls/session_ticket_data.h"

namespace corvalis::tls {

class ClientStateMachine {
public:
    explicit ClientStateMachine(WallClock clock = systemWallClockNow);

    struct StartResult {
        Bytes clientHello;
        std::vector<TLSOutput> outputs;
    };
    struct FinishedResult {
        std::vector<TLSOutput> outputs;
        Bytes clientFinished;
    };

    StartResult startHandshake(const TLSConfiguration& configuration, const Bytes& transportParameters,
                               const std::optional<SessionTicketData>& sessionTicket, bool attemptEarlyData = false);
    std::vector<TLSOutput> processServerHello(ByteSpan body);
    std::vector<TLSOutput> processEncryptedExtensions(ByteSpan body);
    std::vector<TLSOutput> processCertificateRequest(ByteSpan body);
    std::vector<TLSOutput> processCertificate(ByteSpan body);
    std::vector<TLSOutput> processCertificateVerify(ByteSpan body);
    FinishedResult processServerFinished(ByteSpan body);
    SessionTicketData processNewSessionTicket(ByteSpan body);

    [[nodiscard]] ClientHandshakeState handshakeState() const;
    [[nodiscard]] bool isConnected() const;
    [[nodiscard]] std::optional<std::string> negotiatedALPN() const;
    [[nodiscard]] std::optional<Bytes> peerTransportParameters() const;
    [[nodiscard]] std::optional<Bytes> exporterMasterSecret() const;
    [[nodiscard]] bool pskUsed() const;
    [[nodiscard]] bool earlyDataAccepted() const;
    [[nodiscard]] std::optional<Bytes> resumptionMasterSecret() const;
    [[nodiscard]] std::optional<CipherSuite> cipherSuite() const;
    [[nodiscard]] std::optional<std::vector<Bytes>> peerCertificates() const;
    [[nodiscard]] std::optional<x509::X509Certificate> peerCertificate() const;
    [[nodiscard]] std::any validatedPeerInfo() const;
    [[nodiscard]] std::optional<x509::ValidatedChain> validatedChain() const;
    std::optional<x509::ValidatedChain> takeValidatedChain();
    /// The transcript hash so far (for tests and diagnostics).
    [[nodiscard]] Bytes transcriptHash() const;

private:
    /// The obfuscated age of the ticket now, or nothing when it is not usable now.
    [[nodiscard]] std::optional<std::uint32_t> ticketAge(const SessionTicketData& ticket) const;
    /// The ClientHello with pre_shared_key last, its binder computed over the truncated message
    /// (after the transcript before, when given).
    [[nodiscard]] Bytes encodeWithBinder(const Random& random, const Bytes& sessionID, std::vector<CipherSuite> suites,
                                         std::vector<TLSExtension> extensions, const SessionTicketData& ticket,
                                         std::uint32_t obfuscatedAge, const TranscriptHash* before) const;
    Bytes buildClientHello2(const std::optional<Bytes>& cookie);

    ClientHandshakeState handshakeState_ = ClientHandshakeState::start;
    HandshakeContext context_;
    TLSConfiguration configuration_;
    WallClock clock_;
    std::size_t offeredPskCount_ = 0;
    /// The cipher_suites of the first ClientHello; the second one repeats them (RFC 8446 section 4.1.2).
    std::vector<CipherSuite> offeredSuites_;
    /// The first ClientHello as sent: the transcript is hashed with the suite's hash once the
    /// server has chosen it.
    Bytes clientHello1_;
};

}  // namespace corvalis::tls
