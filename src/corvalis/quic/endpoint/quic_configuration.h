#pragma once
// The one settings record of a QUIC endpoint and of every connection it
// makes, and the transport parameters a connection announces from it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvalis/quic/core/connection_id.h"
#include "corvalis/quic/core/quic_version.h"
#include "corvalis/quic/core/transport_parameters.h"
#include "corvalis/quic/recovery/congestion_controller.h"
#include "corvalis/tls/engine/tls13_provider.h"

namespace corvalis::quic {

struct SocketConfiguration {
    std::optional<int> receiveBufferSize = 65536;
    std::optional<int> sendBufferSize = 65536;
    int maxDatagramSize = 65507;
    bool enableECN = true;
    bool enableDF = true;
};

using TLSProviderFactory = std::function<std::shared_ptr<tls::TLS13Provider>()>;

struct QUICSecurityMode {
    enum class Kind : std::uint8_t { production, development };
    Kind kind = Kind::production;
    TLSProviderFactory tlsProviderFactory;
};

class QUICSecurityError : public std::runtime_error {
public:
    enum class Kind : std::uint8_t { certificateValidationFailed, inappropriateSecurityMode, tlsProviderNotConfigured };
    static QUICSecurityError tlsProviderNotConfigured() { return {Kind::tlsProviderNotConfigured, "tlsProviderNotConfigured"}; }
    [[nodiscard]] Kind kind() const noexcept { return kind_; }

private:
    QUICSecurityError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
    Kind kind_;
};

struct QUICConfiguration {
    class ValidationError : public std::runtime_error {
    public:
        enum class Kind : std::uint8_t { payloadSizeBelowMinimum, socketDatagramSizeTooSmall, connectionIDLengthOutOfRange };
        ValidationError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
        [[nodiscard]] Kind kind() const noexcept { return kind_; }

    private:
        Kind kind_;
    };

    std::chrono::nanoseconds maxIdleTimeout = std::chrono::seconds(30);
    int maxUDPPayloadSize = 1200;
    std::uint64_t initialMaxData = 10'000'000;
    std::uint64_t initialMaxStreamDataBidiLocal = 1'000'000;
    std::uint64_t initialMaxStreamDataBidiRemote = 1'000'000;
    std::uint64_t initialMaxStreamDataUni = 1'000'000;
    std::uint64_t initialMaxStreamsBidi = 100;
    std::uint64_t initialMaxStreamsUni = 100;
    bool enableDatagrams = false;
    std::uint64_t maxDatagramFrameSize = 65535;
    std::chrono::nanoseconds maxAckDelay = std::chrono::milliseconds(25);
    std::uint64_t ackDelayExponent = 3;
    int connectionIDLength = 8;
    QUICVersion version = QUICVersion::v1();
    std::vector<std::string> alpn;
    std::function<std::shared_ptr<tls::TLS13Provider>(bool isClient)> tlsProviderFactory;
    std::optional<QUICSecurityMode> securityMode;
    std::shared_ptr<const CongestionControllerFactory> congestionControllerFactory;
    SocketConfiguration socketConfiguration;
    /// The key from which the endpoint derives the stateless reset token of each connection ID it
    /// issues (HMAC-SHA256, RFC 9000 section 10.3.2). An endpoint that keeps the key across a
    /// restart can reset the connections it lost; without one it draws a random key.
    std::optional<Bytes> statelessResetKey;
    /// Server: once this many connections are in their handshake, an Initial that carries no
    /// Retry token of this endpoint is answered with a Retry (RFC 9000 section 8.1.2) and leaves
    /// no state; 0 answers every such Initial so. A spoofed flood thus makes no connections.
    std::size_t retryThreshold = 64;
    /// Server: the most connections in their handshake at once; an Initial that would start one
    /// more is dropped without state, token or not.
    std::size_t maxHalfOpenConnections = 1024;
    /// Server: while no more than this many connections are in their handshake, a new one is
    /// handed to incomingConnections() as soon as it may write streams (its first flight is out),
    /// not when its handshake completes, so that the protocol above can put its opening data
    /// (HTTP/3's control stream and SETTINGS) right behind that flight. Such a connection still
    /// counts as half-open and may never complete: its owner waits for the handshake
    /// (waitForHandshake()). Beyond the limit, and with 0, connections are handed over complete.
    std::size_t earlyHandOverLimit = 0;
    /// Server: how long a Retry token is accepted after it was minted.
    std::chrono::nanoseconds retryTokenLifetime = std::chrono::seconds(10);

    QUICConfiguration();
    static QUICConfiguration production(TLSProviderFactory factory);
    static QUICConfiguration development(TLSProviderFactory factory);

    /// Throws ValidationError for the first failed check.
    void validate() const;
    /// The largest UDP payload the endpoint's socket takes whole (each datagram is read into a
    /// buffer of the socket's receive size), at most the protocol's 65527: what a connection
    /// announces as max_udp_payload_size (RFC 9000 section 18.2). `maxUDPPayloadSize` stays the
    /// size a connection sends before path-MTU discovery raises it; it is also the least announced.
    [[nodiscard]] int receivableUDPPayloadSize() const;
};

/// The transport parameters a connection announces, from the configuration and its own
/// source connection ID (and, for a server, the client's original destination connection ID).
TransportParameters transportParametersFrom(const QUICConfiguration& configuration, const ConnectionID& sourceConnectionID,
                                            const std::optional<ConnectionID>& originalDestinationConnectionID = std::nullopt);

}  // namespace corvalis::quic
