// Our WebTransportClient against our WebTransportServer over real HTTP/3 and
// QUIC connections on the in-memory link: bidi echo of 100 KiB, uni streams
// and datagrams both ways, close with code and reason both ways, drain,
// abort, the session quota (429), an unknown path (404), a plain request
// (404 "Not Found"), and a pinned server key against a wrong pin.
#include <gtest/gtest.h>

#include "corvalis/webtransport/session/webtransport_client.h"
#include "corvalis/webtransport/session/webtransport_server.h"
#include "corvalis/x509/pem_loader.h"
#include "corvalis/x509/signing_key.h"
#include "engine_test_pki.h"
#include "support/client_server_link.h"

namespace corvalis::webtransport::testing {
namespace {

// Drives client and server through coroutines that run() executes, and treats the empty string it
// returns as success. Each test builds its own WTFixture, so no session, quota or connection state
// carries over. What one end does reaches the other only through the link, so the far end's state
// is awaited with settle() before it is checked. Server-side echo loops run beside the client's
// work as spawned coroutines and leave their errors in a shared string. Expected errors are caught
// inside the coroutine and their text kept in a local, because the ASSERT macros contain a plain
// return, which a coroutine cannot have.
TEST(WebTransportClientServerTest, EchoOf100KiBUniStreamsAndDatagramsBothWays) {
    WTFixture f;
    auto [client, server] = f.open();
    ASSERT_TRUE(client && server);
    // The session ID is the stream ID of the CONNECT request that opened the session, so both ends
    // must arrive at the same number.
    EXPECT_EQ(client->sessionID(), server->sessionID());
    // The answer has three states: an unset optional would fail here too, and ClientStateRules
    // checks that it is unset before initialize().
    EXPECT_EQ(f.client->peerSupportsWebTransport(), std::optional<bool>(true));
    EXPECT_EQ(f.client->activeSessionCount(), 1u);
    EXPECT_EQ(f.client->debugDescription(), "WebTransportClient(state=ready, remote=" +
                                                f.link.client->remoteAddress().description() +
                                                ", activeSessions=1, totalSessions=1)");

    std::string serverFailure;
    // The loop ends when next() yields an empty value. The init-capture gives the lambda its own
    // shared_ptr to the session instead of a reference to the structured binding.
    quic::testing::spawn(f.link, [&, server = server]() -> asio::awaitable<void> {
        while (auto stream = co_await server->incomingBidirectionalStreams().next()) {
            Bytes all = co_await readAll(*stream);
            co_await stream->write(all);
            co_await stream->closeWrite();
        }
    }, &serverFailure, nullptr);
    // A unidirectional stream carries data one way only, so the answer has to travel on a new
    // stream that the server opens itself.
    quic::testing::spawn(f.link, [&, server = server]() -> asio::awaitable<void> {
        while (auto stream = co_await server->incomingUnidirectionalStreams().next()) {
            Bytes all = co_await readAll(*stream);
            auto reply = co_await server->openUnidirectionalStream();
            Bytes answer = text("server got ");
            answer.insert(answer.end(), all.begin(), all.end());
            co_await reply.write(answer);
            co_await reply.closeWrite();
        }
    }, &serverFailure, nullptr);
    quic::testing::spawn(f.link, [&, server = server]() -> asio::awaitable<void> {
        while (auto datagram = co_await server->incomingDatagrams().next()) {
            // The prefix proves that the datagram the client gets back was built by the server's
            // loop.
            Bytes echo = text("dg:");
            echo.insert(echo.end(), datagram->begin(), datagram->end());
            co_await server->sendDatagram(echo);
        }
    }, &serverFailure, nullptr);

    const Bytes data = pattern(100 * 1024, 3);
    Bytes echoed, uniReply, datagramReply;
    ASSERT_EQ(f.run([&, client = client]() -> asio::awaitable<void> {
        auto stream = co_await client->openBidirectionalStream();
        // 102400 bytes in steps of 8192 make 13 writes: twelve full ones up to offset 98304, then
        // one of 4096, which std::min cuts to what is left.
        for (std::size_t at = 0; at < data.size(); at += 8192) {
            const std::size_t n = std::min<std::size_t>(8192, data.size() - at);
            co_await stream.write(Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                        data.begin() + static_cast<std::ptrdiff_t>(at + n)));
        }
        // The server echoes only after it has read the stream to its end, so without this the
        // readAll below would wait for an echo that is not coming.
        co_await stream.closeWrite();
        echoed = co_await readAll(stream);
        auto uni = co_await client->openUnidirectionalStream();
        co_await uni.write(text("hello"));
        co_await uni.closeWrite();
        auto reply = co_await client->incomingUnidirectionalStreams().next();
        // If the queue has ended there is no stream to read; uniReply then stays empty and the
        // comparison after the run fails. The datagram below is handled the same way.
        if (reply) uniReply = co_await readAll(*reply);
        co_await client->sendDatagram(text("ping"));
        auto d = co_await client->incomingDatagrams().next();
        if (d) datagramReply = *d;
    }), "");
    EXPECT_EQ(echoed, data);
    EXPECT_EQ(uniReply, text("server got hello"));
    EXPECT_EQ(datagramReply, text("dg:ping"));
    // Read before the client closes, so that errors the server loops may meet while the connection
    // goes down do not count.
    EXPECT_EQ(serverFailure, "");

    // Closing the client closes its sessions (code 0) and then the connection; the server's
    // session ends with it. (Its CLOSE capsule can be overtaken here: the QUIC connection sends
    // nothing but CONNECTION_CLOSE once it closes, and the link moves no packet in between.)
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> { co_await f.client->close(); }), "");
    EXPECT_TRUE(f.client->isClosed());
    EXPECT_EQ(client->state(), WebTransportSessionState::closed(WebTransportSessionCloseInfo::noError()));
    EXPECT_EQ(f.client->activeSessionCount(), 0u);
    // The HTTP/3 connection is gone after close(), so anything to be checked on it must be read
    // earlier.
    EXPECT_EQ(f.client->h3Connection(), nullptr);
    ASSERT_TRUE(f.settle([&, server = server] { return server->isClosed(); }));
}

// A stream leaves its session once both its directions are over: ended normally, reset, or
// with reading stopped. Sixty streams one after another leave no more than one in the tables,
// and none once they are all over; the HTTP/3 priority table forgets them too.
TEST(WebTransportClientServerTest, StreamsLeaveTheirSessionWhenTheyEnd) {
    WTFixture f;
    auto [client, server] = f.open();
    ASSERT_TRUE(client && server);
    std::string serverFailure;
    quic::testing::spawn(f.link, [&, server = server]() -> asio::awaitable<void> {
        while (auto stream = co_await server->incomingBidirectionalStreams().next()) {
            // C++ forbids co_await inside a catch handler, so the handler only sets this flag and
            // the reset is awaited after it.
            bool failed = false;
            try {
                Bytes all = co_await readAll(*stream);
                co_await stream->write(all);
                co_await stream->closeWrite();
            } catch (const std::exception&) {
                failed = true;  // reset or stopped by the client
            }
            // Ends the server's own sending direction as well; a stream whose echo failed would
            // otherwise stay half open in the server's session.
            if (failed) co_await stream->reset(0);
        }
    }, &serverFailure, nullptr);
    // The data is thrown away, but it must be read to the end for the stream to finish on the
    // server's side.
    quic::testing::spawn(f.link, [&, server = server]() -> asio::awaitable<void> {
        while (auto stream = co_await server->incomingUnidirectionalStreams().next()) (void)co_await readAll(*stream);
    }, &serverFailure, nullptr);

    enum class Ending { echoed, resetByClient, readingStopped, unidirectional };
    // Picked by i % 4, so sixty rounds use each ending 15 times, which is where the 15 expected
    // echoes come from.
    const Ending endings[] = {Ending::echoed, Ending::resetByClient, Ending::readingStopped, Ending::unidirectional};
    std::size_t mostHeld = 0;
    std::size_t echoes = 0;
    const Bytes data = pattern(3000, 5);
    ASSERT_EQ(f.run([&, client = client]() -> asio::awaitable<void> {
        for (int i = 0; i < 60; ++i) {
            const Ending ending = endings[i % 4];
            if (ending == Ending::unidirectional) {
                auto uni = co_await client->openUnidirectionalStream();
                co_await uni.write(data);
                co_await uni.closeWrite();
            } else {
                auto stream = co_await client->openBidirectionalStream();
                co_await stream.write(data);
                if (ending == Ending::resetByClient) {
                    // The client neither closes nor reads after the reset, yet the count taken
                    // below must already be back at zero.
                    co_await stream.reset(1);
                } else {
                    co_await stream.closeWrite();
                    if (ending == Ending::readingStopped) {
                        // Writing is already closed at this point, so stopping the reading side
                        // ends the second direction without waiting for the echo.
                        co_await stream.stopReading(2);
                    } else if (co_await readAll(stream) == data) {
                        ++echoes;
                    }
                }
            }
            // Sampled between two streams, after the last operation on one and before the next is
            // opened, so the expected maximum is 0 and not 1. There is no settle() here: the
            // client must have dropped the stream by the time that operation returns.
            mostHeld = std::max(mostHeld, client->activeStreamCount());
        }
    }), "");
    EXPECT_EQ(echoes, 15u);
    EXPECT_EQ(mostHeld, 0u);
    EXPECT_EQ(client->activeStreamCount(), 0u);
    // The server learns of the last endings over the link, so its count may reach zero later than
    // the client's.
    ASSERT_TRUE(f.settle([&, server = server] { return server->activeStreamCount() == 0; }))
        << "the server's session still holds " << server->activeStreamCount() << " streams";
    ASSERT_NE(f.client->h3Connection(), nullptr);
    EXPECT_EQ(f.client->h3Connection()->streamPriorities().allStreamPriorities().size(), 0u);
    EXPECT_EQ(f.client->h3Connection()->streamPriorities().activeResponseStreamCount(), 0u);
    // Resetting or stopping single streams must leave the session itself open.
    EXPECT_TRUE(client->isEstablished());
    EXPECT_EQ(serverFailure, "");
}

// The parameter says who closes: true for the client, false for the server. The class adds no
// members because the test body builds its own WTFixture.
class WebTransportClientServerCloseTest : public ::testing::TestWithParam<bool> {};

TEST_P(WebTransportClientServerCloseTest, CloseCodeAndReasonReachThePeer) {
    const bool clientCloses = GetParam();
    WTFixture f;
    auto [client, server] = f.open();
    ASSERT_TRUE(client && server);
    auto closer = clientCloses ? client : server;
    auto peer = clientCloses ? server : client;
    // Code and reason differ between the two directions, so a value from the wrong side would show
    // up in the comparison.
    const WebTransportSessionCloseInfo info{clientCloses ? 4242u : 17u, clientCloses ? "client leaves" : "server leaves"};
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> { co_await closer->close(info); }), "");
    ASSERT_TRUE(f.settle([&] { return peer->isClosed(); }));
    // The peer must hold exactly the code and reason the closer gave, both as close info and
    // inside its closed state.
    EXPECT_EQ(peer->closeInfo(), info);
    EXPECT_EQ(peer->state(), WebTransportSessionState::closed(info));
}

// Bool() supplies false and true, so the test runs once for each closing side.
INSTANTIATE_TEST_SUITE_P(BothWays, WebTransportClientServerCloseTest, ::testing::Bool());

TEST(WebTransportClientServerTest, DrainAndAbort) {
    WTFixture f;
    auto [client, server] = f.open();
    ASSERT_TRUE(client && server);
    // Draining only announces that the session is to wind down; it does not close it, which is why
    // the client can still abort it afterwards.
    ASSERT_EQ(f.run([&, server = server]() -> asio::awaitable<void> { co_await server->drain(); }), "");
    ASSERT_TRUE(f.settle([&, client = client] { return client->isDraining(); }));
    ASSERT_EQ(f.run([&, client = client]() -> asio::awaitable<void> { co_await client->abort(5); }), "");
    // The aborting side records the given code with a fixed reason text.
    EXPECT_EQ(client->state(), WebTransportSessionState::closed({5, "Session aborted"}));
    ASSERT_TRUE(f.settle([&, server = server] { return server->isClosed(); }));
    // An abort carries no close message to the peer: the server's session ends without close info,
    // unlike after close() with a code and reason.
    EXPECT_FALSE(server->closeInfo().has_value());
}

TEST(WebTransportClientServerTest, QuotaAnswers429AndUnknownPath404) {
    // The quota is one session, and the open() below uses it up, so every later connect meets a
    // full server.
    WTFixture f(1, {"/wt"});
    auto [first, admitted] = f.open();
    ASSERT_TRUE(first && admitted);
    std::vector<std::string> errors;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        // The path is checked before the quota: /other gets 404 although the quota is full. The
        // path given to this overload keeps its query, so "/wt?x=1" does not match the served
        // "/wt" and gets 404 as well.
        for (std::string path : {"/wt", "/other", "/wt?x=1"}) {
            try {
                co_await f.client->connect("https", "localhost:4433", path);
            } catch (const WebTransportError& e) {
                errors.push_back(e.what());
            }
        }
    }), "");
    EXPECT_EQ(errors, (std::vector<std::string>{"WebTransport session rejected with status 429: Too Many Requests",
                                                "WebTransport session rejected with status 404: Not Found",
                                                "WebTransport session rejected with status 404: Not Found"}));
    // Rejected requests must not appear in the server's queue of sessions to accept.
    EXPECT_EQ(f.server->incomingSessions().size(), 0u);
    EXPECT_TRUE(first->isEstablished());
}

TEST(WebTransportClientServerTest, PlainRequestsWithoutAHandlerGet404NotFound) {
    WTFixture f;
    std::int64_t status = 0;
    std::string body;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        // Only the HTTP/3 connection is set up; the GET below goes straight through it, without a
        // WebTransport session.
        co_await f.client->initialize();
        http3::HTTP3Request request(http3::HTTPMethod::get, "https", "localhost:4433", "/index.html");
        auto response = co_await f.client->h3Connection()->sendRequest(std::move(request));
        // Taken before the body, because the next statement gives up the response as an rvalue.
        status = response.status;
        auto responseBody = std::move(response).body();
        body = co_await responseBody.text(1000);
    }), "");
    EXPECT_EQ(status, 404);
    EXPECT_EQ(body, "Not Found");
}

// Verification stays on and self-signed certificates stay disallowed, so the pin is tested with
// the ordinary checks in force.
tls::TLSConfiguration pinnedClientTLS(Bytes pin) {
    tls::TLSConfiguration configuration = tls::TLSConfiguration::client("localhost", {"h3"});
    configuration.expectedPeerPublicKey = std::move(pin);
    configuration.verifyPeer = true;
    configuration.allowSelfSigned = false;
    return configuration;
}

TEST(WebTransportClientServerTest, APinnedServerKeyOpensASessionAndAWrongPinFails) {
    const auto& pki = tls::testing::EnginePKI::shared();
    // The right pin comes from the very key the server signs with. The wrong one is a freshly
    // generated P-256 key: well formed, but not the server's.
    const Bytes rightPin = x509::PEMLoader::loadCertificateAndKey(pki.serverCert, pki.serverKey).signingKey.publicKeyBytes();
    const Bytes wrongPin = x509::SigningKey::generateP256().publicKeyBytes();
    {
        LinkConfig config = SessionLink::defaultConfig();
        // Replaces the link's whole client configuration instead of adjusting it. The pin is
        // captured by reference, so it is declared outside the block and outlives the fixture.
        config.mutateClientTLS = [&](tls::TLSConfiguration& tls) { tls = pinnedClientTLS(rightPin); };
        WTFixture f(1, {"/wt"}, config);
        auto [client, server] = f.open();
        ASSERT_TRUE(client && server);
        EXPECT_TRUE(client->isEstablished());
    }
    {
        LinkConfig config = SessionLink::defaultConfig();
        config.mutateClientTLS = [&](tls::TLSConfiguration& tls) { tls = pinnedClientTLS(wrongPin); };
        WTFixture f(1, {"/wt"}, config);
        std::string error;
        ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
            // initialize() is called directly instead of open(), since the failure is expected
            // before any session exists. If nothing were thrown, error would stay empty and the
            // search for the message below would fail.
            try {
                co_await f.client->initialize();
            } catch (const WebTransportError& e) {
                EXPECT_EQ(e.kind(), WebTransportError::Kind::http3Error);
                error = e.what();
            }
        }), "");
        EXPECT_NE(error.find("Failed to initialize HTTP/3 connection"), std::string::npos) << error;
        // A failed initialize() puts the client back to idle, not to ready or closed.
        EXPECT_EQ(f.client->state(), WebTransportClient::State::idle);
        EXPECT_EQ(f.server->incomingSessions().size(), 0u);
    }
}

TEST(WebTransportClientServerTest, ClientStateRules) {
    WTFixture f;
    EXPECT_FALSE(f.client->peerSupportsWebTransport().has_value());
    std::vector<std::string> errors;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        try {
            // Called before initialize() on purpose: the state check must refuse it.
            co_await f.client->connect("https", "localhost", "/wt");
        } catch (const WebTransportError& e) {
            errors.push_back(e.what());
        }
        co_await f.client->initialize();
        try {
            co_await f.client->initialize();
        } catch (const WebTransportError& e) {
            errors.push_back(e.what());
        }
        try {
            // The space makes the host invalid. The client is ready by now, so the error is about
            // the URL and not about the state.
            co_await f.client->connect("https://bad host/wt");
        } catch (const WebTransportError& e) {
            errors.push_back(e.what());
        }
        co_await f.client->close();
        // Closing a second time must pass without an error.
        co_await f.client->close();
    }), "");
    // The texts stand in call order, so a call that failed to throw would leave a gap and break
    // the comparison.
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "WebTransport internal error: Client not ready (state: idle). Call initialize() first.",
                          "WebTransport internal error: Client already initialized (state: ready)",
                          "WebTransport internal error: Invalid URL: https://bad host/wt"}));
    EXPECT_TRUE(f.client->isClosed());
    // The client's close leaves the server listening; maxSessions=1 is the fixture's default
    // quota.
    EXPECT_EQ(f.server->debugDescription(), "WebTransportServer(state=listening, maxSessions=1)");
}

TEST(WebTransportClientServerTest, AURLSendsItsPathWithoutTheQueryAndAnEmptyPathAsSlash) {
    // The server serves just these two paths, so an opened session proves which path was sent. The
    // quota of four leaves room for both sessions.
    WTFixture f(4, {"/wt", "/"});
    std::vector<std::string> opened;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        co_await f.client->initialize();
        // The first URL must arrive as "/wt", without query and fragment, and the second, which
        // has no path, as "/". The connection is already up, so the missing port does not matter.
        const std::vector<std::string> urls{"https://localhost:4433/wt?x=1#frag", "https://localhost"};
        for (const auto& url : urls) {
            auto session = co_await f.client->connect(url);
            opened.push_back(session->isEstablished() ? "open" : "not open");
        }
    }), "");
    EXPECT_EQ(opened, (std::vector<std::string>{"open", "open"}));
    EXPECT_EQ(f.client->totalSessions(), 2u);
}

TEST(WebTransportClientServerTest, ClientSettingsAnnounceWebTransportWhateverTheConfiguredOnesSay) {
    WTFixture f;
    WebTransportClient::Configuration configuration;
    // Both switches are turned off on purpose. WebTransport needs extended CONNECT and HTTP/3
    // datagrams, so the client must announce them regardless.
    configuration.settings.enableConnectProtocol = false;
    configuration.settings.enableH3Datagram = false;
    configuration.maxSessions = 3;
    // A second client is built on the link's client connection to carry this configuration; the
    // fixture's own client is not initialized in this test.
    auto client = WebTransportClient::create(f.link.client, configuration);
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> { co_await client->initialize(); }), "");
    const auto& local = client->h3Connection()->localSettings();
    EXPECT_TRUE(local.enableConnectProtocol);
    EXPECT_TRUE(local.enableH3Datagram);
    // The announced limit comes from maxSessions in the client's configuration.
    EXPECT_EQ(local.webtransportMaxSessions, std::optional<std::uint64_t>(3));
}

TEST(WebTransportClientServerTest, APeerSessionLimitOfZeroRefusesBeforeAnythingIsSent) {
    // With a quota of zero the connection still comes up; it is connect() that must refuse.
    WTFixture f(0);
    std::string error;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        co_await f.client->initialize();
        try {
            co_await f.client->connect("https", "localhost:4433", "/wt");
        } catch (const WebTransportError& e) {
            error = e.what();
        }
    }), "");
    // This is the client's own limit error, not the "rejected with status 429" text that a
    // server's answer produces, which shows that the refusal was made locally.
    EXPECT_EQ(error, "Maximum WebTransport sessions exceeded (limit: 0)");
    // A refused attempt does not count towards the total.
    EXPECT_EQ(f.client->totalSessions(), 0u);
}

}  // namespace
}  // namespace corvalis::webtransport::testing
