/*
 * Turns control actions into single requests to the server and checks the answers before callers
 * see them. A public operation starts from a request holding the client's identity, adds its own
 * fields and passes it through the answer checks to the virtual exchange, which carries it as JSON
 * over WebTransport. The default services fetch the preflight over HTTPS first, because a channel
 * is built from it. They also own the session cache and the dial memory, which their channels
 * share, so what one exchange learned helps the next even on a new channel.
 */
#include "marrowdale/client/control/client_control_channel.h"

#include "marrowdale/client/client_http_client.h"
#include "marrowdale/client/control/client_webtransport_exchange.h"
#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/json_codec.h"
#include "marrowdale/platform/date_time.h"

namespace marrowdale::client {

using contracts::ContractValidationError;

ClientWebTransportControlChannel::ClientWebTransportControlChannel(contracts::WebTransportPreflightPayload preflight,
                                                                   std::string clientID, std::string clientAPIToken)
    : preflight_(std::move(preflight)), clientID_(std::move(clientID)), clientAPIToken_(std::move(clientAPIToken)) {}

// The common start of the operations below: action, client id and token are set here, and the
// caller fills in the fields that belong to its action.
contracts::WebTransportControlRequest ClientWebTransportControlChannel::request(const std::string& action) const {
    contracts::WebTransportControlRequest request;
    request.action = action;
    request.clientID = clientID_;
    request.clientAPIToken = clientAPIToken_;
    return request;
}

contracts::WebTransportControlResponse ClientWebTransportControlChannel::send(
    const contracts::WebTransportControlRequest& request) {
    contracts::WebTransportControlResponse response = exchange(request);
    // The ok flag is tested before any member is looked at, so code after send deals with accepted
    // answers and has to check just for its own member. The server's error text, when present,
    // becomes the exception's message.
    if (!response.ok) {
        throw ContractValidationError(response.error.value_or("WebTransport control request failed"));
    }
    return response;
}

contracts::ClientWriteAck ClientWebTransportControlChannel::write(
    const contracts::WebTransportControlRequest& request) {
    contracts::WebTransportControlResponse response = send(request);
    // An accepted answer can still lack the acknowledgement, and a write without one counts as
    // failed. The action name in the fallback text tells which write it was.
    if (!response.ack) {
        throw ContractValidationError(
            response.error.value_or("WebTransport " + request.action + " returned no acknowledgement"));
    }
    return *response.ack;
}

contracts::ControlEventBatch ClientWebTransportControlChannel::fetchEvents(
    const std::optional<std::string>& afterEventID, std::int64_t limit) {
    // The event id and the limit go out as given: an absent id stays absent, and no range is
    // applied to the limit here.
    auto r = request("fetch_events");
    r.afterEventID = afterEventID;
    r.limit = limit;
    contracts::WebTransportControlResponse response = send(r);
    if (!response.batch) {
        throw ContractValidationError(response.error.value_or("WebTransport fetch_events returned no batch"));
    }
    return *response.batch;
}

void ClientWebTransportControlChannel::acknowledge(const contracts::ControlEvent& event) {
    // This goes through send rather than write, so an ok answer is enough and no acknowledgement
    // member is required. The receipt time is this machine's clock when the request is built, not
    // when the event was fetched.
    auto r = request("ack_event");
    r.eventID = event.eventID;
    r.receivedAt = platform::formatInternetDateTime(std::chrono::system_clock::now());
    (void)send(r);
}

contracts::CurrentRelease ClientWebTransportControlChannel::currentRelease() {
    contracts::WebTransportControlResponse response = send(request("current_release"));
    if (!response.currentRelease) {
        throw ContractValidationError(response.error.value_or("WebTransport current_release returned no release"));
    }
    // Validation comes before the return, so an exception from it reaches the caller in place of
    // the release.
    contracts::CurrentReleaseValidator::validate(*response.currentRelease);
    return *response.currentRelease;
}

// One body for the five record uploads. The member pointer selects the optional request field to
// fill, and Record is deduced from both the pointer and the record, so a mismatched pair does not
// compile.
template <typename Record>
contracts::ClientWriteAck ClientWebTransportControlChannel::writeRecord(
    const std::string& action, std::optional<Record> contracts::WebTransportControlRequest::*member,
    const Record& record) {
    auto r = request(action);
    r.*member = record;
    return write(r);
}

// The caller picks the action name here, while the other record uploads have theirs fixed.
contracts::ClientWriteAck ClientWebTransportControlChannel::reportStatus(const contracts::ClientStatusReport& report,
                                                                         const std::string& action) {
    return writeRecord(action, &contracts::WebTransportControlRequest::statusReport, report);
}

contracts::ClientWriteAck ClientWebTransportControlChannel::uploadInventory(
    const contracts::ClientInventoryUpload& inventory) {
    return writeRecord("inventory_upload", &contracts::WebTransportControlRequest::inventory, inventory);
}

contracts::ClientWriteAck ClientWebTransportControlChannel::uploadDefaultsEvents(
    const contracts::ClientDefaultsEventUpload& events) {
    return writeRecord("defaults_events_upload", &contracts::WebTransportControlRequest::defaultsEvents, events);
}

contracts::ClientWriteAck ClientWebTransportControlChannel::register_(
    const contracts::ClientRegistrationRequest& registration) {
    return writeRecord("register_client", &contracts::WebTransportControlRequest::registration, registration);
}

contracts::ClientWriteAck ClientWebTransportControlChannel::uploadDiagnostics(
    const contracts::ClientDiagnosticsUpload& diagnostics) {
    return writeRecord("diagnostics_upload", &contracts::WebTransportControlRequest::diagnostics, diagnostics);
}

// A URL that cannot be parsed gives false. Plain http passes for a loopback host and fails for any
// other host.
bool mayCarryToken(const std::string& serverURL) {
    const std::optional<URLParts> url = parseURL(serverURL);
    return url && (url->scheme == "https" || isLoopbackHost(url->host));
}

contracts::WebTransportPreflightPayload fetchWebTransportPreflight(const std::string& serverURL,
                                                                   const ClientHTTPClient* http, std::stop_token stop) {
    // Declared outside the if so that the fallback client outlives the block: http points into it
    // until the request is done.
    std::optional<ClientHTTPClient> own;
    if (http == nullptr) {
        own.emplace(ClientHTTPRetryPolicy(3, 40.0, 700'000'000ULL));
        http = &*own;
    }
    const std::string body = http->data(appendURLPath(serverURL, "api/v1/transport/webtransport/preflight"), {},
                                        ClientHTTPClient::defaultBodyLimit, std::move(stop));
    contracts::WebTransportPreflightPayload preflight =
        contracts::WebTransportPreflightPayload::fromJson(contracts::json_codec::parseDocument(body), "");
    // The same test that guards the token decides whether the key is kept. Just the key is
    // dropped; the other fields, the readiness flag among them, are returned as received.
    if (!mayCarryToken(serverURL)) {
        preflight.serverPublicKeyX963Base64.reset();
    }
    return preflight;
}

namespace {

// Adds the real transport to the answer rules of the base class. It shares ownership of the cache
// and the dial memory, so a channel stays usable after the services that made it are gone.
class WebTransportChannel final : public ClientWebTransportControlChannel {
public:
    WebTransportChannel(contracts::WebTransportPreflightPayload preflight, std::string clientID,
                        std::string clientAPIToken, std::shared_ptr<corvalis::tls::ClientSessionCache> sessions,
                        std::shared_ptr<ControlDialMemory> dialMemory)
        : ClientWebTransportControlChannel(std::move(preflight), std::move(clientID), std::move(clientAPIToken)),
          sessions_(std::move(sessions)),
          dialMemory_(std::move(dialMemory)) {}

protected:
    contracts::WebTransportControlResponse exchange(const contracts::WebTransportControlRequest& request) override {
        // The stop token is read at the time of the call, so a stopOn made after construction
        // applies to the next request. Errors from the exchange or from parsing the answer pass
        // through to the caller.
        const std::string answer =
            exchangeControlRequest(preflight(), request.clientID, request.clientAPIToken, request.action,
                                   contracts::json_codec::writeDocument(request.toJson()), kControlExchangeDeadline,
                                   sessions_, resolveDialAddresses, kControlHandshakeLimit, dialMemory_, stopToken());
        return contracts::WebTransportControlResponse::fromJson(contracts::json_codec::parseDocument(answer), "");
    }

private:
    std::shared_ptr<corvalis::tls::ClientSessionCache> sessions_;
    std::shared_ptr<ControlDialMemory> dialMemory_;
};

// Keeps what should outlast a single channel: one HTTP client, one session cache and one dial
// memory. The preflight runs on the same client that lastNegotiatedProtocol asks, which is why the
// reported protocol can be the preflight's.
class DefaultServices final : public ClientControlServices {
public:
    contracts::WebTransportPreflightPayload webTransportPreflight(const ClientControlChannelConfiguration& configuration,
                                                                  std::stop_token stop) override {
        // Just the server URL is taken from the configuration; the client id and the token are not
        // passed on.
        return fetchWebTransportPreflight(configuration.serverURL, &http_, std::move(stop));
    }
    std::optional<std::string> lastNegotiatedProtocol() override { return http_.lastNegotiatedProtocol(); }
    // The pointer refers to a member, so it is valid only as long as these services live.
    const ClientHTTPClient* httpClient() const override { return &http_; }
    std::unique_ptr<ClientWebTransportControlChannel> channel(const contracts::WebTransportPreflightPayload& preflight,
                                                              const std::string& clientID,
                                                              const std::string& clientAPIToken) override {
        // The shared pointers are copied, so all channels made here work on the same cache and
        // memory.
        return std::make_unique<WebTransportChannel>(preflight, clientID, clientAPIToken, sessions_, dialMemory_);
    }

private:
    ClientHTTPClient http_{ClientHTTPRetryPolicy(3, 40.0, 700'000'000ULL)};
    // The session tickets of every channel these services make: a later request to the same
    // server (and pinned key) resumes instead of repeating the certificate and signature work.
    std::shared_ptr<corvalis::tls::ClientSessionCache> sessions_ = makeControlSessionCache();
    // Where each server answered last: the next request of these services (the watcher's next
    // fetch, its sync's reports) dials that address first.
    std::shared_ptr<ControlDialMemory> dialMemory_ = std::make_shared<ControlDialMemory>();
};

}  // namespace

// Two calls give two independent sets of services with nothing remembered between them. Keep and
// pass on one result where later requests should resume sessions.
std::shared_ptr<ClientControlServices> defaultControlServices() { return std::make_shared<DefaultServices>(); }

}  // namespace marrowdale::client
