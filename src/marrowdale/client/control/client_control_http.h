#pragma once
// The HTTPS side of the control channel: the WebTransport preflight, the control
// information, the long poll for missed events, and the two WebTransport operations that
// fetch a fresh preflight first.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "marrowdale/client/client_http_client.h"
#include "marrowdale/client/control/client_control_channel.h"
#include "marrowdale/contracts/control_channel_info.h"
#include "marrowdale/contracts/control_event.h"

namespace marrowdale::client {

class ClientControlChannel {
public:
    /// Without `services`, those of this build. The long poll and the control information
    /// go through the services' HTTP client (the preflight's, whose protocol
    /// lastNegotiatedProtocol() reports), or through one of this object's own (3 attempts,
    /// 40 s, 0.7 s) when the services have none.
    explicit ClientControlChannel(ClientControlChannelConfiguration configuration,
                                  std::shared_ptr<ClientControlServices> services = nullptr);

    /// GET "h3/v1/control", no credentials.
    contracts::ControlChannelInfo controlInfo() const;
    /// GET "api/v1/transport/webtransport/preflight", no credentials. A request on `stop`
    /// ends it, also in the pause before another attempt (ClientHTTPError::stopped).
    contracts::WebTransportPreflightPayload webTransportPreflight(std::stop_token stop = {}) const;
    /// GET "api/v1/control/events" with the bearer token and the client id. The token is
    /// only sent to an https server URL or a loopback host.
    contracts::ControlEventBatch fetchMissedEvents(const std::optional<std::string>& afterEventID, std::int64_t limit,
                                                   std::int64_t waitSeconds) const;
    /// A fresh ready preflight, then "ack_event" over WebTransport; both end on `stop`.
    void acknowledge(const contracts::ControlEvent& event, std::stop_token stop = {}) const;
    /// A fresh ready preflight, then "fetch_events" (limit 50) over WebTransport; both end
    /// on `stop`.
    contracts::ControlEventBatch fetchEventsOverWebTransport(const std::optional<std::string>& afterEventID,
                                                             std::stop_token stop = {}) const;
    /// A WebTransport channel on a fresh preflight: refused before any request when the
    /// server URL may not carry the token; a preflight that is not ready fails with its
    /// reason, or "WebTransport preflight is not ready". A request on `stop` ends the
    /// preflight and every request of the channel.
    std::unique_ptr<ClientWebTransportControlChannel> readyChannel(std::stop_token stop = {}) const;
    /// The network protocol of the last completed preflight, or nothing.
    std::optional<std::string> lastNegotiatedProtocol() const;

    [[nodiscard]] const ClientControlChannelConfiguration& configuration() const { return configuration_; }

private:
    [[nodiscard]] const ClientHTTPClient& http() const;

    ClientControlChannelConfiguration configuration_;
    std::shared_ptr<ClientControlServices> services_;
    ClientHTTPClient http_;
};

/// The query of the long poll, in its order: client_id, limit, after_event_id (when given
/// and not empty), wait_seconds (at most 30, when above 0); values percent-encoded.
std::string missedEventsQuery(const std::string& clientID, const std::optional<std::string>& afterEventID,
                              std::int64_t limit, std::int64_t waitSeconds);

}  // namespace marrowdale::client
