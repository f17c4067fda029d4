#pragma once
// The one interface through which QUIC drives a TLS 1.3 handshake: CRYPTO bytes of a level in,
// outputs (messages to send, secrets to install, completion) out.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/common/clock.h"
#include "corvalis/quic/core/encryption_level.h"
#include "corvalis/quic/core/quic_version.h"
#include "corvalis/tls/engine/tls_output.h"
#include "corvalis/tls/session_ticket_data.h"

namespace corvalis::tls {

class TLS13Provider {
public:
    virtual ~TLS13Provider() = default;
    virtual std::vector<TLSOutput> startHandshake(bool isClient) = 0;
    virtual std::vector<TLSOutput> processHandshakeData(ByteSpan data, quic::EncryptionLevel level) = 0;
    [[nodiscard]] virtual Bytes getLocalTransportParameters() const = 0;
    virtual void setLocalTransportParameters(const Bytes& parameters) = 0;
    [[nodiscard]] virtual std::optional<Bytes> getPeerTransportParameters() const = 0;
    [[nodiscard]] virtual bool isHandshakeComplete() const = 0;
    [[nodiscard]] virtual bool isClient() const = 0;
    [[nodiscard]] virtual std::optional<std::string> negotiatedALPN() const = 0;
    virtual std::vector<TLSOutput> requestKeyUpdate() = 0;
    [[nodiscard]] virtual Bytes exportKeyingMaterial(const std::string& label, const std::optional<Bytes>& context,
                                                     std::size_t length) const = 0;
    virtual void configureResumption(const SessionTicketData& ticket, bool attemptEarlyData) = 0;
    [[nodiscard]] virtual bool is0RTTAccepted() const = 0;
    [[nodiscard]] virtual bool is0RTTAttempted() const = 0;

    // What a connection needs beyond that: time comes in as `now` (the stack's monotonic clock),
    // the revocation answer the engine asked for comes back from the driver, and key updates wait
    // for the handshake to be confirmed and use the QUIC version's label.

    /// As processHandshakeData(data, level); now stamps the deadline of a revocation check.
    virtual std::vector<TLSOutput> processHandshakeData(ByteSpan data, quic::EncryptionLevel level, Instant now) = 0;
    /// The answer to a RevocationCheckRequest output; returns what the held-back messages produce.
    virtual std::vector<TLSOutput> provideRevocationStatus(const x509::RevocationStatus& status, Instant now) = 0;
    /// Called at or after nextTimeout(): an unanswered revocation check times out.
    virtual std::vector<TLSOutput> handleTimeout(Instant now) = 0;
    [[nodiscard]] virtual std::optional<Instant> nextTimeout() const = 0;
    /// HANDSHAKE_DONE received (client); a server is confirmed when its handshake completes.
    virtual void confirmHandshake() = 0;
    virtual void setQUICVersion(quic::QUICVersion version) = 0;
    /// Server role, after completion: one NewSessionTicket message to send in CRYPTO frames at the
    /// application level, or nothing when this server issues no tickets.
    virtual std::optional<Bytes> issueQUICSessionTicket() { return std::nullopt; }
    /// Server role: a check of the client's transport parameters (the extension body) that runs as
    /// soon as the ClientHello is read, before any key exchange, certificate or signature work; an
    /// exception it throws ends the handshake unchanged.
    virtual void setPeerTransportParametersCheck(std::function<void(const Bytes&)> check) { (void)check; }
};

/// The TLS alert that reports a handshake failure of any kind to the peer; QUIC closes with
/// CRYPTO_ERROR 0x0100 plus its code.
TLSAlert alertFor(const std::exception& error) noexcept;

}  // namespace corvalis::tls
