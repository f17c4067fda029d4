#pragma once
// WebTransport on a real HTTP/3 connection: the session host over an
// HTTP3Connection and the installation of a session registry on it.

#include <memory>

#include "corvalis/http3/connection/http3_connection.h"
#include "corvalis/webtransport/session/webtransport_session_registry.h"

namespace corvalis::webtransport {

/// The connection's registry, installed on first use (sessions bounded by the connection's local
/// WebTransport session limit).
std::shared_ptr<WebTransportSessionRegistry> installWebTransport(const std::shared_ptr<http3::HTTP3Connection>& connection, asio::any_io_executor executor,
                                                                 WebTransportSessionLimits limits = {});
/// The registry installed on the connection, if any.
std::shared_ptr<WebTransportSessionRegistry> webTransportRegistry(const http3::HTTP3Connection& connection);

}  // namespace corvalis::webtransport
