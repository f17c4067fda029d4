#pragma once
// The client core's road to the server's control service: the HTTPS preflight and one
// WebTransport request and answer per control action. The sync engine and the watcher
// use only this interface, so they run against an in-process fake in tests and against
// the WebTransport stack in the programs.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "marrowdale/client/client_http_client.h"
#include "marrowdale/contracts/client_defaults_event_upload.h"
#include "marrowdale/contracts/client_diagnostics_upload.h"
#include "marrowdale/contracts/client_inventory_upload.h"
#include "marrowdale/contracts/client_registration_request.h"
#include "marrowdale/contracts/client_status_report.h"
#include "marrowdale/contracts/client_write_ack.h"
#include "marrowdale/contracts/control_event.h"
#include "marrowdale/contracts/current_release.h"
#include "marrowdale/contracts/web_transport_control_request.h"
#include "marrowdale/contracts/web_transport_control_response.h"
#include "marrowdale/contracts/web_transport_preflight_payload.h"

namespace marrowdale::client {

struct ClientControlChannelConfiguration {
    std::string serverURL;
    std::string clientID;
    std::string clientAPIToken;
};

/// One control channel after a ready preflight. Every operation is one request and one
/// answer; the answer rules (an answer that is not ok, a missing member) live here, the
/// transport in `exchange`.
class ClientWebTransportControlChannel {
public:
    ClientWebTransportControlChannel(contracts::WebTransportPreflightPayload preflight, std::string clientID,
                                     std::string clientAPIToken);
    virtual ~ClientWebTransportControlChannel() = default;
    ClientWebTransportControlChannel(const ClientWebTransportControlChannel&) = delete;
    ClientWebTransportControlChannel& operator=(const ClientWebTransportControlChannel&) = delete;

    contracts::ControlEventBatch fetchEvents(const std::optional<std::string>& afterEventID, std::int64_t limit);
    void acknowledge(const contracts::ControlEvent& event);
    /// The release descriptor, checked with CurrentReleaseValidator.
    contracts::CurrentRelease currentRelease();
    contracts::ClientWriteAck reportStatus(const contracts::ClientStatusReport& report, const std::string& action);
    contracts::ClientWriteAck uploadInventory(const contracts::ClientInventoryUpload& inventory);
    contracts::ClientWriteAck uploadDefaultsEvents(const contracts::ClientDefaultsEventUpload& events);
    /// "register_client" with the registration (`register` is a keyword).
    contracts::ClientWriteAck register_(const contracts::ClientRegistrationRequest& registration);
    /// "diagnostics_upload" with the diagnostics.
    contracts::ClientWriteAck uploadDiagnostics(
        const contracts::ClientDiagnosticsUpload& diagnostics);

    [[nodiscard]] const contracts::WebTransportPreflightPayload& preflight() const { return preflight_; }
    [[nodiscard]] const std::string& clientID() const { return clientID_; }

    /// Every later request of this channel ends, wherever it waits, when a stop is requested
    /// on `stop` (ControlRequestStopped).
    void stopOn(std::stop_token stop) { stop_ = std::move(stop); }

protected:
    /// Sends one request and returns the server's answer (transport and reading errors pass on).
    virtual contracts::WebTransportControlResponse exchange(const contracts::WebTransportControlRequest& request) = 0;
    /// The stop of the channel's requests (stopOn).
    [[nodiscard]] const std::stop_token& stopToken() const { return stop_; }

private:
    contracts::WebTransportControlRequest request(const std::string& action) const;
    contracts::WebTransportControlResponse send(const contracts::WebTransportControlRequest& request);
    /// A write action: sends the request and takes the acknowledgement.
    contracts::ClientWriteAck write(const contracts::WebTransportControlRequest& request);
    /// The write action `action` carrying `record` in the request's `member`.
    template <typename Record>
    contracts::ClientWriteAck writeRecord(const std::string& action,
                                          std::optional<Record> contracts::WebTransportControlRequest::*member,
                                          const Record& record);

    contracts::WebTransportPreflightPayload preflight_;
    std::string clientID_;
    std::string clientAPIToken_;
    std::stop_token stop_;
};

/// The control-channel services that the client core calls.
class ClientControlServices {
public:
    virtual ~ClientControlServices() = default;
    /// GET serverURL + api/v1/transport/webtransport/preflight, without the token. A request
    /// on `stop` ends it, also in the pause before another attempt (ClientHTTPError::stopped).
    virtual contracts::WebTransportPreflightPayload webTransportPreflight(
        const ClientControlChannelConfiguration& configuration, std::stop_token stop) = 0;
    /// A channel to the preflight's session URL for this client.
    virtual std::unique_ptr<ClientWebTransportControlChannel> channel(
        const contracts::WebTransportPreflightPayload& preflight, const std::string& clientID,
        const std::string& clientAPIToken) = 0;
    /// The network protocol of the last completed preflight request ("h2", "http/1.1", ...),
    /// or nothing when none has completed.
    virtual std::optional<std::string> lastNegotiatedProtocol() { return std::nullopt; }
    /// The HTTP client whose protocol lastNegotiatedProtocol() reports, for the other HTTPS
    /// requests of the control channel; nothing when the services have none.
    virtual const ClientHTTPClient* httpClient() const { return nullptr; }
};

/// The services of this build: the preflight over HTTPS through the client's HTTP client
/// (3 attempts, 40 s, 0.7 s); every control request over a WebTransport exchange of its own
/// (exchangeControlRequest, 40 s deadline, ended by the channel's stop), resuming with the session tickets that the
/// earlier exchanges of these services received and dialling first the address where the
/// server answered them.
std::shared_ptr<ClientControlServices> defaultControlServices();

/// The preflight request of the default services, on its own, through `http` (a client
/// with the control channel's policy when none is given). A preflight that came in the
/// clear from a host other than this machine could have been forged on the way, so its
/// server key is dropped: the channel then checks the server against the system roots.
contracts::WebTransportPreflightPayload fetchWebTransportPreflight(const std::string& serverURL,
                                                                   const ClientHTTPClient* http = nullptr,
                                                                   std::stop_token stop = {});

/// True when a server URL may receive the client API token: https, or a loopback host.
bool mayCarryToken(const std::string& serverURL);

}  // namespace marrowdale::client
