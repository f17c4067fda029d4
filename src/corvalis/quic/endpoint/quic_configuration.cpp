/*
 * Builds endpoint configurations, checks their sizes and turns them into the transport parameters
 * a connection announces. The two named factories start from the default constructor, which
 * selects New Reno, and add only a security mode. None of these functions calls validate(), so the
 * caller has to run it.
 */
#include "corvalis/quic/endpoint/quic_configuration.h"

#include <algorithm>

#include "corvalis/quic/recovery/new_reno_congestion_controller.h"

namespace corvalis::quic {

QUICConfiguration::QUICConfiguration() : congestionControllerFactory(std::make_shared<NewRenoFactory>()) {}

// The endpoint prefers this factory to tlsProviderFactory and calls it without telling it which
// side it serves.
QUICConfiguration QUICConfiguration::production(TLSProviderFactory factory) {
    QUICConfiguration c;
    c.securityMode = QUICSecurityMode{QUICSecurityMode::Kind::production, std::move(factory)};
    return c;
}

QUICConfiguration QUICConfiguration::development(TLSProviderFactory factory) {
    QUICConfiguration c;
    c.securityMode = QUICSecurityMode{QUICSecurityMode::Kind::development, std::move(factory)};
    return c;
}

void QUICConfiguration::validate() const {
    if (maxUDPPayloadSize < 1200) {
        throw ValidationError(ValidationError::Kind::payloadSizeBelowMinimum,
                              "maxUDPPayloadSize (" + std::to_string(maxUDPPayloadSize) + ") < RFC 9000 minimum (1200)");
    }
    // Equal sizes pass; the defaults, 65507 against 1200, leave ample room.
    if (socketConfiguration.maxDatagramSize < maxUDPPayloadSize) {
        throw ValidationError(ValidationError::Kind::socketDatagramSizeTooSmall,
                              "socketConfiguration.maxDatagramSize (" + std::to_string(socketConfiguration.maxDatagramSize) +
                                  ") < maxUDPPayloadSize (" + std::to_string(maxUDPPayloadSize) + ")");
    }
    // The length is signed, so negatives need their own check; 0 is accepted.
    if (connectionIDLength < 0 || connectionIDLength > 20) {
        throw ValidationError(ValidationError::Kind::connectionIDLengthOutOfRange,
                              "connectionIDLength (" + std::to_string(connectionIDLength) + ") outside valid range 0...20");
    }
}

int QUICConfiguration::receivableUDPPayloadSize() const {
    constexpr int protocolMaximum = 65527;
    // An unset buffer size counts as 65536, which the protocol maximum cuts to 65527. A 4096-byte
    // buffer gives 4096, while a 1000-byte one is raised to maxUDPPayloadSize, 1200 by default.
    const int perDatagram = socketConfiguration.receiveBufferSize.value_or(65536);
    return std::max(maxUDPPayloadSize, std::min(protocolMaximum, perDatagram));
}

TransportParameters transportParametersFrom(const QUICConfiguration& c, const ConnectionID& sourceConnectionID,
                                            const std::optional<ConnectionID>& originalDestinationConnectionID) {
    TransportParameters p;
    // Fractions of a second are dropped before the conversion to milliseconds: 30.9 s is announced
    // as 30000.
    p.maxIdleTimeout =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(c.maxIdleTimeout).count()) * 1000;
    // Announces what this side can receive, not the size it starts sending with.
    p.maxUDPPayloadSize = static_cast<std::uint64_t>(c.receivableUDPPayloadSize());
    p.initialMaxData = c.initialMaxData;
    p.initialMaxStreamDataBidiLocal = c.initialMaxStreamDataBidiLocal;
    p.initialMaxStreamDataBidiRemote = c.initialMaxStreamDataBidiRemote;
    p.initialMaxStreamDataUni = c.initialMaxStreamDataUni;
    p.initialMaxStreamsBidi = c.initialMaxStreamsBidi;
    p.initialMaxStreamsUni = c.initialMaxStreamsUni;
    p.ackDelayExponent = c.ackDelayExponent;
    p.maxAckDelay = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(c.maxAckDelay).count());
    p.initialSourceConnectionID = sourceConnectionID;
    if (c.enableDatagrams) p.maxDatagramFrameSize = c.maxDatagramFrameSize;
    // Set only when the caller passes an ID, which a server does; a client leaves it absent.
    if (originalDestinationConnectionID) p.originalDestinationConnectionID = originalDestinationConnectionID;
    return p;
}

}  // namespace corvalis::quic
