#pragma once
// The TLS 1.3 engine as QUIC drives it: per-level reassembly of handshake messages, level
// checks, dispatch to the client or server state machine, key updates and the exporter.
#include <map>
#include <memory>
#include <mutex>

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
                          MonotonicClock monotonicClock = systemMonotonicNow);

    std::vector<TLSOutput> startHandshake(bool isClient) override;
    std::vector<TLSOutput> processHandshakeData(ByteSpan data, quic::EncryptionLevel level) override;
    [[nodiscard]] Bytes getLocalTransportParameters() const override;
    void setLocalTransportParameters(const Bytes& parameters) override;
    [[nodiscard]] std::optional<Bytes> getPeerTransportParameters() const override;
    [[nodiscard]] bool isHandshakeComplete() const override;
    [[nodiscard]] bool isClient() const override;
    [[nodiscard]] std::optional<std::string> negotiatedALPN() const override;
    std::vector<TLSOutput> requestKeyUpdate() override;
    [[nodiscard]] Bytes exportKeyingMaterial(const std::string& label, const std::optional<Bytes>& context,
                                             std::size_t length) const override;
    void configureResumption(const SessionTicketData& ticket, bool attemptEarlyData) override;
    [[nodiscard]] bool is0RTTAccepted() const override;
    [[nodiscard]] bool is0RTTAttempted() const override;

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

private:
    std::vector<TLSOutput> dispatchClient(HandshakeType type, ByteSpan body);
    std::vector<TLSOutput> dispatchServer(HandshakeType type, ByteSpan body);
    void runRevocationCheck();

    mutable std::mutex mutex_;
    const TLSConfiguration configuration_;
    WallClock clock_;
    MonotonicClock monotonicClock_;
    bool isClientMode_ = true;
    std::unique_ptr<ClientStateMachine> clientStateMachine_;
    std::unique_ptr<ServerStateMachine> serverStateMachine_;
    std::optional<Bytes> localTransportParams_;
    std::optional<Bytes> peerTransportParams_;
    std::optional<std::string> negotiatedALPN_;
    bool handshakeComplete_ = false;
    std::map<quic::EncryptionLevel, Bytes> messageBuffers_;
    std::optional<Bytes> clientApplicationSecret_;
    std::optional<Bytes> serverApplicationSecret_;
    TLSKeySchedule keySchedule_{CipherSuite::tls_aes_128_gcm_sha256};
    std::optional<Bytes> exporterMasterSecret_;
    std::uint8_t keyPhase_ = 0;
    std::optional<SessionTicketData> resumptionTicket_;
    bool attemptEarlyData_ = false;
    bool is0RTTAttempted_ = false;
    bool is0RTTAccepted_ = false;
    std::shared_ptr<ClientSessionCache> sessionCache_;
    std::string sessionCacheIdentity_;
    std::shared_ptr<SessionTicketStore> serverTicketStore_;
};

}  // namespace corvalis::tls
