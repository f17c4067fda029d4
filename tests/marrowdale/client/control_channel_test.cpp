/*
 * Checks which fields each control request carries and how answers turn into results or errors,
 * with fake services in place of a connection. A test sets the handler that answers, calls the
 * channel, then reads the recorded request documents by index, so the order of the calls matters.
 */
#include <gtest/gtest.h>

#include "fake_control_services.h"
#include "marrowdale/contracts/contract_validation_error.h"

namespace marrowdale::client {
namespace {

using contracts::ContractValidationError;

// Comparing the whole key set also catches a field too many, such as a limit on an
// acknowledgement.
std::set<std::string> keys(const nlohmann::json& json) {
    std::set<std::string> out;
    for (auto it = json.begin(); it != json.end(); ++it) out.insert(it.key());
    return out;
}

// Returns the exception's text, or "no error" when the call returns normally, so one comparison
// covers both outcomes.
template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(ControlChannelTest, RequestsCarryOnlyTheirActionsFields) {
    testing::FakeControlServices services;
    // The same answer serves every action: it is ok and has a batch, but no release and no
    // acknowledgement. Fetching therefore succeeds, while calls that need one of the missing parts
    // fail.
    services.handler = [](const contracts::WebTransportControlRequest&) {
        contracts::WebTransportControlResponse r;
        r.ok = true;
        r.serverTime = "t";
        r.batch = contracts::ControlEventBatch{{}, std::nullopt, "webtransport", "https"};
        return r;
    };
    auto channel = services.channel(services.preflight, "client-0001", "secret-token");
    (void)channel->fetchEvents(std::nullopt, 50);
    EXPECT_EQ(keys(services.requestDocuments.at(0)),
              (std::set<std::string>{"action", "client_id", "client_api_token", "limit"}));
    EXPECT_EQ(services.requestDocuments.at(0)["client_api_token"], "secret-token");
    // The request is recorded before its answer is found lacking, so it still takes index 1.
    EXPECT_EQ(errorOf([&] { (void)channel->currentRelease(); }), "WebTransport current_release returned no release");
    EXPECT_EQ(keys(services.requestDocuments.at(1)),
              (std::set<std::string>{"action", "client_id", "client_api_token"}));
    contracts::ControlEvent event;
    event.eventID = "evt-1";
    // Unlike a status report, acknowledging an event needs only an ok answer.
    channel->acknowledge(event);
    EXPECT_EQ(keys(services.requestDocuments.at(2)),
              (std::set<std::string>{"action", "client_id", "client_api_token", "event_id", "received_at"}));
    EXPECT_EQ(errorOf([&] { (void)channel->reportStatus(contracts::ClientStatusReport{}, "sync_run_report"); }),
              "WebTransport sync_run_report returned no acknowledgement");
}

TEST(ControlChannelTest, AnswersThatAreNotOk) {
    testing::FakeControlServices services;
    std::optional<std::string> error;
    // Captures error by reference, so the assignment below changes the next answer: without a text
    // the channel uses its general message, with one it passes the server's words on.
    services.handler = [&](const contracts::WebTransportControlRequest&) {
        contracts::WebTransportControlResponse r;
        r.ok = false;
        r.error = error;
        r.serverTime = "t";
        return r;
    };
    auto channel = services.channel(services.preflight, "client-0001", "t");
    EXPECT_EQ(errorOf([&] { (void)channel->fetchEvents("e1", 1); }), "WebTransport control request failed");
    error = "token revoked";
    EXPECT_EQ(errorOf([&] { (void)channel->uploadInventory({}); }), "token revoked");
}

}  // namespace
}  // namespace marrowdale::client
