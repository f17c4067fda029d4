#pragma once
// The TLS 1.3 engine as QUIC drives it: per-level reassembly of handshake messages, level
// checks, dispatch to the client or server state machine, the revocation step, key updates and
// the exporter. One connection owns a handler and calls it from one thread at a time: it takes no
// lock, reads no file and never waits on the network.
#include <map>
#include <memory>

#include "corvalis/quic/core/quic_version.h"
#include "corvalis/tls/engine/client_session_cache.h"
#include "corvalis/tls/engine/client_state_machine.h"
#include "corvalis/tls/engine/server_state_machine.h"
#include "corvalis/tls/engine/tls13_provider.h"
#include "corvalis/tls/engine/tls_configuration.h"

namespace corvalis::tls {

class TLS13Handler final : public TLS13Provider {
public:
    static constexpr std::size_t maxBufferedBytes = 65536;

    explicit TLS13Handler(TLSConfiguration configuration, WallClock clock = systemWallClockNow,
                          const Clock& monotonicClock = SystemClock::instance());

    std::vector<TLSOutput> startHandshake(bool isClient) override;
    /// As the three-argument form, with now read from the handler's monotonic clock.
    std::vector<TLSOutput> processHandshakeData(ByteSpan data, quic::EncryptionLevel level) override;
    /// now stamps the deadline of a revocation check that the data starts.
    std::vector<TLSOutput> processHandshakeData(ByteSpan data, quic::EncryptionLevel level, Instant now) override;
    [[nodiscard]] Bytes getLocalTransportParameters() const override;
    void setLocalTransportParameters(const Bytes& parameters) override;
    [[nodiscard]] std::optional<Bytes> getPeerTransportParameters() const override;
    void setPeerTransportParametersCheck(std::function<void(const Bytes&)> check) override;
    [[nodiscard]] bool isHandshakeComplete() const override;
    [[nodiscard]] bool isClient() const override;
    [[nodiscard]] std::optional<std::string> negotiatedALPN() const override;
    /// The cipher suite of the handshake, once the server has chosen it.
    [[nodiscard]] std::optional<CipherSuite> negotiatedCipherSuite() const;
    std::vector<TLSOutput> requestKeyUpdate() override;
    [[nodiscard]] Bytes exportKeyingMaterial(const std::string& label, const std::optional<Bytes>& context,
                                             std::size_t length) const override;
    void configureResumption(const SessionTicketData& ticket, bool attemptEarlyData) override;
    [[nodiscard]] bool is0RTTAccepted() const override;
    [[nodiscard]] bool is0RTTAttempted() const override;
    /// Whether the handshake so far was authenticated by a pre-shared key from a ticket (no
    /// certificate and no signature on either side), in either role.
    [[nodiscard]] bool isResumed() const;

    /// The driver's answer to the pending RevocationCheckRequest; the handshake goes on with the
    /// messages held back meanwhile. An answer at or after the deadline counts as a time-out.
    std::vector<TLSOutput> provideRevocationStatus(const x509::RevocationStatus& status, Instant now) override;
    /// Past the pending check's deadline, the check times out (RevocationError timeout, folded
    /// by the revocation mode like any failed fetch); before it, or with nothing pending,
    /// nothing happens.
    std::vector<TLSOutput> handleTimeout(Instant now) override;
    /// The deadline of the pending revocation check, if one is pending.
    [[nodiscard]] std::optional<Instant> nextTimeout() const override;
    [[nodiscard]] bool isAwaitingRevocation() const { return pendingRevocation_.has_value(); }

    /// The connection reports the handshake confirmed (RFC 9001 section 4.1.2: HANDSHAKE_DONE
    /// received, on a client). A server's handshake is confirmed when it completes.
    void confirmHandshake() override;
    [[nodiscard]] bool isHandshakeConfirmed() const { return handshakeConfirmed_; }
    /// The QUIC version whose key-update label ("quic ku" or "quicv2 ku") requestKeyUpdate uses;
    /// version 1 until set.
    void setQUICVersion(quic::QUICVersion version) override { quicVersion_ = version; }

    [[nodiscard]] std::uint8_t keyPhase() const;
    [[nodiscard]] std::optional<std::vector<Bytes>> peerCertificates() const;
    [[nodiscard]] std::optional<x509::X509Certificate> peerCertificate() const;
    [[nodiscard]] std::any validatedPeerInfo() const;

    /// Tickets that arrive after the handshake go here too, keyed by the server name, when set.
    void setSessionCache(std::shared_ptr<ClientSessionCache> cache, std::string serverIdentity);
    /// A server built with a ticket store issues and accepts tickets; the default has none.
    void setServerTicketStore(std::shared_ptr<SessionTicketStore> store);
    /// Server role, after completion: one NewSessionTicket message for the application level.
    Bytes issueSessionTicket(std::uint32_t maxEarlyDataSize = 0, std::uint32_t lifetime = 86400);
    /// With a ticket store: a ticket that allows 0-RTT (early-data limit 0xffffffff, RFC 9001
    /// section 4.6.1) when the configuration's maxEarlyDataSize is not 0, else one without it.
    std::optional<Bytes> issueQUICSessionTicket() override;

private:
    std::vector<TLSOutput> dispatchClient(HandshakeType type, ByteSpan body);
    std::vector<TLSOutput> dispatchServer(HandshakeType type, ByteSpan body, Instant now);
    /// Handles every whole message of buffer (from offset on) at level, appending to outputs, until
    /// the buffer runs short or a revocation check must wait for the driver.
    void drain(Bytes& buffer, std::size_t& offset, quic::EncryptionLevel level, std::vector<TLSOutput>& outputs,
               Instant now);
    /// After a Certificate: checks revocation at once where no network is involved, or returns the
    /// request the driver must answer.
    std::optional<RevocationCheckRequest> revocationStep(Instant now);
    /// Acts on a revocation status: revoked and unknown fail the handshake.
    static void acceptRevocationStatus(const x509::RevocationStatus& status);
    /// Resumes after the revocation step: the messages held back meanwhile, level by level.
    std::vector<TLSOutput> resume(Instant now);

    const TLSConfiguration configuration_;
    WallClock clock_;
    const Clock* monotonicClock_;
    bool isClientMode_ = true;
    std::unique_ptr<ClientStateMachine> clientStateMachine_;
    std::unique_ptr<ServerStateMachine> serverStateMachine_;
    std::optional<Bytes> localTransportParams_;
    std::optional<Bytes> peerTransportParams_;
    std::function<void(const Bytes&)> peerTransportParametersCheck_;
    std::optional<std::string> negotiatedALPN_;
    bool handshakeComplete_ = false;
    std::map<quic::EncryptionLevel, Bytes> messageBuffers_;
    std::optional<Bytes> clientApplicationSecret_;
    std::optional<Bytes> serverApplicationSecret_;
    /// The negotiated suite, once the application secrets are known.
    std::optional<CipherSuite> negotiatedSuite_;
    std::optional<Bytes> exporterMasterSecret_;
    std::uint8_t keyPhase_ = 0;
    std::optional<SessionTicketData> resumptionTicket_;
    bool attemptEarlyData_ = false;
    bool is0RTTAttempted_ = false;
    bool is0RTTAccepted_ = false;
    std::shared_ptr<ClientSessionCache> sessionCache_;
    std::string sessionCacheIdentity_;
    std::shared_ptr<SessionTicketStore> serverTicketStore_;
    std::optional<RevocationCheckRequest> pendingRevocation_;
    bool handshakeConfirmed_ = false;
    quic::QUICVersion quicVersion_ = quic::QUICVersion::v1();
};

}  // namespace corvalis::tls
