/*
 * Runs the HTTPS requests of the control channel and opens WebTransport channels on a fresh
 * preflight. Missed events are fetched by a GET that carries the bearer token, while acknowledging
 * and fetching over WebTransport both go through readyChannel. Both routes test whether the server
 * URL may carry the token before they send anything. The services supply the preflight, the
 * channels and, if they have one, the HTTP client.
 */
#include "marrowdale/client/control/client_control_http.h"

#include <algorithm>

#include "marrowdale/client/client_sync_configuration.h"
#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/json_codec.h"

namespace marrowdale::client {

namespace {

// Encodes byte by byte, so a character outside ASCII gives several escapes: "é" in UTF-8 becomes
// "%C3%A9". The bytes are read as unsigned char because a negative value would index kHex out of
// bounds.
std::string percentEncoded(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

// Cuts at whichever of "?" and "#" comes first, so that the caller can append a query of its own.
std::string withoutQuery(std::string url) {
    const size_t cut = url.find_first_of("?#");
    if (cut != std::string::npos) {
        url.erase(cut);
    }
    return url;
}

}  // namespace

std::string missedEventsQuery(const std::string& clientID, const std::optional<std::string>& afterEventID,
                              std::int64_t limit, std::int64_t waitSeconds) {
    std::string query = "client_id=" + percentEncoded(clientID) + "&limit=" + std::to_string(limit);
    // An empty event id is treated like a missing one.
    if (afterEventID && !afterEventID->empty()) {
        query += "&after_event_id=" + percentEncoded(*afterEventID);
    }
    // A wait of 45 is sent as wait_seconds=30; zero or a negative wait leaves the parameter out.
    if (waitSeconds > 0) {
        query += "&wait_seconds=" + std::to_string(std::min<std::int64_t>(waitSeconds, 30));
    }
    return query;
}

ClientControlChannel::ClientControlChannel(ClientControlChannelConfiguration configuration,
                                           std::shared_ptr<ClientControlServices> services)
    : configuration_(std::move(configuration)),
      services_(services ? std::move(services) : defaultControlServices()),
      http_(ClientHTTPRetryPolicy(3, 40.0, 700'000'000ULL)) {}

// The services are asked on each call, and this object's own client is the fallback. The reference
// must not outlive this object.
const ClientHTTPClient& ClientControlChannel::http() const {
    const ClientHTTPClient* shared = services_->httpClient();
    return shared != nullptr ? *shared : http_;
}

contracts::ControlChannelInfo ClientControlChannel::controlInfo() const {
    const std::string body =
        http().data(appendURLPath(configuration_.serverURL, "h3/v1/control"), {});
    return contracts::ControlChannelInfo::fromJson(contracts::json_codec::parseDocument(body), "");
}

contracts::WebTransportPreflightPayload ClientControlChannel::webTransportPreflight(std::stop_token stop) const {
    return services_->webTransportPreflight(configuration_, std::move(stop));
}

contracts::ControlEventBatch ClientControlChannel::fetchMissedEvents(const std::optional<std::string>& afterEventID,
                                                                     std::int64_t limit,
                                                                     std::int64_t waitSeconds) const {
    // Tested before the request is built, because the Authorization header below holds the token.
    if (!mayCarryToken(configuration_.serverURL)) {
        throw ClientSyncError::insecureServerURL(configuration_.serverURL);
    }
    HTTPRequest request;
    // A query or fragment already in the server URL is removed first, so the "?" added here starts
    // the one query.
    request.url = withoutQuery(appendURLPath(configuration_.serverURL, "api/v1/control/events")) + "?" +
                  missedEventsQuery(configuration_.clientID, afterEventID, limit, waitSeconds);
    request.headers = {{"Authorization", "Bearer " + configuration_.clientAPIToken},
                       {"X-Marrowdale-Client-ID", configuration_.clientID}};
    const std::string body = http().send(request);
    return contracts::ControlEventBatch::fromJson(contracts::json_codec::parseDocument(body), "");
}

std::unique_ptr<ClientWebTransportControlChannel> ClientControlChannel::readyChannel(std::stop_token stop) const {
    if (!mayCarryToken(configuration_.serverURL)) {
        throw ClientSyncError::insecureServerURL(configuration_.serverURL);
    }
    // The preflight gets a copy of the stop token, which leaves the original to be moved into the
    // channel below; both follow the same stop request.
    const contracts::WebTransportPreflightPayload preflight = webTransportPreflight(stop);
    if (!preflight.ready) {
        throw contracts::ContractValidationError(
            preflight.unsupportedReason.value_or("WebTransport preflight is not ready"));
    }
    std::unique_ptr<ClientWebTransportControlChannel> channel =
        services_->channel(preflight, configuration_.clientID, configuration_.clientAPIToken);
    // Set before the channel is handed out, so its first request can already be stopped.
    channel->stopOn(std::move(stop));
    return channel;
}

void ClientControlChannel::acknowledge(const contracts::ControlEvent& event, std::stop_token stop) const {
    // The temporary channel lives until the end of this statement, long enough for the request to
    // finish. Each acknowledgement therefore costs a preflight as well.
    readyChannel(std::move(stop))->acknowledge(event);
}

contracts::ControlEventBatch ClientControlChannel::fetchEventsOverWebTransport(
    const std::optional<std::string>& afterEventID, std::stop_token stop) const {
    // The batch is returned by value and does not depend on the channel, which is destroyed here.
    return readyChannel(std::move(stop))->fetchEvents(afterEventID, 50);
}

std::optional<std::string> ClientControlChannel::lastNegotiatedProtocol() const {
    return services_->lastNegotiatedProtocol();
}

}  // namespace marrowdale::client
