/*
 * Answers a client's control traffic inside the test process. The preflight returns a stored
 * payload or throws a stored error; a control request goes through a channel that turns it into
 * JSON text and back, records it, calls the test's handler and passes the answer through JSON in
 * the same way. The service and its channels share one mutex, which guards the records and the
 * choice of handler. A test sets the answers first, runs the client code, then reads what was
 * recorded.
 */
#pragma once
// An in-process control service: the preflight and every control request are answered
// by functions of the test; requests and answers pass through their JSON forms.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "marrowdale/client/control/client_control_channel.h"
#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/json_codec.h"

namespace marrowdale::client::testing {

class FakeControlServices : public ClientControlServices {
public:
    using Handler = std::function<contracts::WebTransportControlResponse(const contracts::WebTransportControlRequest&)>;

    FakeControlServices() {
        preflight.apiVersion = "1";
        preflight.serverTime = "2026-05-01T09:30:00Z";
        preflight.draft = "draft-15";
        preflight.endpoint = "wt";
        preflight.sessionURL = "https://127.0.0.1:4433/wt";
        preflight.publicHost = "127.0.0.1";
        preflight.publicPort = 4433;
        preflight.ready = true;
        preflight.upgradeToken = "webtransport-h3";
        preflight.nginxRole = "none";
        handler = [](const contracts::WebTransportControlRequest& request) {
            contracts::WebTransportControlResponse response;
            response.ok = true;
            response.serverTime = "2026-05-01T09:30:00Z";
            // These three actions get no ack; any other gets one that carries the request's own
            // clientID.
            if (request.action != "current_release" && request.action != "fetch_events" &&
                request.action != "ack_event") {
                response.ack = contracts::ClientWriteAck{true, request.clientID, std::nullopt, std::nullopt};
            }
            return response;
        };
    }

    contracts::WebTransportPreflightPayload webTransportPreflight(const ClientControlChannelConfiguration& configuration,
                                                                  std::stop_token /*stop*/) override {
        std::lock_guard lock(mutex);
        // Recorded before the error is thrown, so failed preflights can be counted too.
        preflights.push_back(configuration);
        if (preflightError) {
            throw contracts::ContractValidationError(*preflightError);
        }
        return preflight;
    }

    std::unique_ptr<ClientWebTransportControlChannel> channel(const contracts::WebTransportPreflightPayload& p,
                                                              const std::string& clientID,
                                                              const std::string& token) override {
        // The channel keeps a reference to this object, so the service must outlive the channels
        // it hands out.
        return std::make_unique<Channel>(*this, p, clientID, token);
    }

    std::optional<std::string> lastNegotiatedProtocol() override {
        std::lock_guard lock(mutex);
        return protocol;
    }

    std::vector<contracts::WebTransportControlRequest> requestsFor(const std::string& action) const {
        std::lock_guard lock(mutex);
        std::vector<contracts::WebTransportControlRequest> out;
        for (const auto& r : requests) {
            if (r.action == action) out.push_back(r);
        }
        return out;
    }

    // Mutable so that the const requestsFor can lock it. The public fields take no lock by
    // themselves: a test that touches them while a client thread may be calling has to hold this
    // mutex.
    mutable std::mutex mutex;
    contracts::WebTransportPreflightPayload preflight;
    std::optional<std::string> preflightError;
    std::optional<std::string> protocol;
    Handler handler;
    std::vector<ClientControlChannelConfiguration> preflights;
    std::vector<contracts::WebTransportControlRequest> requests;
    std::vector<nlohmann::json> requestDocuments;

private:
    class Channel : public ClientWebTransportControlChannel {
    public:
        Channel(FakeControlServices& owner, const contracts::WebTransportPreflightPayload& p, const std::string& id,
                const std::string& token)
            : ClientWebTransportControlChannel(p, id, token), owner_(owner) {}

    protected:
        contracts::WebTransportControlResponse exchange(const contracts::WebTransportControlRequest& request) override {
            const std::string wire = contracts::json_codec::writeDocument(request.toJson());
            const nlohmann::json document = contracts::json_codec::parseDocument(wire);
            // The handler and the record get the parsed request, so a field lost in the JSON form
            // is missing for the test too.
            contracts::WebTransportControlRequest received = contracts::WebTransportControlRequest::fromJson(document, "");
            Handler handler;
            {
                std::lock_guard lock(owner_.mutex);
                owner_.requests.push_back(received);
                owner_.requestDocuments.push_back(document);
                // Copied under the lock and called after its release: std::mutex is not recursive,
                // so a handler that calls requestsFor would otherwise deadlock.
                handler = owner_.handler;
            }
            const std::string answer = contracts::json_codec::writeDocument(handler(received).toJson());
            return contracts::WebTransportControlResponse::fromJson(contracts::json_codec::parseDocument(answer), "");
        }

    private:
        FakeControlServices& owner_;
    };
};

}  // namespace marrowdale::client::testing
