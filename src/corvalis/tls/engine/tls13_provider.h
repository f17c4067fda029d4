#pragma once
// The one interface through which QUIC drives a TLS 1.3 handshake: CRYPTO bytes of a level in,
// outputs (messages to send, secrets to install, completion) out.
#include <optional>
#include <string>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/quic/core/encryption_level.h"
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
};

/// The TLS alert that reports a handshake failure of any kind to the peer; QUIC closes with
/// CRYPTO_ERROR 0x0100 plus its code.
TLSAlert alertFor(const std::exception& error) noexcept;

}  // namespace corvalis::tls
