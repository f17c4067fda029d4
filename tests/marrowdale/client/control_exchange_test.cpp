// Control requests over real WebTransport on 127.0.0.1 against the test control server:
// one connection, one session and one stream per request; the answer rules and limits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <map>
#include <set>
#include <tuple>

#include "../../integration/sync/support/sync_test_support.h"
#include "control_server.h"
#include "corvalis/quic/endpoint/packet_processor.h"
#include "corvalis/tls/client_hello.h"
#include "corvalis/tls/engine/client_session_cache.h"
#include "corvalis/tls/handshake_codec.h"
#include "corvalis/x509/pem_loader.h"
#include "engine_test_pki.h"
#include "marrowdale/client/client_sync_engine.h"
#include "marrowdale/client/control/client_control_channel.h"
#include "marrowdale/client/control/client_control_http.h"
#include "marrowdale/client/control/client_control_watcher.h"
#include "marrowdale/client/control/client_webtransport_exchange.h"
#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/duckdb_database.h"
#include "marrowdale/platform/process.h"

namespace marrowdale::client {
namespace {

using tools::ControlServer;
using namespace std::chrono_literals;

template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

nlohmann::json okAnswer() { return {{"ok", true}, {"server_time", "2026-05-01T09:30:00Z"}}; }

/// Whether this host has an IPv6 loopback address to bind.
bool hasIPv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

constexpr const char* kNoIPv6Loopback = "no IPv6 loopback address (::1) to bind here";

/// The test control server (token "secret-token", the test PKI's certificate) and an HTTP
/// server on 127.0.0.1 that serves `files` by path, the control server's preflight among them
/// (ready or paused); any other path is 404.
struct ControlSite {
    explicit ControlSite(ControlServer::Handler handler, std::map<std::string, std::string> served = {},
                         bool ready = true, const std::string& sessionHost = {})
        : files(std::move(served)) {
        const auto& pki = corvalis::tls::testing::EnginePKI::shared();
        control = std::make_unique<ControlServer>("secret-token", pki.serverCert, pki.serverKey, std::move(handler));
        nlohmann::json preflight = control->preflight();
        if (!sessionHost.empty()) {
            // The session URL names the server by `sessionHost` instead of its address.
            std::string url = preflight["session_url"].get<std::string>();
            const std::string address = "127.0.0.1";
            url.replace(url.find(address), address.size(), sessionHost);
            preflight["session_url"] = url;
        }
        preflight["ready"] = ready;
        if (!ready) preflight["unsupported_reason"] = "control service paused";
        files[kPreflightPath] = preflight.dump();
        // The files are complete before the server starts: its thread only reads them.
        http = std::make_unique<marrowdale::testing::ScriptedHTTPServer>(
            [this](const marrowdale::testing::ScriptedHTTPServer::Request& r) {
                auto it = files.find(r.path);
                return it == files.end() ? marrowdale::testing::ScriptedHTTPServer::Response{404, ""}
                                         : marrowdale::testing::ScriptedHTTPServer::Response{200, it->second};
            });
    }
    ControlSite(const ControlSite&) = delete;
    ControlSite& operator=(const ControlSite&) = delete;

    static constexpr const char* kPreflightPath = "/api/v1/transport/webtransport/preflight";
    std::map<std::string, std::string> files;
    std::unique_ptr<ControlServer> control;
    std::unique_ptr<marrowdale::testing::ScriptedHTTPServer> http;
};

class ControlExchangeTest : public ::testing::Test {
protected:
    void start(ControlServer::Handler handler, const std::string& token = "secret-token",
               ControlServer::Options options = {}) {
        const auto& pki = corvalis::tls::testing::EnginePKI::shared();
        server = std::make_unique<ControlServer>(token, pki.serverCert, pki.serverKey, std::move(handler), options);
        preflight.apiVersion = "1";
        preflight.ready = true;
        preflight.sessionURL = server->sessionURL();
        preflight.serverPublicKeyX963Base64 = server->publicKeyBase64();
    }
    std::unique_ptr<ClientWebTransportControlChannel> channel(const std::string& token = "secret-token") {
        return defaultControlServices()->channel(preflight, "client-0001", token);
    }

    std::unique_ptr<ControlServer> server;
    contracts::WebTransportPreflightPayload preflight;
};

TEST_F(ControlExchangeTest, FetchEventsOnOneConnectionSessionAndStream) {
    start([](const nlohmann::json& request) {
        nlohmann::json answer = okAnswer();
        answer["batch"] = {{"events", nlohmann::json::array({{{"event_id", "e1"},
                                                              {"event_type", "sync_required"},
                                                              {"created_at", "2026-05-01T09:30:00Z"},
                                                              {"priority", "normal"},
                                                              {"title", "Sync"},
                                                              {"message", "m"},
                                                              {"payload", nlohmann::json::object()}}})},
                           {"transport", "webtransport"},
                           {"fallback", "https"}};
        (void)request;
        return ControlServer::json(answer);
    });
    const contracts::ControlEventBatch batch = channel()->fetchEvents(std::nullopt, 50);
    ASSERT_EQ(batch.events.size(), 1U);
    EXPECT_EQ(batch.events[0].eventID, "e1");
    contracts::ControlEvent event;
    event.eventID = "e1";
    channel()->acknowledge(event);

    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].connection, 1U);
    EXPECT_EQ(requests[1].connection, 2U);  // a fresh connection per request
    EXPECT_EQ(requests[0].path, "/control");
    EXPECT_EQ(requests[0].status, 200);
    const std::vector<std::pair<std::string, std::string>> expectedHeaders = {
        {"authorization", "Bearer secret-token"}, {"x-marrowdale-client-id", "client-0001"}};
    EXPECT_EQ(requests[0].connectHeaders, expectedHeaders);
    EXPECT_EQ(requests[0].request,
              (nlohmann::json{{"action", "fetch_events"}, {"client_id", "client-0001"},
                              {"client_api_token", "secret-token"}, {"limit", 50}}));
    EXPECT_EQ(requests[1].request["action"], "ack_event");
    EXPECT_EQ(requests[1].request["event_id"], "e1");
}

// A server on either loopback address is reached at the session URL's literal; the CONNECT
// names it as the URL does, an IPv6 address in brackets.
TEST_F(ControlExchangeTest, AServerOnEitherLoopbackAddressIsReached) {
    const bool ipv6 = hasIPv6Loopback();
    for (const std::string host : {"127.0.0.1", "::1"}) {
        if (host == "::1" && !ipv6) GTEST_SKIP() << kNoIPv6Loopback << ": only the IPv4 server was reached";
        start([](const nlohmann::json&) { return ControlServer::json(okAnswer()); }, "secret-token",
              ControlServer::Options{.host = host});
        const std::string authority =
            (host == "::1" ? "[::1]" : host) + ":" + std::to_string(server->port());
        EXPECT_EQ(preflight.sessionURL, "https://" + authority + "/control");
        contracts::ControlEvent event;
        event.eventID = "e1";
        EXPECT_EQ(errorOf([&] { channel()->acknowledge(event); }), "no error") << host;
        const auto requests = server->requests();
        ASSERT_EQ(requests.size(), 1U) << host;
        EXPECT_EQ(requests[0].authority, authority);
        EXPECT_EQ(requests[0].status, 200);
        EXPECT_EQ(requests[0].request["event_id"], "e1");
    }
}

// A name whose first address has no server: that handshake runs out after its 10 s and the
// next address is dialled, within the same exchange.
TEST_F(ControlExchangeTest, ANameWhoseFirstAddressIsDeadIsReachedAtTheNext) {
    if (!hasIPv6Loopback()) GTEST_SKIP() << kNoIPv6Loopback;
    start([](const nlohmann::json&) { return ControlServer::json(okAnswer()); });
    const std::string authority = "control.test:" + std::to_string(server->port());
    preflight.sessionURL = "https://" + authority + "/control";
    std::vector<std::string> looked;
    const ControlAddressResolver resolve = [&looked](const std::string& host) {
        looked.push_back(host);
        return std::vector<std::string>{"::1", "127.0.0.1"};
    };
    EXPECT_EQ(exchangeControlRequest(preflight, "client-0001", "secret-token", "ack_event",
                                     R"({"action":"ack_event"})", 40s, nullptr, resolve),
              okAnswer().dump());
    EXPECT_EQ(looked, std::vector<std::string>{"control.test"});
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].authority, authority);
    EXPECT_EQ(requests[0].request["action"], "ack_event");
}

TEST_F(ControlExchangeTest, WrongTokenIsRefusedWith403) {
    start([](const nlohmann::json&) { return ControlServer::json(okAnswer()); });
    const std::string error = errorOf([&] { (void)channel("wrong-token")->currentRelease(); });
    EXPECT_NE(error.find("403"), std::string::npos) << error;
    ASSERT_EQ(server->requests().size(), 1U);
    EXPECT_EQ(server->requests()[0].status, 403);
    EXPECT_TRUE(server->requests()[0].request.is_null());
}

// An answer of exactly the limit is read and decoded; one byte more is refused.
TEST_F(ControlExchangeTest, AnswerSizeLimit) {
    // A JSON answer with one event, padded with spaces to an exact size.
    const auto padded = [](std::size_t size) {
        nlohmann::json answer = okAnswer();
        answer["batch"] = {{"events", nlohmann::json::array({{{"event_id", "e1"},
                                                              {"event_type", "server_message"},
                                                              {"created_at", "2026-05-01T09:30:00Z"},
                                                              {"priority", "normal"},
                                                              {"title", "Big"},
                                                              {"message", "m"},
                                                              {"payload", nlohmann::json::object()}}})},
                           {"transport", "webtransport"},
                           {"fallback", "https"}};
        std::string body = answer.dump();
        body.insert(body.size() - 1, size - body.size(), ' ');
        EXPECT_EQ(body.size(), size);
        return body;
    };
    ControlServer::Answer next;
    start([&next](const nlohmann::json&) { return next; });
    next = ControlServer::Answer{ControlServer::Answer::Kind::bytes, padded(524'288)};
    const contracts::ControlEventBatch batch = channel()->fetchEvents(std::nullopt, 1);
    ASSERT_EQ(batch.events.size(), 1U);
    EXPECT_EQ(batch.events[0].eventID, "e1");
    next = ControlServer::Answer{ControlServer::Answer::Kind::bytes, padded(524'289)};
    EXPECT_EQ(errorOf([&] { (void)channel()->fetchEvents(std::nullopt, 1); }),
              "WebTransport control response exceeded maximum size");
    EXPECT_EQ(server->requests().size(), 2U);
}

TEST_F(ControlExchangeTest, AnswersThatAreNotOkHaveNoAckOrNoBytes) {
    ControlServer::Answer next;
    start([&next](const nlohmann::json&) { return next; });
    next = ControlServer::json({{"ok", false}, {"server_time", "t"}});
    EXPECT_EQ(errorOf([&] { (void)channel()->uploadInventory({}); }), "WebTransport control request failed");
    next = ControlServer::json({{"ok", false}, {"server_time", "t"}, {"error", "token revoked"}});
    EXPECT_EQ(errorOf([&] { (void)channel()->uploadDefaultsEvents({}); }), "token revoked");
    next = ControlServer::json(okAnswer());
    EXPECT_EQ(errorOf([&] { (void)channel()->uploadInventory({}); }),
              "WebTransport inventory_upload returned no acknowledgement");
    next = ControlServer::Answer{ControlServer::Answer::Kind::closeEmpty, ""};
    EXPECT_NE(errorOf([&] { (void)channel()->currentRelease(); }), "no error");
    EXPECT_EQ(server->requests().size(), 4U);
    for (const auto& r : server->requests()) EXPECT_EQ(r.status, 200);
}

TEST_F(ControlExchangeTest, AnAnswerThatNeverComesEndsAtTheDeadline) {
    start([](const nlohmann::json&) { return ControlServer::Answer{ControlServer::Answer::Kind::never, ""}; });
    // The three wait out their deadlines side by side, each on a thread of its own.
    const std::vector<std::string> actions = {"fetch_events", "register_client", "diagnostics_upload"};
    std::vector<std::string> errors(actions.size());
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        callers.emplace_back([&, i] {
            errors[i] = errorOf([&] {
                (void)exchangeControlRequest(preflight, "client-0001", "secret-token", actions[i],
                                             R"({"action":")" + actions[i] + R"("})", 2s);
            });
        });
    }
    for (auto& caller : callers) caller.join();
    for (std::size_t i = 0; i < actions.size(); ++i) {
        EXPECT_EQ(errors[i], "WebTransport " + actions[i] + " request timed out after 2 s");
    }
}

// The two write actions that no program sends: registration and diagnostics travel as
// their own members under their own action names, and come back with an acknowledgement.
TEST_F(ControlExchangeTest, RegisterAndUploadDiagnosticsSendTheirRecordsAndReadTheAck) {
    start([](const nlohmann::json& request) {
        nlohmann::json answer = okAnswer();
        answer["ack"] = {{"ok", true}, {"client_id", request["client_id"]}, {"events", 2}};
        return ControlServer::json(answer);
    });
    const contracts::ClientWriteAck registered =
        channel()->register_({"client-0001", "Workshop PC", "Debian 12", std::nullopt});
    EXPECT_EQ(registered, (contracts::ClientWriteAck{true, "client-0001", std::nullopt, 2}));
    const contracts::ClientWriteAck uploaded = channel()->uploadDiagnostics(
        {"client-0001", "2026-05-01T09:30:00Z", "warning", "java missing", std::nullopt});
    EXPECT_EQ(uploaded, (contracts::ClientWriteAck{true, "client-0001", std::nullopt, 2}));

    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_NE(requests[0].connection, requests[1].connection);
    for (const auto& r : requests) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.connectHeaders, (std::vector<std::pair<std::string, std::string>>{
                                        {"authorization", "Bearer secret-token"},
                                        {"x-marrowdale-client-id", "client-0001"}}));
    }
    EXPECT_EQ(requests[0].request, (nlohmann::json{{"action", "register_client"},
                                                   {"client_id", "client-0001"},
                                                   {"client_api_token", "secret-token"},
                                                   {"registration",
                                                    {{"client_id", "client-0001"},
                                                     {"display_name", "Workshop PC"},
                                                     {"os_summary", "Debian 12"}}}}));
    EXPECT_EQ(requests[1].request, (nlohmann::json{{"action", "diagnostics_upload"},
                                                   {"client_id", "client-0001"},
                                                   {"client_api_token", "secret-token"},
                                                   {"diagnostics",
                                                    {{"client_id", "client-0001"},
                                                     {"reported_at", "2026-05-01T09:30:00Z"},
                                                     {"level", "warning"},
                                                     {"summary", "java missing"}}}}));
}

TEST_F(ControlExchangeTest, RegisterAndUploadDiagnosticsRefusalsAndSizeLimit) {
    ControlServer::Answer next;
    start([&next](const nlohmann::json&) { return next; });
    const contracts::ClientRegistrationRequest registration{"client-0001", std::nullopt,
                                                            std::nullopt, std::nullopt};
    const contracts::ClientDiagnosticsUpload diagnostics{"client-0001", "t", "info", "s", "d"};
    next = ControlServer::json(
        {{"ok", false}, {"server_time", "t"}, {"error", "registration closed"}});
    EXPECT_EQ(errorOf([&] { (void)channel()->register_(registration); }), "registration closed");
    next = ControlServer::json({{"ok", false}, {"server_time", "t"}});
    EXPECT_EQ(errorOf([&] { (void)channel()->uploadDiagnostics(diagnostics); }),
              "WebTransport control request failed");
    next = ControlServer::json(okAnswer());
    EXPECT_EQ(errorOf([&] { (void)channel()->register_(registration); }),
              "WebTransport register_client returned no acknowledgement");
    EXPECT_EQ(errorOf([&] { (void)channel()->uploadDiagnostics(diagnostics); }),
              "WebTransport diagnostics_upload returned no acknowledgement");
    // A present acknowledgement whose verdict is false is handed back as it is.
    next = ControlServer::json({{"ok", true}, {"server_time", "t"}, {"ack", {{"ok", false}}}});
    EXPECT_EQ(channel()->register_(registration),
              (contracts::ClientWriteAck{false, std::nullopt, std::nullopt, std::nullopt}));

    // An acknowledged answer padded with spaces to an exact size: the limit is accepted, one byte
    // more is not.
    const auto padded = [](std::size_t size) {
        std::string body =
            nlohmann::json{{"ok", true}, {"server_time", "t"}, {"ack", {{"ok", true}}}}.dump();
        body.insert(body.size() - 1, size - body.size(), ' ');
        return ControlServer::Answer{ControlServer::Answer::Kind::bytes, body};
    };
    next = padded(kMaximumControlResponseBytes);
    EXPECT_TRUE(channel()->uploadDiagnostics(diagnostics).ok);
    next = padded(kMaximumControlResponseBytes + 1);
    EXPECT_EQ(errorOf([&] { (void)channel()->register_(registration); }),
              "WebTransport control response exceeded maximum size");
    EXPECT_EQ(server->requests().size(), 7U);
}

// The HTTPS side's WebTransport fetch: a fresh preflight from the server URL, then
// fetch_events after the given event with a limit of 50 on a connection of its own.
TEST(ControlHTTPOverWebTransportTest, FetchEventsOverWebTransportAfterAFreshPreflight) {
    ControlSite site([](const nlohmann::json& request) {
        nlohmann::json answer = okAnswer();
        answer["batch"] = {
            {"events", nlohmann::json::array({{{"event_id", "e8"},
                                               {"event_type", "defaults_changed"},
                                               {"created_at", "2026-05-01T09:30:00Z"},
                                               {"priority", "normal"},
                                               {"title", "Defaults"},
                                               {"message", "m"},
                                               {"payload", {{"k", "v"}}}}})},
            {"transport", "webtransport"},
            {"fallback", "https"}};
        (void)request;
        return ControlServer::json(answer);
    });
    ClientControlChannel channel({site.http->url("/"), "client-0001", "secret-token"});
    for (const std::optional<std::string>& after :
         {std::optional<std::string>("e7"), std::optional<std::string>()}) {
        const contracts::ControlEventBatch batch = channel.fetchEventsOverWebTransport(after);
        ASSERT_EQ(batch.events.size(), 1U);
        EXPECT_EQ(batch.events[0].eventID, "e8");
        EXPECT_EQ(batch.events[0].payload, (std::map<std::string, std::string>{{"k", "v"}}));
    }
    EXPECT_EQ(site.http->requestCount(ControlSite::kPreflightPath), 2);
    const auto requests = site.control->requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_NE(requests[0].connection, requests[1].connection);
    EXPECT_EQ(requests[0].request, (nlohmann::json{{"action", "fetch_events"},
                                                   {"client_id", "client-0001"},
                                                   {"client_api_token", "secret-token"},
                                                   {"after_event_id", "e7"},
                                                   {"limit", 50}}));
    EXPECT_EQ(requests[1].request, (nlohmann::json{{"action", "fetch_events"},
                                                   {"client_id", "client-0001"},
                                                   {"client_api_token", "secret-token"},
                                                   {"limit", 50}}));
    EXPECT_EQ(channel.lastNegotiatedProtocol(), "http/1.1");
}

TEST_F(ControlExchangeTest, WrongPinFailsTheHandshake) {
    start([](const nlohmann::json&) { return ControlServer::json(okAnswer()); });
    preflight.serverPublicKeyX963Base64 = "BAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    EXPECT_NE(errorOf([&] { (void)channel()->currentRelease(); }), "no error");
    EXPECT_TRUE(server->requests().empty());
}

/// Whether each recorded request's connection resumed a session, in order.
std::vector<bool> resumedByRequest(const ControlServer& server) {
    std::vector<bool> resumed;
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.status, 200);
        resumed.push_back(r.resumed);
    }
    return resumed;
}

// The requests of one set of services after the first resume the server's session (no
// certificate, no signature), each still on a connection of its own; other services hold
// no tickets of these.
TEST_F(ControlExchangeTest, LaterRequestsOfTheSameServicesResume) {
    start([](const nlohmann::json&) { return ControlServer::json(okAnswer()); });
    const auto services = defaultControlServices();
    contracts::ControlEvent event;
    event.eventID = "e1";
    for (int i = 0; i < 3; ++i) services->channel(preflight, "client-0001", "secret-token")->acknowledge(event);
    channel()->acknowledge(event);
    EXPECT_EQ(resumedByRequest(*server), (std::vector<bool>{false, true, true, false}));
    std::set<std::uint64_t> connections;
    for (const auto& r : server->requests()) connections.insert(r.connection);
    EXPECT_EQ(connections.size(), 4U);
}

// A ticket is offered only while the key it was earned under is pinned: with another key
// pinned the handshake is a full one and fails on the signature as before (a resumed one
// would have skipped the check), and the ticket is still there for the right key.
TEST_F(ControlExchangeTest, ATicketIsNeverOfferedWhileAnotherKeyIsPinned) {
    start([](const nlohmann::json&) { return ControlServer::json(okAnswer()); });
    const auto& pki = corvalis::tls::testing::EnginePKI::shared();
    const ControlServer other("secret-token", pki.clientCert, pki.clientKey,
                              [](const nlohmann::json&) { return ControlServer::json(okAnswer()); });
    ASSERT_NE(other.publicKeyBase64(), server->publicKeyBase64());
    contracts::WebTransportPreflightPayload wrong = preflight;
    wrong.serverPublicKeyX963Base64 = other.publicKeyBase64();
    const auto services = defaultControlServices();
    contracts::ControlEvent event;
    event.eventID = "e1";
    services->channel(preflight, "client-0001", "secret-token")->acknowledge(event);
    EXPECT_NE(errorOf([&] { services->channel(wrong, "client-0001", "secret-token")->acknowledge(event); }),
              "no error");
    services->channel(preflight, "client-0001", "secret-token")->acknowledge(event);
    EXPECT_EQ(resumedByRequest(*server), (std::vector<bool>{false, true}));
    EXPECT_TRUE(other.requests().empty());
}

TEST_F(ControlExchangeTest, AServerThatIssuesNoTicketsGetsFullHandshakes) {
    start([](const nlohmann::json&) { return ControlServer::json(okAnswer()); }, "secret-token",
          ControlServer::Options{false});
    const auto services = defaultControlServices();
    contracts::ControlEvent event;
    event.eventID = "e1";
    for (int i = 0; i < 3; ++i) services->channel(preflight, "client-0001", "secret-token")->acknowledge(event);
    EXPECT_EQ(resumedByRequest(*server), (std::vector<bool>{false, false, false}));
}

// Tickets the server cannot resume from: one it never issued is ignored (a full handshake);
// one it knows whose secret does not match fails the handshake, and the request is made again
// in full. Either way a new ticket comes, and the next request resumes.
TEST_F(ControlExchangeTest, AnUnknownOrSpoiledTicketFallsBackToAFullHandshake) {
    start([](const nlohmann::json&) { return ControlServer::json(okAnswer()); });
    const auto sessions = makeControlSessionCache();
    const std::string identity =
        controlSessionIdentity(controlRequestTarget(preflight.sessionURL),
                               corvalis::x509::PEMLoader::decodeBase64(*preflight.serverPublicKeyX963Base64));
    const auto send = [&] {
        EXPECT_EQ(exchangeControlRequest(preflight, "client-0001", "secret-token", "ack_event",
                                         R"({"action":"ack_event"})", 40s, sessions),
                  okAnswer().dump());
    };
    const auto spoil = [&](const std::function<void(corvalis::tls::CachedSession&)>& change) {
        std::optional<corvalis::tls::CachedSession> session = sessions->retrieve(identity);
        ASSERT_TRUE(session.has_value());
        sessions->clear();
        change(*session);
        sessions->store(*session, identity);
    };
    send();
    spoil([](corvalis::tls::CachedSession& s) { s.ticket.ticket[0] ^= 1; });
    send();
    spoil([](corvalis::tls::CachedSession& s) { s.resumptionMasterSecret[0] ^= 1; });
    send();
    send();
    EXPECT_EQ(resumedByRequest(*server), (std::vector<bool>{false, false, false, true}));
}

/// A UDP socket on an address that reads everything a client sends there: with no relay port it
/// drops it all (a server whose port is filtered); with one, it passes each datagram on to the
/// server on 127.0.0.1 at that port, from a socket of its own per client, and the answers back.
/// It counts the datagrams, the QUIC connections (Destination Connection IDs of long-header
/// packets) they belong to, the connections whose client closed them (a CONNECTION_CLOSE in a
/// client Initial packet, opened with the Initial keys of that connection ID), and the
/// ClientHellos that offered a session ticket (a pre_shared_key extension).
class WatchedAddress {
public:
    WatchedAddress(const std::string& address, std::uint16_t port,
                   std::optional<std::uint16_t> relayPort = std::nullopt)
        : relayPort_(relayPort) {
        const bool v6 = address.find(':') != std::string::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
            length = sizeof *a;
        }
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0;
        reader_ = std::thread([this] { run(); });
    }
    ~WatchedAddress() {
        stop_ = true;
        reader_.join();
        if (fd_ >= 0) ::close(fd_);
        for (const Relay& relay : relays_) ::close(relay.fd);
    }
    WatchedAddress(const WatchedAddress&) = delete;
    WatchedAddress& operator=(const WatchedAddress&) = delete;

    [[nodiscard]] bool bound() const { return bound_; }
    [[nodiscard]] std::size_t datagrams() const {
        const std::lock_guard lock(mutex_);
        return datagrams_;
    }
    [[nodiscard]] std::size_t connections() const {
        const std::lock_guard lock(mutex_);
        return connections_.size();
    }
    [[nodiscard]] std::size_t closedConnections() const {
        const std::lock_guard lock(mutex_);
        return closed_.size();
    }
    /// ClientHellos seen whose pre_shared_key extension offered a ticket.
    [[nodiscard]] std::size_t ticketOffers() const {
        const std::lock_guard lock(mutex_);
        return ticketOffers_;
    }

private:
    /// The socket that carries one client's datagrams on to the server.
    struct Relay {
        sockaddr_storage client{};
        socklen_t clientLength = 0;
        int fd = -1;
    };

    void run() {
        unsigned char buffer[2048];
        while (!stop_) {
            std::vector<pollfd> polled{{fd_, POLLIN, 0}};
            for (const Relay& relay : relays_) polled.push_back({relay.fd, POLLIN, 0});
            if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
            for (std::size_t i = 1; i < polled.size(); ++i) {
                if ((polled[i].revents & POLLIN) == 0) continue;
                const ssize_t n = ::recv(polled[i].fd, buffer, sizeof buffer, 0);
                const Relay& relay = relays_[i - 1];
                if (n > 0)
                    (void)::sendto(fd_, buffer, static_cast<std::size_t>(n), 0,
                                   reinterpret_cast<const sockaddr*>(&relay.client), relay.clientLength);
            }
            if ((polled[0].revents & POLLIN) == 0) continue;
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0) continue;
            watch(buffer, static_cast<std::size_t>(n));
            if (relayPort_) {
                if (const int out = relayFor(from, fromLength); out >= 0)
                    (void)::send(out, buffer, static_cast<std::size_t>(n), 0);
            }
        }
    }

    /// The socket for the client at `from`, connected to the server: made on its first datagram.
    int relayFor(const sockaddr_storage& from, socklen_t length) {
        for (const Relay& relay : relays_) {
            if (relay.clientLength == length && std::memcmp(&relay.client, &from, length) == 0) return relay.fd;
        }
        Relay relay{from, length, ::socket(AF_INET, SOCK_DGRAM, 0)};
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(*relayPort_);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (relay.fd < 0 || ::connect(relay.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            if (relay.fd >= 0) ::close(relay.fd);
            return -1;
        }
        relays_.push_back(relay);
        return relay.fd;
    }

    void watch(const unsigned char* datagram, std::size_t n) {
        const std::lock_guard lock(mutex_);
        ++datagrams_;
        if (n > 6 && (datagram[0] & 0x80) != 0 && 6 + static_cast<std::size_t>(datagram[5]) <= n) {
            const std::string id(reinterpret_cast<const char*>(datagram + 6), datagram[5]);
            connections_.insert(id);
            readInitial(id, datagram, n);
        }
    }

    /// Opens the client Initial packet(s) of `datagram`: notes a CONNECTION_CLOSE, and gathers
    /// the CRYPTO bytes until the ClientHello is whole.
    void readInitial(const std::string& id, const unsigned char* datagram, std::size_t size) {
        namespace quic = corvalis::quic;
        auto& opener = openers_[id];
        if (!opener) {
            const std::uint32_t version = (std::uint32_t{datagram[1]} << 24) | (std::uint32_t{datagram[2]} << 16) |
                                          (std::uint32_t{datagram[3]} << 8) | std::uint32_t{datagram[4]};
            opener = std::make_unique<quic::PacketProcessor>(8, 1452);
            const corvalis::ByteSpan idBytes(reinterpret_cast<const std::uint8_t*>(id.data()), id.size());
            opener->deriveAndInstallInitialKeys(quic::ConnectionID(idBytes), false, quic::QUICVersion(version));
        }
        corvalis::Bytes copy(datagram, datagram + size);
        auto packets = opener->decryptDatagram(corvalis::MutableByteSpan(copy), corvalis::Instant{});
        if (!packets) return;
        std::map<std::uint64_t, corvalis::Bytes>& crypto = crypto_[id];
        for (const auto& packet : *packets) {
            for (const auto& frame : packet.frames) {
                if (frame.getIf<quic::ConnectionCloseFrame>() != nullptr) closed_.insert(id);
                if (const auto* c = frame.getIf<quic::CryptoFrame>())
                    crypto.emplace(c->offset, corvalis::Bytes(c->data.begin(), c->data.end()));
            }
        }
        if (hellos_.contains(id)) return;
        corvalis::Bytes hello;
        for (const auto& [offset, bytes] : crypto) {
            if (offset > hello.size()) break;
            if (offset + bytes.size() > hello.size()) {
                const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(hello.size() - offset);
                hello.insert(hello.end(), from, bytes.end());
            }
        }
        const auto message = corvalis::tls::HandshakeCodec::decodeMessage(hello);
        if (!message || message->type != corvalis::tls::HandshakeType::clientHello) return;
        hellos_.insert(id);
        const auto decoded = corvalis::tls::ClientHello::decode(message->body);
        if (decoded && decoded->preSharedKey() != nullptr && !decoded->preSharedKey()->identities.empty())
            ++ticketOffers_;
    }

    int fd_ = -1;
    bool bound_ = false;
    std::optional<std::uint16_t> relayPort_;
    std::vector<Relay> relays_;  // the reader's own
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::size_t datagrams_ = 0;
    std::set<std::string> connections_;
    std::set<std::string> closed_;
    std::set<std::string> hellos_;
    std::size_t ticketOffers_ = 0;
    std::map<std::string, std::map<std::uint64_t, corvalis::Bytes>> crypto_;
    std::map<std::string, std::unique_ptr<corvalis::quic::PacketProcessor>> openers_;
    std::thread reader_;
};

/// Waits until `done` holds, at most `limit` (a bound against hanging, not a measure).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A name with several addresses is dialled by racing them: the next address 250 ms after the
// last began (at once when one is refused), the first completed handshake wins and the others
// are closed (each address that answered nothing saw one handshake and its CONNECTION_CLOSE).
// The ticket earned before is offered by the handshake dialled first alone, so that no two
// addresses see the same ticket: at most one ClientHello of an exchange, at whichever address,
// carries a pre_shared_key. The next exchange of the same services dials the address that
// answered first, and resumes there with the ticket the full handshake brought. A ticket that
// went out to an address that never answered is used up: it is not offered again. An address
// whose socket cannot even be connected to it (the broadcast address) fails before its
// handshake begins: no one saw the ticket, so the next address dialled offers it, and when no
// handshake began at all it is still in the cache for the next exchange.
TEST_F(ControlExchangeTest, TheAddressesOfANameAreRaced) {
    struct Case {
        const char* name;
        std::vector<std::string> dead;     // each a socket that drops everything
        std::vector<std::string> refused;  // nothing listens there
        bool live;                         // the server's address comes last
        std::vector<std::string> undialable = {};  // dialled first; each fails before its handshake
    };
    // The server is reached through an address of its own that watches the client's handshakes.
    const std::string live = "127.0.0.5";
    const std::vector<Case> cases = {
        {"one dead before the live one", {"127.0.0.2"}, {}, true},
        {"four dead before the live one", {"127.0.0.2", "127.0.0.3", "::1", "127.0.0.4"}, {}, true},
        {"a refused address before the live one", {}, {"127.0.0.9"}, true},
        {"only dead addresses", {"127.0.0.2", "::1"}, {}, false},
        {"only refused addresses", {}, {"127.0.0.9", "::1"}, false},
        {"an address that cannot be dialled before the live one", {}, {}, true, {"255.255.255.255"}},
        {"an address that cannot be dialled before a dead one", {"127.0.0.2"}, {}, true, {"255.255.255.255"}},
        {"only an address that cannot be dialled", {}, {}, false, {"255.255.255.255"}},
    };
    const bool ipv6 = hasIPv6Loopback();
    bool skippedIPv6 = false;
    const auto& pki = corvalis::tls::testing::EnginePKI::shared();
    // Each row has a server, addresses (on that server's port) and services of its own: the
    // rows run side by side, each on a thread of its own.
    const auto row = [&](const Case& c, std::vector<std::string> addresses) {
        SCOPED_TRACE(c.name);
        if (c.live) addresses.push_back(live);
        const auto server = std::make_unique<ControlServer>("secret-token", pki.serverCert, pki.serverKey,
                                                            [](const nlohmann::json&) {
                                                                return ControlServer::json(okAnswer());
                                                            });
        contracts::WebTransportPreflightPayload preflight;
        preflight.apiVersion = "1";
        preflight.ready = true;
        preflight.serverPublicKeyX963Base64 = server->publicKeyBase64();
        const std::string authority = "control.test:" + std::to_string(server->port());
        preflight.sessionURL = "https://" + authority + "/control";
        std::vector<std::unique_ptr<WatchedAddress>> watched;
        for (const std::string& address : c.dead) {
            watched.push_back(std::make_unique<WatchedAddress>(address, server->port()));
            ASSERT_TRUE(watched.back()->bound()) << address;
        }
        const std::size_t deadCount = watched.size();
        watched.push_back(std::make_unique<WatchedAddress>(live, server->port(), server->port()));
        ASSERT_TRUE(watched.back()->bound()) << live;
        const auto ticketOffers = [&] {
            std::size_t offers = 0;
            for (const auto& w : watched) offers += w->ticketOffers();
            return offers;
        };
        const auto sessions = makeControlSessionCache();
        const std::string identity =
            controlSessionIdentity(controlRequestTarget(preflight.sessionURL),
                                   corvalis::x509::PEMLoader::decodeBase64(*preflight.serverPublicKeyX963Base64));
        const auto memory = std::make_shared<ControlDialMemory>();
        const std::chrono::milliseconds limit = c.live ? 6s : 1s;
        // One exchange; the ClientHellos of its handshakes that offered a ticket.
        std::size_t offered = 0;
        const auto exchange = [&](const std::vector<std::string>& resolved,
                                  const std::shared_ptr<ControlDialMemory>& dialMemory) {
            const std::size_t before = ticketOffers();
            const std::string outcome = errorOf([&] {
                EXPECT_EQ(exchangeControlRequest(preflight, "client-0001", "secret-token", "ack_event",
                                                 R"({"action":"ack_event"})", 40s, sessions,
                                                 [&resolved](const std::string&) { return resolved; }, limit,
                                                 dialMemory),
                          okAnswer().dump());
            });
            offered = ticketOffers() - before;
            return outcome;
        };
        // A ticket from an exchange at the server's address (the address is not remembered).
        ASSERT_EQ(exchange({live}, nullptr), "no error");
        EXPECT_EQ(offered, 0U);
        const std::optional<corvalis::tls::CachedSession> earned = sessions->retrieve(identity);
        ASSERT_TRUE(earned.has_value());

        const std::size_t liveOffersBefore = watched.back()->ticketOffers();
        const std::string outcome = exchange(addresses, memory);
        // Offered by the first handshake alone: to a dead or refused address when one came first.
        EXPECT_LE(offered, 1U) << "one ticket went out in " << offered << " ClientHellos";
        if (deadCount > 0) {
            EXPECT_EQ(watched[0]->ticketOffers(), 1U) << "the first address whose handshake began";
        }
        // No handshake began before the live address's: the ticket was its to offer.
        const bool liveOffered = c.live && c.dead.empty() && c.refused.empty();
        if (liveOffered) {
            EXPECT_EQ(watched.back()->ticketOffers() - liveOffersBefore, 1U) << "the live address";
        }
        if (c.live) {
            EXPECT_EQ(outcome, "no error");
            EXPECT_EQ(memory->addressFor(authority), live);
            // Each address that answered nothing saw one handshake, which the race closed once
            // the live address won.
            for (std::size_t i = 0; i < deadCount; ++i) {
                EXPECT_TRUE(eventually([&] { return watched[i]->closedConnections() >= 1; })) << c.dead[i];
                EXPECT_EQ(watched[i]->connections(), 1U) << c.dead[i];
                EXPECT_EQ(watched[i]->closedConnections(), 1U) << c.dead[i];
            }
            // The next exchange dials the live address first and wins there, resuming with the
            // ticket of the full handshake: the others see nothing.
            std::vector<std::size_t> seen;
            for (std::size_t i = 0; i < deadCount; ++i) seen.push_back(watched[i]->datagrams());
            EXPECT_EQ(exchange(addresses, memory), "no error");
            EXPECT_EQ(offered, 1U);
            for (std::size_t i = 0; i < deadCount; ++i) EXPECT_EQ(watched[i]->datagrams(), seen[i]) << c.dead[i];
            EXPECT_EQ(resumedByRequest(*server), (std::vector<bool>{false, liveOffered, true}));
        } else if (c.dead.empty() && c.refused.empty()) {
            // No handshake began: the ticket is still in the cache, and the next exchange resumes
            // with it.
            EXPECT_TRUE(outcome.starts_with("Failed to send: ")) << outcome;
            const std::vector<corvalis::tls::CachedSession> kept = sessions->retrieveAll(identity);
            ASSERT_EQ(kept.size(), 1U);
            EXPECT_TRUE(kept[0].ticket.ticket == earned->ticket.ticket);
            EXPECT_EQ(exchange({live}, nullptr), "no error");
            EXPECT_EQ(offered, 1U);
            EXPECT_EQ(resumedByRequest(*server), (std::vector<bool>{false, true}));
        } else {
            // Every address refused: over with the refusal, not a time-out.
            EXPECT_TRUE(c.dead.empty() ? outcome.starts_with("peerUnreachable(") : outcome == "handshakeTimeout")
                << outcome;
            EXPECT_EQ(memory->addressFor(authority), std::nullopt);
            for (std::size_t i = 0; i < deadCount; ++i) EXPECT_EQ(watched[i]->connections(), 1U) << c.dead[i];
            // The ticket went out in the race's first ClientHello: it is not offered again, and
            // the next exchange is a full handshake that brings a new one.
            EXPECT_FALSE(sessions->retrieve(identity).has_value());
            EXPECT_EQ(exchange({live}, nullptr), "no error");
            EXPECT_EQ(offered, 0U);
            EXPECT_EQ(exchange({live}, nullptr), "no error");
            EXPECT_EQ(offered, 1U);
            EXPECT_EQ(resumedByRequest(*server), (std::vector<bool>{false, false, true}));
        }
    };
    std::vector<std::thread> rows;
    for (const Case& c : cases) {
        std::vector<std::string> addresses = c.undialable;
        addresses.insert(addresses.end(), c.dead.begin(), c.dead.end());
        addresses.insert(addresses.end(), c.refused.begin(), c.refused.end());
        if (!ipv6 && std::find(addresses.begin(), addresses.end(), "::1") != addresses.end()) {
            skippedIPv6 = true;
            continue;
        }
        rows.emplace_back(row, std::cref(c), std::move(addresses));
    }
    for (auto& r : rows) r.join();
    if (skippedIPv6) GTEST_SKIP() << kNoIPv6Loopback << ": the rows that dial it did not run";
}

TEST(ControlSessionIdentityTest, TheAuthorityThePinnedKeyAndTheProtocolNameTheServer) {
    const ControlRequestTarget a = controlRequestTarget("https://wt.example:8443/control");
    const ControlRequestTarget b = controlRequestTarget("https://wt.example:8444/control");
    const corvalis::Bytes key1{4, 1, 2};
    const corvalis::Bytes key2{4, 1, 3};
    // The path does not name a server; an empty pin is no pin.
    EXPECT_EQ(controlSessionIdentity(a, key1),
              controlSessionIdentity(controlRequestTarget("https://wt.example:8443/other"), key1));
    EXPECT_EQ(controlSessionIdentity(a, corvalis::Bytes{}), controlSessionIdentity(a, std::nullopt));
    const std::set<std::string> identities{controlSessionIdentity(a, key1), controlSessionIdentity(a, key2),
                                           controlSessionIdentity(b, key1), controlSessionIdentity(a, std::nullopt),
                                           controlSessionIdentity(b, std::nullopt)};
    EXPECT_EQ(identities.size(), 5U);
    for (const std::string& identity : identities) EXPECT_NE(identity.find("h3"), std::string::npos);
}

TEST(ControlRequestTargetTest, SessionURLs) {
    const ControlRequestTarget t = controlRequestTarget("https://127.0.0.1:4433");
    EXPECT_EQ(t.authority, "127.0.0.1:4433");
    EXPECT_EQ(t.path, "/");
    EXPECT_EQ(controlRequestTarget("https://wt.example:8443/control/v1").path, "/control/v1");
    for (const std::string url : {"https://wt.example/control", "not a url", "https://wt.example:0/",
                                  "https://wt.example:65536/", "https://:443/"}) {
        EXPECT_EQ(errorOf([&] { (void)controlRequestTarget(url); }), "invalid WebTransport session URL: " + url);
    }
    const ControlRequestTarget v6 = controlRequestTarget("https://[::1]:4433/control");
    EXPECT_EQ(v6.host, "::1");
    EXPECT_EQ(v6.port, 4433);
    EXPECT_EQ(v6.authority, "[::1]:4433");
    EXPECT_EQ(controlRequestTarget("https://[2001:db8::7]:8443").authority, "[2001:db8::7]:8443");

    // Literals of both families are dialled as they are; a name at each of its addresses.
    for (const std::string literal : {"127.0.0.1", "::1", "2001:db8::7", "::ffff:127.0.0.1"}) {
        EXPECT_EQ(resolveDialAddresses(literal), std::vector<std::string>{literal});
    }
    const std::vector<std::string> local = resolveDialAddresses("localhost");
    ASSERT_FALSE(local.empty());
    for (const std::string& address : local) EXPECT_TRUE(address == "::1" || address.starts_with("127.")) << address;
    EXPECT_EQ(std::set<std::string>(local.begin(), local.end()).size(), local.size());
    EXPECT_EQ(errorOf([] { (void)resolveDialAddresses("no-such-host.invalid"); }),
              "failed to resolve WebTransport host no-such-host.invalid");
}

}  // namespace
}  // namespace marrowdale::client

namespace marrowdale::client {
namespace {

// The watcher with the services of this build: the preflight over HTTP from a loopback
// server, the control requests over WebTransport to the test control server.
class WatcherOverWebTransportTest : public ::testing::Test {
protected:
    void start(ControlServer::Handler handler, bool ready = true) {
        site = std::make_unique<ControlSite>(std::move(handler), std::map<std::string, std::string>{}, ready);
        control = site->control.get();
        https = site->http.get();
        configuration.serverURL = https->url("/");
        configuration.databaseURL = dir.path() / "client.duckdb";
        configuration.clientID = "client-0001";
        configuration.clientAPIToken = "secret-token";
    }
    ClientControlWatcherResult run(std::int64_t cycles) {
        ClientControlWatcher watcher(configuration, 25, 1'000'000, 1'000'000, nullptr,
                                     [this](const ClientSyncConfiguration&) {
                                         ++syncs;
                                         ClientSyncResult r;
                                         r.message = "synced release_20260501_V3";
                                         return r;
                                     });
        return watcher.run(cycles, [this](const std::string& line) { lines.push_back(line); });
    }
    std::string state(const std::string& key) {
        return contracts::DuckDBDatabase(configuration.databaseURL, true)
            .queryCSV("SELECT \"value\" FROM client_state WHERE \"key\" = '" + key + "'", false);
    }

    marrowdale::testing::TempDir dir;
    std::unique_ptr<ControlSite> site;
    ControlServer* control = nullptr;
    marrowdale::testing::ScriptedHTTPServer* https = nullptr;
    ClientSyncConfiguration configuration;
    std::vector<std::string> lines;
    int syncs = 0;
};

nlohmann::json eventJSON(const std::string& id, const std::string& type, const std::string& title) {
    return {{"event_id", id}, {"event_type", type}, {"created_at", "2026-05-01T09:30:00Z"}, {"priority", "normal"},
            {"title", title}, {"message", "m"}, {"payload", nlohmann::json::object()}};
}

TEST_F(WatcherOverWebTransportTest, NoEventsOneCycle) {
    start([](const nlohmann::json&) {
        nlohmann::json answer = okAnswer();
        answer["batch"] = {{"events", nlohmann::json::array()}, {"transport", "webtransport"}, {"fallback", "https"}};
        return ControlServer::json(answer);
    });
    EXPECT_EQ(run(1), (ClientControlWatcherResult{1, 0, 0, std::nullopt}));
    EXPECT_EQ(https->requestCount("/api/v1/transport/webtransport/preflight"), 1);
    const auto requests = control->requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].request, (nlohmann::json{{"action", "fetch_events"}, {"client_id", "client-0001"},
                                                   {"client_api_token", "secret-token"}, {"limit", 50}}));
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(state("last_control_network_protocol"), "http/1.1\n");
}

TEST_F(WatcherOverWebTransportTest, EventsAreHandledAndAcknowledged) {
    int fetches = 0;
    start([&fetches](const nlohmann::json& request) {
        nlohmann::json answer = okAnswer();
        if (request["action"] == "fetch_events") {
            nlohmann::json events = nlohmann::json::array();
            if (fetches++ == 0) {
                events = {eventJSON("e1", "server_message", "Maintenance tonight"),
                          eventJSON("e2", "sync_required", "New release"),
                          eventJSON("e3", "health_update", "All good")};
            }
            answer["batch"] = {{"events", events}, {"transport", "webtransport"}, {"fallback", "https"}};
        }
        return ControlServer::json(answer);
    });
    EXPECT_EQ(run(2), (ClientControlWatcherResult{2, 3, 1, "e3"}));
    EXPECT_EQ(lines, (std::vector<std::string>{"control event server_message: Maintenance tonight",
                                               "control event sync_required: New release",
                                               "sync finished for e2: synced release_20260501_V3",
                                               "control event health_update: All good"}));
    EXPECT_EQ(syncs, 1);
    std::vector<std::string> actions;
    std::set<std::uint64_t> connections;
    for (const auto& r : control->requests()) {
        actions.push_back(r.request["action"].get<std::string>() +
                          (r.request.contains("event_id") ? " " + r.request["event_id"].get<std::string>() : "") +
                          (r.request.contains("after_event_id") ? " after " + r.request["after_event_id"].get<std::string>()
                                                                : ""));
        connections.insert(r.connection);
    }
    EXPECT_EQ(actions, (std::vector<std::string>{"fetch_events", "ack_event e1", "ack_event e2", "ack_event e3",
                                                 "fetch_events after e3"}));
    EXPECT_EQ(connections.size(), 5U);  // one connection per request
    EXPECT_EQ(https->requestCount("/api/v1/transport/webtransport/preflight"), 5);
    EXPECT_EQ(state("last_control_event_id"), "e3\n");
    EXPECT_EQ(state("last_control_event_type"), "health_update\n");
    EXPECT_EQ(state("last_control_sync_trigger"), "sync_required\n");
}

TEST_F(WatcherOverWebTransportTest, PreflightNotReadyMakesNoConnection) {
    start([](const nlohmann::json&) { return ControlServer::json(okAnswer()); }, false);
    EXPECT_EQ(run(1), (ClientControlWatcherResult{1, 0, 0, std::nullopt}));
    EXPECT_EQ(lines, (std::vector<std::string>{"control channel error: control service paused"}));
    EXPECT_TRUE(control->requests().empty());
}

TEST_F(WatcherOverWebTransportTest, WrongTokenIsACycleError) {
    start([](const nlohmann::json&) { return ControlServer::json(okAnswer()); });
    configuration.clientAPIToken = "wrong-token";
    EXPECT_EQ(run(1), (ClientControlWatcherResult{1, 0, 0, std::nullopt}));
    EXPECT_EQ(lines, (std::vector<std::string>{"control channel error: WebTransport session rejected with status 403: Forbidden"}));
    ASSERT_EQ(control->requests().size(), 1U);
    EXPECT_EQ(control->requests()[0].status, 403);
}

}  // namespace
}  // namespace marrowdale::client

namespace marrowdale::client {
namespace {

std::size_t openFileDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::size_t threads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Every request tears down its endpoint: 200 requests in a row, successful and refused,
// leave no sockets or threads behind (memory: the sanitizer's leak check at exit). Each
// request ends with a pause of its own before its endpoint stops, so the rows of requests
// run side by side: eight callers with 25 each, one after another.
TEST(ControlExchangeTeardownTest, RequestsInARowLeaveNothingBehind) {
    const auto& pki = corvalis::tls::testing::EnginePKI::shared();
    ControlServer server("secret-token", pki.serverCert, pki.serverKey,
                         [](const nlohmann::json&) { return ControlServer::json(okAnswer()); });
    contracts::WebTransportPreflightPayload preflight;
    preflight.ready = true;
    preflight.sessionURL = server.sessionURL();
    preflight.serverPublicKeyX963Base64 = server.publicKeyBase64();
    auto services = defaultControlServices();
    const auto once = [&](const std::string& token) {
        try {
            services->channel(preflight, "client-0001", token)->uploadInventory({});
        } catch (const std::exception&) {
        }
    };
    once("secret-token");  // first use: lazily made process-wide tables
    const std::size_t fds = openFileDescriptors();
    const std::size_t before = threads();
    constexpr int kCallers = 8;
    std::vector<std::thread> callers;
    for (int caller = 0; caller < kCallers; ++caller) {
        callers.emplace_back([&once, caller] {
            for (int i = caller; i < 200; i += kCallers) {
                once(i % 3 == 0 ? "wrong-token" : "secret-token");
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(server.requests().size(), 201U);
    EXPECT_EQ(openFileDescriptors(), fds);
    EXPECT_EQ(threads(), before);
}

// Every exchange of the process runs on one event-loop thread: exchanges from several
// threads at once all get their answers, and one abandoned at its deadline is wound up,
// its socket closed, before its caller hears of the time-out.
TEST(ControlExchangeTeardownTest, ExchangesFromManyThreadsAndAnAbandonedOneLeaveNothingBehind) {
    const auto& pki = corvalis::tls::testing::EnginePKI::shared();
    std::atomic<bool> silent{false};
    ControlServer server("secret-token", pki.serverCert, pki.serverKey, [&silent](const nlohmann::json&) {
        return silent ? ControlServer::Answer{ControlServer::Answer::Kind::never, ""} : ControlServer::json(okAnswer());
    });
    contracts::WebTransportPreflightPayload preflight;
    preflight.ready = true;
    preflight.sessionURL = server.sessionURL();
    preflight.serverPublicKeyX963Base64 = server.publicKeyBase64();
    const auto exchange = [&](std::chrono::milliseconds deadline) {
        return exchangeControlRequest(preflight, "client-0001", "secret-token", "fetch_events",
                                      R"({"action":"fetch_events"})", deadline);
    };
    (void)exchange(10s);  // first use: the loop and lazily made process-wide tables
    const std::size_t fds = openFileDescriptors();
    const std::size_t before = threads();
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                if (nlohmann::json::parse(exchange(20s)).value("ok", false)) ++answered;
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(answered.load(), 20);
    silent = true;
    EXPECT_EQ(errorOf([&] { (void)exchange(1s); }), "WebTransport fetch_events request timed out after 1 s");
    EXPECT_EQ(openFileDescriptors(), fds);
    EXPECT_EQ(threads(), before);
    silent = false;
    EXPECT_TRUE(nlohmann::json::parse(exchange(10s)).value("ok", false));
}

// A stop ends an exchange at once wherever it waits: before it began, in the resolution of
// the session URL's name (a resolver that does not return, as the system's can for a
// minute), or for an answer the server holds back. It fails as stopped, long before its
// deadline, and leaves no socket behind.
TEST(ControlExchangeStopTest, AStopEndsTheExchangeWhereverItWaits) {
    const auto& pki = corvalis::tls::testing::EnginePKI::shared();
    ControlServer server("secret-token", pki.serverCert, pki.serverKey, [](const nlohmann::json&) {
        return ControlServer::Answer{ControlServer::Answer::Kind::never, ""};
    });
    // Blocks until released (at most 20 s), on whatever thread calls it.
    struct Gate {
        std::mutex mutex;
        std::condition_variable wake;
        bool entered = false;
        bool open = false;
    };
    enum class Where { beforeItBegan, inTheResolution, waitingForTheAnswer };
    struct Case {
        const char* name;
        Where where;
        std::size_t requests;
    };
    const Case cases[] = {
        {"stopped before it began", Where::beforeItBegan, 0},
        {"stopped while the name is resolved", Where::inTheResolution, 0},
        {"stopped while the server holds its answer back", Where::waitingForTheAnswer, 1},
    };
    const std::size_t fds = openFileDescriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server.requests().size();
        contracts::WebTransportPreflightPayload preflight;
        preflight.ready = true;
        preflight.sessionURL = "https://control.test:" + std::to_string(server.port()) + "/control";
        preflight.serverPublicKeyX963Base64 = server.publicKeyBase64();
        auto gate = std::make_shared<Gate>();
        ControlAddressResolver resolve = [gate, blocks = c.where == Where::inTheResolution](const std::string&) {
            if (blocks) {
                std::unique_lock lock(gate->mutex);
                gate->entered = true;
                gate->wake.notify_all();
                (void)gate->wake.wait_for(lock, 20s, [&] { return gate->open; });
            }
            return std::vector<std::string>{"127.0.0.1"};
        };
        std::stop_source stopper;
        if (c.where == Where::beforeItBegan) stopper.request_stop();
        std::thread stopping([&] {
            if (c.where == Where::inTheResolution) {
                std::unique_lock lock(gate->mutex);
                (void)gate->wake.wait_for(lock, 20s, [&] { return gate->entered; });
            } else if (c.where == Where::waitingForTheAnswer) {
                for (int i = 0; i < 1000 && server.requests().size() == before; ++i) std::this_thread::sleep_for(20ms);
            }
            stopper.request_stop();
        });
        const auto started = std::chrono::steady_clock::now();
        std::string error = "no error";
        try {
            (void)exchangeControlRequest(preflight, "client-0001", "secret-token", "current_release",
                                         R"({"action":"current_release"})", 40s, nullptr, resolve,
                                         kControlHandshakeLimit, nullptr, stopper.get_token());
        } catch (const ControlRequestStopped& stopped) {
            error = stopped.what();
        } catch (const std::exception& other) {
            error = std::string("another error: ") + other.what();
        }
        const auto took = std::chrono::steady_clock::now() - started;
        stopping.join();
        {
            const std::lock_guard lock(gate->mutex);
            gate->open = true;
        }
        gate->wake.notify_all();
        EXPECT_EQ(error, "WebTransport current_release request stopped");
        EXPECT_LT(took, 5s) << "not the 40 s deadline";
        EXPECT_EQ(server.requests().size() - before, c.requests);
    }
    EXPECT_EQ(openFileDescriptors(), fds);
}

}  // namespace
}  // namespace marrowdale::client

namespace marrowdale::client {
namespace {

/// The files of a release of two files (a mod and a tool) by the path the HTTP server serves
/// them under, and the release's descriptor.
struct TwoFileRelease {
    static constexpr const char* kRelease = "release_20260501_V3";
    std::map<std::string, std::string> files;
    nlohmann::json descriptor;

    TwoFileRelease() {
        marrowdale::testing::TempDir scratch;
        const auto sha256Of = [&](const std::string& content) {
            marrowdale::testing::writeFile(scratch.path() / "f", content);
            return marrowdale::testing::sha256OfFile(scratch.path() / "f");
        };
        const std::string base = std::string("/downloads/releases/") + kRelease + "/";
        std::string manifest;
        for (const auto& [section, name, content] : std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"mods", "a.jar", "mod a"}, {"tools", "helper", "#!/bin/sh\n"}}) {
            files[base + "client-files/" + section + "/" + name] = content;
            manifest += section + "\t" + name + "\t" + std::to_string(content.size()) + "\tsha256:" + sha256Of(content) +
                        "\t" + base.substr(1) + "client-files/" + section + "/" + name + "\n";
        }
        files[base + "client-sync-manifest.tsv"] = manifest;
        descriptor = {{"release_id", kRelease},
                      {"created_at", "2026-05-01T09:00:00Z"},
                      {"status", "active"},
                      {"server_key", "k"},
                      {"manifest_url", base.substr(1) + "client-sync-manifest.tsv"},
                      {"client_zip_url", base.substr(1) + "client.zip"},
                      {"client_zip_sha256", sha256Of("zip")},
                      {"mrpack_url", base.substr(1) + "modpack.mrpack"},
                      {"mrpack_sha256", sha256Of("mrpack")},
                      {"notes", ""}};
    }
};

/// A release of two files over HTTP on loopback, its preflight, and a control server that
/// hands out `events` on the first fetch_events and acknowledges every write action; a game
/// directory and a data home for the client.
struct ControlledRelease : ControlSite {
    marrowdale::testing::TempDir game;
    marrowdale::testing::TempDir home;

    explicit ControlledRelease(nlohmann::json events, TwoFileRelease release = {}, const std::string& sessionHost = {})
        : ControlSite(
              [descriptor = release.descriptor, events = std::move(events),
               fetched = std::make_shared<int>(0)](const nlohmann::json& request) {
                  nlohmann::json answer = okAnswer();
                  if (request["action"] == "current_release") {
                      answer["current_release"] = descriptor;
                  } else if (request["action"] == "fetch_events") {
                      answer["batch"] = {{"events", (*fetched)++ == 0 ? events : nlohmann::json::array()},
                                         {"transport", "webtransport"},
                                         {"fallback", "https"}};
                  } else if (request["action"] != "ack_event") {
                      answer["ack"] = {{"ok", true}, {"client_id", request["client_id"]}};
                  }
                  return ControlServer::json(answer);
              },
              std::move(release.files), true, sessionHost) {}

    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        for (const auto& r : control->requests()) {
            // A session whose request is still being read has none yet.
            if (r.request.is_object()) out.push_back(r.request["action"].get<std::string>());
        }
        return out;
    }
};

// A sync with a token: the release descriptor comes over WebTransport, the files over
// HTTP, and the run report, the inventory and the defaults go back in that order, each on
// a connection of its own.
TEST(SyncOverWebTransportTest, ReleaseAndReportsTravelOverTheControlChannel) {
    ControlledRelease site(nlohmann::json::array());
    ClientSyncConfiguration c;
    c.serverURL = site.http->url("/");
    c.minecraftDirectory = site.game.path();
    c.marrowdaleHome = site.home.path();
    c.databaseURL = site.home.path() / "client.duckdb";
    c.allowWhileMinecraftRunning = true;
    c.reportToServer = true;
    c.manageJavaRuntime = false;
    c.retryPolicy = ClientHTTPRetryPolicy(1, 30, 0);
    c.clientID = "client-0001";
    c.clientAPIToken = "secret-token";
    const ClientSyncResult result = ClientSyncEngine(c).sync(false);
    EXPECT_EQ(result.result, "ok") << result.message;
    EXPECT_EQ(result.targetReleaseID, TwoFileRelease::kRelease);
    EXPECT_EQ(result.filesDownloaded, 2);

    std::vector<std::string> actions;
    std::set<std::uint64_t> connections;
    for (const auto& r : site.control->requests()) {
        actions.push_back(r.request["action"].get<std::string>());
        connections.insert(r.connection);
    }
    EXPECT_EQ(actions, (std::vector<std::string>{"current_release", "sync_run_report", "inventory_upload",
                                                 "defaults_events_upload"}));
    EXPECT_EQ(connections.size(), 4U);
    EXPECT_EQ(site.control->requests().at(1).request["status_report"]["status"], "synced");
}

}  // namespace
}  // namespace marrowdale::client

namespace marrowdale::client {
namespace {

// `marrowdale-client-sync watch`: a sync_required event runs a sync that reports back, the
// event is acknowledged, and SIGTERM ends the program with status 0.
TEST(WatchProgramTest, SyncRequiredEventRunsASyncAndSigtermStopsIt) {
    ControlledRelease site(nlohmann::json::array({{{"event_id", "e1"},
                                                  {"event_type", "sync_required"},
                                                  {"created_at", "2026-05-01T09:30:00Z"},
                                                  {"priority", "high"},
                                                  {"title", "New release"},
                                                  {"message", "m"},
                                                  {"payload", nlohmann::json::object()}}}));
    const std::string program = (marrowdale::testing::binaryDir() / "bin/marrowdale-client-sync-loopback").string();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::vector<std::string> argv = {program, "watch", "--server-url", site.http->url("/"),
                                           "--client-api-token", "secret-token", "--client-id", "client-0001",
                                           "--minecraft-dir", site.game.path().string(),
                                           "--marrowdale-home", site.home.path().string(),
                                           "--allow-while-running", "--skip-java-repair"};
    const std::string homeVariable = "HOME=" + site.home.path().string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::putenv(const_cast<char*>(homeVariable.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    bool signalled = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (true) {
        // Stop once the event is acknowledged and the next (empty) fetch has been made.
        const auto actions = site.actions();
        if (!signalled && (std::count(actions.begin(), actions.end(), "fetch_events") >= 2 ||
                           std::chrono::steady_clock::now() > deadline)) {
            ::kill(pid, SIGTERM);
            signalled = true;
        }
        if (signalled && std::chrono::steady_clock::now() > deadline + std::chrono::seconds(30)) {
            ::kill(pid, SIGKILL);  // it did not end on SIGTERM: its output ends now, and the test fails
        }
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(text.starts_with("Marrowdale Tern Control Watcher\nServer: " + site.http->url("/") +
                                 "\ncontrol event sync_required: New release\nsync finished for e1: "))
        << text;
    const auto actions = site.actions();
    ASSERT_GE(actions.size(), 7U);
    EXPECT_EQ(std::vector<std::string>(actions.begin(), actions.begin() + 7),
              (std::vector<std::string>{"fetch_events", "current_release", "sync_run_report", "inventory_upload",
                                        "defaults_events_upload", "ack_event", "fetch_events"}));
    EXPECT_EQ(site.control->requests().at(6).request["after_event_id"], "e1");
}

/// Starts `argv` with `hosts` in place of /etc/hosts, in a mount namespace of the child's own;
/// -1 when this system gives the test none.
pid_t spawnWithHosts(const std::vector<std::string>& argv, const std::string& hosts, int outputFD,
                     const std::string& homeVariable) {
    const auto enter = [&hosts] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    };
    const pid_t probe = ::fork();
    if (probe == 0) ::_exit(enter() ? 0 : 1);
    int status = 0;
    if (probe < 0 || ::waitpid(probe, &status, 0) != probe || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!enter()) ::_exit(126);
        ::dup2(outputFD, STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::putenv(const_cast<char*>(homeVariable.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// `watch` against a control server on 127.0.0.1 whose session URL names "localhost", which
// resolves to ::1 first, where the server's port answers nothing: the addresses are raced, so
// the event is handled without waiting out a handshake limit, and the later requests go
// straight to the address that answered.
TEST(WatchProgramTest, ANameWhoseFirstAddressAnswersNothingCostsNoHandshakeLimit) {
    ControlledRelease site(nlohmann::json::array({{{"event_id", "e1"},
                                                  {"event_type", "sync_required"},
                                                  {"created_at", "2026-05-01T09:30:00Z"},
                                                  {"priority", "high"},
                                                  {"title", "New release"},
                                                  {"message", "m"},
                                                  {"payload", nlohmann::json::object()}}}),
                           TwoFileRelease{}, "localhost");
    if (!hasIPv6Loopback()) GTEST_SKIP() << kNoIPv6Loopback;
    const WatchedAddress filtered("::1", site.control->port());
    ASSERT_TRUE(filtered.bound());
    marrowdale::testing::TempDir scratch;
    const std::string hosts = (scratch.path() / "hosts").string();
    marrowdale::testing::writeFile(hosts, "::1 localhost\n127.0.0.1 localhost\n");
    const std::string program = (marrowdale::testing::binaryDir() / "bin/marrowdale-client-sync-loopback").string();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::vector<std::string> argv = {program, "watch", "--server-url", site.http->url("/"),
                                           "--client-api-token", "secret-token", "--client-id", "client-0001",
                                           "--minecraft-dir", site.game.path().string(),
                                           "--marrowdale-home", site.home.path().string(),
                                           "--allow-while-running", "--skip-java-repair"};
    const pid_t pid = spawnWithHosts(argv, hosts, out[1], "HOME=" + site.home.path().string());
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        GTEST_SKIP() << "no mount namespace for a hosts file of the test's own";
    }
    std::string text;
    bool signalled = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (true) {
        const auto actions = site.actions();
        if (!signalled && (std::count(actions.begin(), actions.end(), "fetch_events") >= 2 ||
                           std::chrono::steady_clock::now() > deadline)) {
            ::kill(pid, SIGTERM);
            signalled = true;
        }
        if (signalled && std::chrono::steady_clock::now() > deadline + std::chrono::seconds(30)) {
            ::kill(pid, SIGKILL);
        }
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(text.find("sync finished for e1: ") != std::string::npos) << text;
    const auto actions = site.actions();
    ASSERT_GE(actions.size(), 7U);
    EXPECT_EQ(std::vector<std::string>(actions.begin(), actions.begin() + 7),
              (std::vector<std::string>{"fetch_events", "current_release", "sync_run_report", "inventory_upload",
                                        "defaults_events_upload", "ack_event", "fetch_events"}));
    // The filtered address was tried by the first request's race, which the live address won
    // and which closed its handshake there; later requests went to the live address first.
    EXPECT_GE(filtered.connections(), 1U);
    EXPECT_LT(filtered.connections(), 7U);
    EXPECT_GE(filtered.closedConnections(), 1U);
}

// While `watch` keeps its database open, a `sync` in another process records its run: the
// watcher hands the file over and writes its row again afterwards. A watcher killed
// outright loses none of the rows written.
TEST(WatchProgramTest, ASyncInAnotherProcessRecordsItsRunWhileTheWatcherRuns) {
    ControlledRelease site(nlohmann::json::array());
    const std::string program = (marrowdale::testing::binaryDir() / "bin/marrowdale-client-sync-loopback").string();
    const auto argumentsFor = [&](const std::string& command) {
        return std::vector<std::string>{command, "--server-url", site.http->url("/"),
                                        "--client-api-token", "secret-token", "--client-id", "client-0001",
                                        "--minecraft-dir", site.game.path().string(),
                                        "--marrowdale-home", site.home.path().string(),
                                        "--db", (site.home.path() / "client.duckdb").string(),
                                        "--allow-while-running", "--skip-java-repair"};
    };
    const auto fetches = [&] {
        const auto actions = site.actions();
        return std::count(actions.begin(), actions.end(), "fetch_events");
    };
    const auto waitForFetches = [&](std::ptrdiff_t count) {
        for (int i = 0; i < 900 && fetches() < count; ++i) std::this_thread::sleep_for(100ms);
        return fetches() >= count;
    };
    const std::vector<std::string> watchArguments = argumentsFor("watch");
    const std::string homeVariable = "HOME=" + site.home.path().string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::putenv(const_cast<char*>(homeVariable.c_str()));
        std::vector<char*> args{const_cast<char*>(program.c_str())};
        for (const auto& a : watchArguments) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    const bool watching = waitForFetches(3);
    const platform::ProcessResult sync =
        watching ? platform::runProcess(program, argumentsFor("sync"), {.timeLimit = 120s}) : platform::ProcessResult{};
    const std::ptrdiff_t afterSync = fetches();
    const bool wroteAgain = waitForFetches(afterSync + 3);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(watching);
    EXPECT_TRUE(sync.succeeded()) << sync.output;
    EXPECT_TRUE(wroteAgain);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const contracts::DuckDBDatabase db(site.home.path() / "client.duckdb", true);
    EXPECT_EQ(db.queryCSV("SELECT result, target_release_id FROM sync_runs", false),
              std::string("ok,") + TwoFileRelease::kRelease + "\n");
    // The watcher's row, written after the sync's record.
    EXPECT_EQ(db.queryScalar("SELECT count(*) FROM client_state WHERE \"key\" = 'last_control_network_protocol' "
                             "AND updated_at > (SELECT max(finished_at) FROM sync_runs)"),
              "1");
}

}  // namespace
}  // namespace marrowdale::client

namespace marrowdale::client {
namespace {

// Without a usable key in the preflight the server is checked against the system roots
// (here the test CA through SSL_CERT_FILE) and the session URL's host name.
TEST(ControlTrustTest, SystemRootsWhenThePreflightHasNoUsableKey) {
    const auto& pki = corvalis::tls::testing::EnginePKI::shared();
    marrowdale::testing::TempDir dir;
    std::string ca = pki.caCert;
    if (ca.rfind("-----BEGIN", 0) != 0) ca = marrowdale::testing::readFile(ca);
    marrowdale::testing::writeFile(dir.path() / "ca.pem", ca);
    ::setenv("SSL_CERT_FILE", (dir.path() / "ca.pem").c_str(), 1);
    ControlServer server("secret-token", pki.serverCert, pki.serverKey,
                         [](const nlohmann::json&) { return ControlServer::json(okAnswer()); });
    contracts::WebTransportPreflightPayload preflight;
    preflight.ready = true;
    preflight.sessionURL = "https://localhost:" + std::to_string(server.port()) + "/control";
    auto services = defaultControlServices();
    for (const std::optional<std::string>& key :
         {std::optional<std::string>(), std::optional<std::string>("not base64!"), std::optional<std::string>("")}) {
        preflight.serverPublicKeyX963Base64 = key;
        EXPECT_EQ(errorOf([&] { (void)services->channel(preflight, "client-0001", "secret-token")->uploadInventory({}); }),
                  "WebTransport inventory_upload returned no acknowledgement")
            << key.value_or("<none>");
    }
    EXPECT_EQ(server.requests().size(), 3U);
    ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace marrowdale::client
