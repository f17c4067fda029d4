#pragma once
// What a WebTransport endpoint needs beyond a QUIC connection: the QUIC
// settings of an endpoint it creates itself, the session limit per HTTP/3
// connection, extra Extended CONNECT header fields, the local HTTP/3
// settings, two time limits and the bounds of each session.

#include <chrono>
#include <cstdint>

#include "corvalis/common/clock.h"
#include "corvalis/http3/http3_message.h"
#include "corvalis/http3/http3_settings.h"
#include "corvalis/quic/endpoint/quic_configuration.h"
#include "corvalis/webtransport/session/webtransport_session.h"

namespace corvalis::webtransport {

struct WebTransportConfiguration {
    quic::QUICConfiguration quic;
    std::uint64_t maxSessions = 1;
    http3::HeaderList headers;
    http3::HTTP3Settings http3Settings;
    Duration connectionReadyTimeout = std::chrono::seconds(10);
    /// Kept for callers; no operation reads it.
    Duration connectTimeout = std::chrono::seconds(10);
    /// What each session on the endpoint's connections may hold, and how long a closed one waits
    /// for the peer's end of its CONNECT stream.
    WebTransportSessionLimits sessionLimits;
};

/// The local settings of a client connection: the configured ones with Extended CONNECT and
/// HTTP/3 datagrams on and the WebTransport session limit set.
inline http3::HTTP3Settings webTransportClientSettings(http3::HTTP3Settings settings, std::uint64_t maxSessions) {
    settings.enableConnectProtocol = true;
    settings.enableH3Datagram = true;
    settings.webtransportMaxSessions = maxSessions;
    return settings;
}

}  // namespace corvalis::webtransport
