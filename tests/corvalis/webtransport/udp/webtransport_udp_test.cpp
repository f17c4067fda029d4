// Our WebTransportClient and WebTransportServer over real UDP on 127.0.0.1
// (ephemeral port): a bidi echo of 100 KiB, uni streams and datagrams both
// ways, drain, close with code and reason and abort both ways, the session
// quota (429), an unknown path (404), a pinned server key and a wrong pin,
// and a connect made while the last session waits for the server's lost FIN.
// Every loop is bounded in count and time. (g++ 12 mishandles braced
// temporaries inside co_await expressions: values are named.)
#include <gtest/gtest.h>

#include <chrono>

#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/webtransport/session/webtransport_client.h"
#include "corvalis/webtransport/session/webtransport_http3.h"
#include "corvalis/webtransport/session/webtransport_server.h"
#include "corvalis/x509/pem_loader.h"
#include "corvalis/x509/signing_key.h"
#include "engine_test_pki.h"
#include "spawned_task.h"

namespace corvalis::webtransport {
namespace {

using namespace std::chrono_literals;
using tls::testing::EnginePKI;

// With a pin, the configuration gets that one expected key and no root certificates; without one,
// the test PKI's CA is the only root. The tests rely on this split: a pinned connection that opens
// did so because of the key, not because the CA vouched for the server.
quic::QUICConfiguration clientQUIC(std::optional<Bytes> pin = std::nullopt) {
    quic::QUICConfiguration c;
    c.alpn = {"h3"};
    c.enableDatagrams = true;
    // The pin is captured by value because the endpoint calls the factory after this function has
    // returned. Each call builds its own handler.
    c.tlsProviderFactory = [pin](bool) {
        tls::TLSConfiguration t = tls::TLSConfiguration::client("localhost", {"h3"});
        if (pin) {
            t.expectedPeerPublicKey = *pin;
        } else {
            t.trustedRootCertificates = x509::PEMLoader::loadCACertificates(EnginePKI::shared().caCert);
        }
        return std::make_shared<tls::TLS13Handler>(std::move(t));
    };
    return c;
}

quic::QUICConfiguration serverQUIC() {
    quic::QUICConfiguration c;
    c.alpn = {"h3"};
    c.enableDatagrams = true;
    // The certificate and key are loaded again on every call, since the signing key is moved into
    // the configuration. Loading once outside the lambda would leave nothing to move for the next
    // connection.
    c.tlsProviderFactory = [](bool) {
        auto loaded = x509::PEMLoader::loadCertificateAndKey(EnginePKI::shared().serverCert, EnginePKI::shared().serverKey);
        return std::make_shared<tls::TLS13Handler>(
            tls::TLSConfiguration::server(std::move(loaded.signingKey), loaded.certificateChain, {"h3"}));
    };
    return c;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A fixed sequence, so the echo test gets the same bytes on every run. The arithmetic is unsigned
// and wraps modulo 2^32: the first step turns x into 3554416254, whose bits 16 to 23 give the
// first byte, 220. Those bits are used because the lowest bits of such a generator repeat after a
// few steps.
Bytes pattern(std::size_t size) {
    Bytes b(size);
    std::uint32_t x = 12345;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

// An empty chunk is taken as the peer's FIN, so the call returns only once the other side has
// closed its writing half. A reset leaves as an exception instead, and the bytes gathered so far
// are dropped; the abort test depends on that.
asio::awaitable<Bytes> readAll(WebTransportStream stream) {
    Bytes all;
    for (;;) {
        Bytes chunk = co_await stream.read();
        if (chunk.empty()) break;
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    co_return all;
}

/// A server on 127.0.0.1 (or the given loopback address) that echoes every session's bidi
/// streams, answers uni streams and datagrams, closes a session with code 77 when it receives
/// the datagram "close me", and drains or aborts (code 33) a session on the uni stream
/// "cmd:drain" or "cmd:abort". The sessions it admitted are kept in `serverSessions`.
struct UDPFixture {
    // Listening happens inside run() because nothing else drives `io`. The server takes one
    // session at a time, so a test must end its session before the next connect can be accepted.
    explicit UDPFixture(std::string host = "127.0.0.1") {
        WebTransportConfiguration configuration;
        configuration.quic = serverQUIC();
        configuration.maxSessions = 1;
        const WebTransportServer::ServerOptions options{0, {"/wt"}};
        EXPECT_EQ(run([&]() -> asio::awaitable<void> {
            server = co_await WebTransportServer::listen(host, 0, configuration, options);
        }), "");
        // The server listened on port 0, so the system chose the port; the tests build their URLs
        // from the value read back here.
        port = server->quicEndpoint()->localAddress()->port;
        // Spawning only queues the accept loop. It makes progress while some run() call drives
        // `io`, and the server stands still between calls.
        asio::co_spawn(io, serveSessions(server, &serverSessions), asio::detached);
    }
    // The client goes first and then the server, both on the loop, which still has to run for
    // their last datagrams. The outcome is ignored, so a failed shutdown does not fail the test.
    ~UDPFixture() {
        (void)run([&]() -> asio::awaitable<void> {
            // Null in a test that never called client(), such as the one whose URL connect makes
            // its own endpoint.
            if (clientEndpoint) co_await clientEndpoint->stop();
            co_await server->stop(1s);
        });
        serverSessions.clear();
        io.stop();
    }

    // Each session gets three independent loops, so one that is waiting does not hold up the
    // others. The abort test needs this: the bidi loop is still reading an unfinished stream when
    // the uni loop receives "cmd:abort".
    static asio::awaitable<void> serveSessions(std::shared_ptr<WebTransportServer> server,
                                               std::vector<std::shared_ptr<WebTransportSession>>* admitted) {
        auto executor = co_await asio::this_coro::executor;
        while (auto session = co_await server->incomingSessions().next()) {
            auto s = *session;
            // Recorded before any handler starts, so a client that has received an answer can
            // count on serverSession() finding its session.
            admitted->push_back(s);
            // The lambda itself is handed to co_spawn, not the awaitable from calling it. Asio
            // then keeps the function object for as long as the coroutine runs, so the captured
            // `s` stays valid across suspensions. An exception, for instance from a reset stream,
            // ends this loop alone, as asio::detached discards it.
            asio::co_spawn(executor, [s]() -> asio::awaitable<void> {
                while (auto stream = co_await s->incomingBidirectionalStreams().next()) {
                    // The echo starts only after the client's FIN, and streams are served one
                    // after another: an unfinished stream holds back the later bidi streams of its
                    // session.
                    Bytes all = co_await readAll(*stream);
                    co_await stream->write(all);
                    co_await stream->closeWrite();
                }
            }, asio::detached);
            asio::co_spawn(executor, [s]() -> asio::awaitable<void> {
                while (auto stream = co_await s->incomingUnidirectionalStreams().next()) {
                    Bytes all = co_await readAll(*stream);
                    if (all == text("cmd:drain")) {
                        // Draining does not end this loop, while an abort does. Neither command
                        // gets a reply stream, so a client must watch the session's state instead
                        // of waiting for "re:".
                        co_await s->drain();
                        continue;
                    }
                    if (all == text("cmd:abort")) {
                        co_await s->abort(33);
                        co_return;
                    }
                    // A uni stream carries data one way only, so the answer needs a stream opened
                    // from this side: "uni" comes back as "re:uni".
                    auto reply = co_await s->openUnidirectionalStream();
                    Bytes answer = text("re:");
                    answer.insert(answer.end(), all.begin(), all.end());
                    co_await reply.write(answer);
                    co_await reply.closeWrite();
                }
            }, asio::detached);
            asio::co_spawn(executor, [s]() -> asio::awaitable<void> {
                while (auto datagram = co_await s->incomingDatagrams().next()) {
                    if (*datagram == text("close me")) {
                        const WebTransportSessionCloseInfo info{77, "as you wish"};
                        co_await s->close(info);
                        // The loop ends with the first "close me", so repeats sent by a client
                        // that has not yet seen the close have no effect.
                        co_return;
                    }
                    Bytes echo = text("dg:");
                    echo.insert(echo.end(), datagram->begin(), datagram->end());
                    co_await s->sendDatagram(echo);
                }
            }, asio::detached);
        }
    }

    // Spawns the body on `io` and drives the loop from the calling thread until the body ends or
    // the limit passes. The result is empty on success, the exception's text if the body threw,
    // and a fixed message on a timeout, so callers compare it with "". Server, client and relay
    // coroutines all advance inside this loop.
    template <class F>
    std::string run(F&& body, std::chrono::seconds limit = 60s) {
        std::string failure;
        bool done = false;
        corvalis::testing::spawnWith(io, std::forward<F>(body), [&](std::exception_ptr e) {
            done = true;
            failure = corvalis::testing::failureText(e);
        });
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done && std::chrono::steady_clock::now() < end) {
            // An io_context that ran out of work is stopped, and run_one_for would then return at
            // once without running anything; restart() clears that state before each turn.
            io.restart();
            // The short slice lets the loop look at the deadline again even when no handler
            // becomes ready.
            io.run_one_for(20ms);
        }
        return done ? failure : "did not finish in time";
    }

    /// A dialled client endpoint and a ready WebTransportClient on it (through the port `via`
    /// on 127.0.0.1 when given, allowing `maxSessions` sessions).
    asio::awaitable<std::shared_ptr<WebTransportClient>> client(std::optional<Bytes> pin = std::nullopt,
                                                                std::optional<std::uint16_t> via = std::nullopt,
                                                                std::uint64_t maxSessions = 1) {
        // One client endpoint exists at a time. Tests that call this twice have the previous
        // endpoint stopped here before the new one is created.
        if (clientEndpoint) co_await clientEndpoint->stop();
        // Kept in the fixture so that the endpoint outlives the calling coroutine and the
        // destructor can stop it.
        clientEndpoint = quic::QUICEndpoint::create(co_await asio::this_coro::executor, clientQUIC(pin));
        const quic::SocketAddress address{"127.0.0.1", via.value_or(port)};
        auto connection = co_await clientEndpoint->dial(address, 10s);
        WebTransportClient::Configuration configuration;
        configuration.maxSessions = maxSessions;
        auto c = WebTransportClient::create(connection, configuration);
        // Awaited here so that callers can connect straight away.
        co_await c->initialize();
        co_return c;
    }

    /// What the server's session limit counts, over all its connections.
    std::size_t serverSessionCount() const {
        std::size_t count = 0;
        // A connection without a WebTransport registry adds nothing. The relay test polls this
        // count to see when the server has let go of a session.
        for (const auto& connection : server->httpServer()->activeConnections())
            if (const auto registry = webTransportRegistry(*connection)) count += registry->activeWebTransportSessionCount();
        return count;
    }

    /// The server's end of the session with this ID, once admitted.
    std::shared_ptr<WebTransportSession> serverSession(std::uint64_t sessionID) const {
        // The oldest match wins. A session ID is the ID of its CONNECT stream and so is unique
        // only within one connection; a test that looks up sessions of a second connection must
        // clear the list first.
        for (const auto& s : serverSessions)
            if (s->sessionID() == sessionID) return s;
        return nullptr;
    }

    /// Waits (in 20 ms steps, at most `limit`) until the condition holds; whether it did.
    static asio::awaitable<bool> eventually(std::function<bool()> condition, std::chrono::milliseconds limit = 10s) {
        asio::steady_timer wait(co_await asio::this_coro::executor);
        // Time is counted in steps, not read from a clock: 10 s in 20 ms steps gives 500 checks,
        // and the one after the loop covers the last wait.
        for (auto waited = 0ms; waited < limit; waited += 20ms) {
            if (condition()) co_return true;
            wait.expires_after(20ms);
            co_await wait.async_wait(asio::use_awaitable);
        }
        co_return condition();
    }

    /// Sends a command on a uni stream of its own.
    static asio::awaitable<void> command(const std::shared_ptr<WebTransportSession>& session, std::string_view what) {
        auto stream = co_await session->openUnidirectionalStream();
        co_await stream.write(text(what));
        // The server compares the command only after reading up to the FIN, so without this close
        // it would never act on it.
        co_await stream.closeWrite();
    }

    // Declared first and therefore destroyed last: the server, sessions and endpoint below use
    // this context and have to be gone before it.
    asio::io_context io;
    std::shared_ptr<WebTransportServer> server;
    // Holding the sessions here keeps them alive after they close, so that tests can still read
    // their state and close information.
    std::vector<std::shared_ptr<WebTransportSession>> serverSessions;
    std::shared_ptr<quic::QUICEndpoint> clientEndpoint;
    std::uint16_t port = 0;
};

std::string url(std::uint16_t port, std::string_view path = "/wt") {
    return "https://127.0.0.1:" + std::to_string(port) + std::string(path);
}

TEST(WebTransportUDPTest, EchoUniDatagramsAndCloseBothWays) {
    UDPFixture f;
    const Bytes data = pattern(100 * 1024);
    // Results leave the coroutine through these locals and are checked after run(). GoogleTest's
    // ASSERT macros contain a plain return, which a coroutine does not allow.
    Bytes echoed, uniReply, datagramReply;
    std::optional<WebTransportSessionCloseInfo> serverClose;
    std::shared_ptr<WebTransportSession> session;
    // Updated before each phase and printed if run() fails, so a timeout shows where the test
    // stood.
    std::string step = "dial";
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        auto client = co_await f.client();
        step = "connect";
        session = co_await client->connect(url(f.port));
        step = "bidi echo";
        auto stream = co_await session->openBidirectionalStream();
        // 102400 bytes go out in 11 writes: ten of 10000 and a last one of 2400.
        for (std::size_t at = 0; at < data.size(); at += 10000) {
            const std::size_t n = std::min<std::size_t>(10000, data.size() - at);
            co_await stream.write(Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                        data.begin() + static_cast<std::ptrdiff_t>(at + n)));
        }
        // Must come before the read: the server echoes nothing until it has seen the FIN, so
        // reading first would wait until the time limit.
        co_await stream.closeWrite();
        echoed = co_await readAll(stream);
        step = "uni";
        auto uni = co_await session->openUnidirectionalStream();
        co_await uni.write(text("uni"));
        co_await uni.closeWrite();
        if (auto reply = co_await session->incomingUnidirectionalStreams().next()) uniReply = co_await readAll(*reply);
        step = "datagrams";
        // Datagrams may be lost; a few tries, each answered or not.
        for (int i = 0; i < 20 && datagramReply.empty(); ++i) {
            co_await session->sendDatagram(text("ping"));
            asio::steady_timer wait(co_await asio::this_coro::executor, 100ms);
            co_await wait.async_wait(asio::use_awaitable);
            while (session->incomingDatagrams().size() > 0) datagramReply = *co_await session->incomingDatagrams().next();
        }
        step = "server close";
        // The server closes with code 77 when asked.
        co_await session->sendDatagram(text("close me"));
        // Waits up to 100 times 50 ms, about 5 s. The request is itself a datagram and can be
        // lost, so it is repeated after every tenth wait (i = 9, 19 and so on), about twice a
        // second.
        for (int i = 0; i < 100 && !session->isClosed(); ++i) {
            asio::steady_timer wait(co_await asio::this_coro::executor, 50ms);
            co_await wait.async_wait(asio::use_awaitable);
            if (i % 10 == 9 && !session->isClosed()) co_await session->sendDatagram(text("close me"));
        }
        // Taken before the client closes, so the value can only come from the server's close.
        serverClose = session->closeInfo();
        step = "client close";
        co_await client->close();
        step = "done";
    }), "") << step;
    EXPECT_EQ(echoed, data);
    EXPECT_EQ(uniReply, text("re:uni"));
    EXPECT_EQ(datagramReply, text("dg:ping"));
    EXPECT_EQ(serverClose, (WebTransportSessionCloseInfo{77, "as you wish"}));
    // Checked after client->close(): closing the client must not replace the code the session had
    // already been closed with.
    EXPECT_EQ(session->state(), WebTransportSessionState::closed({77, "as you wish"}));
}

// Two rounds on separate connections, one for each side that starts the drain. `theirs` and `ours`
// are the server's ends in the first and second round.
TEST(WebTransportUDPTest, DrainBothWaysThenCloseFromADrainingSession) {
    UDPFixture f;
    std::shared_ptr<WebTransportSession> clientDrains, serverDrains, theirs, ours;
    std::vector<std::string> refusals;
    bool theirsDrained = false, oursDrained = false, serverWasDraining = false;
    std::string step = "client drains";
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        // The client drains: the server's end turns draining; the client opens nothing more.
        auto client = co_await f.client();
        clientDrains = co_await client->connect(url(f.port));
        // connect() can return before the server's accept loop has recorded the session, so the
        // lookup is polled.
        const bool admitted = co_await UDPFixture::eventually([&] { return f.serverSession(clientDrains->sessionID()) != nullptr; });
        if (!admitted) throw std::runtime_error("the server did not admit the session");
        theirs = f.serverSession(clientDrains->sessionID());
        co_await clientDrains->drain();
        theirsDrained = co_await UDPFixture::eventually([&] { return theirs->isDraining(); });
        // The first turn tries a stream and the second a datagram. If either were let through,
        // `refusals` would have fewer than two entries and the comparison below would fail.
        for (int i = 0; i < 2; ++i) {
            try {
                if (i == 0)
                    co_await clientDrains->openBidirectionalStream();
                else
                    co_await clientDrains->sendDatagram(text("late"));
            } catch (const WebTransportError& e) {
                refusals.push_back(e.what());
            }
        }
        // A draining session still closes with its code and reason.
        const WebTransportSessionCloseInfo info{5150, "drained"};
        co_await clientDrains->close(info);
        // The server must have received the close before the connection goes away, otherwise its
        // code and reason might never arrive.
        co_await UDPFixture::eventually([&] { return theirs->isClosed(); });
        co_await client->close();

        step = "server drains";
        // The next connection numbers its streams from the start again, so its session can have
        // the same ID as the one just closed. Without clearing, serverSession() would return the
        // old one.
        f.serverSessions.clear();
        client = co_await f.client();
        serverDrains = co_await client->connect(url(f.port));
        co_await UDPFixture::command(serverDrains, "cmd:drain");
        oursDrained = co_await UDPFixture::eventually([&] { return serverDrains->isDraining(); });
        ours = f.serverSession(serverDrains->sessionID());
        // Read before client->close() changes the state. A missing session gives false here and is
        // reported by the ASSERT after the run.
        serverWasDraining = ours && ours->isDraining();
        co_await client->close();
        step = "done";
    }), "") << step;
    ASSERT_TRUE(theirs);
    EXPECT_TRUE(theirsDrained);
    EXPECT_EQ(theirs->closeInfo(), (WebTransportSessionCloseInfo{5150, "drained"}));
    EXPECT_EQ(theirs->state(), WebTransportSessionState::closed({5150, "drained"}));
    EXPECT_EQ(refusals, (std::vector<std::string>{WebTransportError::sessionNotEstablished().what(),
                                                  WebTransportError::sessionNotEstablished().what()}));
    ASSERT_TRUE(ours);
    EXPECT_TRUE(oursDrained);
    EXPECT_TRUE(serverWasDraining);
    EXPECT_TRUE(serverDrains->isClosed());  // closed by its client after it had drained
}

TEST(WebTransportUDPTest, AbortBothWaysResetsTheConnectStreamAndTheSessionStreams) {
    UDPFixture f;
    std::shared_ptr<WebTransportSession> clientAborts, serverAborts, theirs;
    // Stays empty if the stream ends normally or fails in another way, so the last check passes
    // only on a real reset with the right code.
    std::optional<std::uint64_t> streamResetCode;
    std::string step = "client aborts";
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        auto client = co_await f.client();
        clientAborts = co_await client->connect(url(f.port));
        const bool admitted = co_await UDPFixture::eventually([&] { return f.serverSession(clientAborts->sessionID()) != nullptr; });
        if (!admitted) throw std::runtime_error("the server did not admit the session");
        theirs = f.serverSession(clientAborts->sessionID());
        // The code 5 shows only in the aborting side's own state, with the text "Session aborted".
        // The other end learns that the session is over but gets no close information.
        co_await clientAborts->abort(5);
        co_await UDPFixture::eventually([&] { return theirs->isClosed(); });
        co_await client->close();

        step = "server aborts";
        client = co_await f.client();
        serverAborts = co_await client->connect(url(f.port));
        // A bidi stream the server holds (it waits for our FIN) when it aborts.
        auto stream = co_await serverAborts->openBidirectionalStream();
        co_await stream.write(text("half"));
        co_await UDPFixture::command(serverAborts, "cmd:abort");
        try {
            (void)co_await readAll(stream);
        } catch (const quic::ManagedStreamError& e) {
            if (e.kind() == quic::ManagedStreamError::Kind::streamReset) streamResetCode = e.errorCode();
        }
        co_await UDPFixture::eventually([&] { return serverAborts->isClosed(); });
        co_await client->close();
        step = "done";
    }), "") << step;
    EXPECT_EQ(clientAborts->state(), WebTransportSessionState::closed({5, "Session aborted"}));
    EXPECT_FALSE(clientAborts->closeInfo().has_value());
    ASSERT_TRUE(theirs);
    // The peer of an abort sees its CONNECT stream reset: closed, without close information.
    EXPECT_EQ(theirs->state(), WebTransportSessionState::closed());
    EXPECT_FALSE(theirs->closeInfo().has_value());
    EXPECT_EQ(serverAborts->state(), WebTransportSessionState::closed());
    EXPECT_FALSE(serverAborts->closeInfo().has_value());
    // The aborting server reset the stream it held as one of a session that is gone.
    EXPECT_EQ(streamResetCode, std::optional<std::uint64_t>(WebTransportStreamErrorCode::sessionGone));
}

TEST(WebTransportUDPTest, ClientCloseCodeReachesTheServer) {
    UDPFixture f;
    std::shared_ptr<WebTransportSession> admitted;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        auto client = co_await f.client();
        auto session = co_await client->connect("https", "127.0.0.1:" + std::to_string(f.port), "/wt");
        co_await UDPFixture::eventually([&] { return f.serverSession(session->sessionID()) != nullptr; });
        admitted = f.serverSession(session->sessionID());
        const WebTransportSessionCloseInfo info{1234, "client done"};
        co_await session->close(info);
        // A null `admitted` would be dereferenced by the condition, so the wait is skipped and the
        // ASSERT after the run reports it.
        if (admitted) co_await UDPFixture::eventually([&] { return admitted->isClosed(); });
        co_await client->close();
    }), "");
    ASSERT_NE(admitted, nullptr);
    EXPECT_EQ(admitted->closeInfo(), (WebTransportSessionCloseInfo{1234, "client done"}));
    EXPECT_EQ(admitted->state(), WebTransportSessionState::closed({1234, "client done"}));
}

// No session is closed by hand here: client->close() alone has to tell the server.
TEST(WebTransportUDPTest, ClosingTheClientSendsEachSessionsCloseBeforeTheConnectionCloses) {
    UDPFixture f;
    std::shared_ptr<WebTransportSession> ours, theirs;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        auto client = co_await f.client();
        ours = co_await client->connect(url(f.port));
        co_await UDPFixture::eventually([&] { return f.serverSession(ours->sessionID()) != nullptr; });
        theirs = f.serverSession(ours->sessionID());
        co_await client->close();  // CLOSE_WEBTRANSPORT_SESSION(0), then the HTTP/3 and QUIC close
        if (theirs) co_await UDPFixture::eventually([&] { return theirs->isClosed(); });
    }), "");
    EXPECT_EQ(ours->state(), WebTransportSessionState::closed(WebTransportSessionCloseInfo::noError()));
    ASSERT_TRUE(theirs);
    // The presence of close information is the point: a session that merely lost its CONNECT
    // stream has none, as the abort test shows.
    EXPECT_EQ(theirs->closeInfo(), WebTransportSessionCloseInfo::noError());
}

// Over IPv4 and over IPv6: a bracketed address in the URL, with a zone identifier or without,
// is dialled on the URL's port.
TEST(WebTransportUDPTest, AURLConnectOnItsOwnEndpointWithAPinnedKey) {
    // In a URL the percent sign before a zone identifier is itself written as %25, so "::1%25lo"
    // means ::1 in zone lo. The server listens on plain ::1 for both IPv6 forms.
    for (const std::string host : {"127.0.0.1", "::1", "::1%25lo"}) {
        SCOPED_TRACE(host);
        UDPFixture f(host == "127.0.0.1" ? host : "::1");
        // The public half of the server's own key. Given as the pin, it replaces the CA, so this
        // key alone lets the handshake pass.
        const Bytes rightPin =
            x509::PEMLoader::loadCertificateAndKey(EnginePKI::shared().serverCert, EnginePKI::shared().serverKey)
                .signingKey.publicKeyBytes();
        Bytes echoed;
        std::shared_ptr<WebTransportSession> session, theirs;
        const std::string target = host == "127.0.0.1" ? url(f.port) : "https://[" + host + "]:" + std::to_string(f.port) + "/wt";
        ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
            WebTransportConfiguration configuration;
            configuration.quic = clientQUIC(rightPin);
            // The static connect() dials by itself from the URL, so the fixture's client() is not
            // used and there is no client object to close: the test ends by closing the session.
            session = co_await WebTransportClient::connect(target, configuration);
            auto stream = co_await session->openBidirectionalStream();
            co_await stream.write(text("own endpoint"));
            co_await stream.closeWrite();
            echoed = co_await readAll(stream);
            // No polling is needed: the echo has arrived, so the server recorded this session
            // before it started the loop that answered.
            theirs = f.serverSession(session->sessionID());
            const WebTransportSessionCloseInfo info{3, "own endpoint done"};
            co_await session->close(info);
            if (theirs) co_await UDPFixture::eventually([&] { return theirs->isClosed(); });
        }), "");
        EXPECT_EQ(echoed, text("own endpoint"));
        EXPECT_TRUE(session->isClosed());
        ASSERT_TRUE(theirs);
        EXPECT_EQ(theirs->state(), WebTransportSessionState::closed({3, "own endpoint done"}));
    }
}

TEST(WebTransportUDPTest, QuotaUnknownPathPinnedKeyAndWrongPin) {
    UDPFixture f;
    const Bytes rightPin =
        x509::PEMLoader::loadCertificateAndKey(EnginePKI::shared().serverCert, EnginePKI::shared().serverKey).signingKey.publicKeyBytes();
    const Bytes wrongPin = x509::SigningKey::generateP256().publicKeyBytes();
    std::vector<std::string> errors;
    const std::vector<std::string> paths{"/wt", "/elsewhere"};
    bool pinnedOpened = false;
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        // The client allows more sessions than the server: the server's quota answers.
        auto client = co_await f.client(rightPin, std::nullopt, 3);
        const std::string authority = "127.0.0.1:" + std::to_string(f.port);
        // Stays open during the loop below, so the server's single place is taken for both
        // attempts.
        auto first = co_await client->connect("https", authority, "/wt");
        pinnedOpened = first->isEstablished();
        // "/wt" meets the full quota and gets 429. "/elsewhere" gets 404 although the quota is
        // just as full, so the expected results also fix the order: the path is judged before the
        // quota.
        for (const std::string& path : paths) {
            try {
                co_await client->connect("https", authority, path);
            } catch (const WebTransportError& e) {
                errors.push_back(e.what());
            }
        }
        co_await client->close();
        try {
            // Fails while dialling, before any WebTransportClient exists. The handler below
            // therefore catches std::exception, and the prefix tells this entry from the rejected
            // sessions.
            co_await f.client(wrongPin);
        } catch (const std::exception& e) {
            errors.push_back(std::string("dial: ") + e.what());
        }
    }, 60s), "");
    EXPECT_TRUE(pinnedOpened);
    // Guards the indexing below. An attempt that wrongly succeeded would leave fewer than three
    // entries.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], "WebTransport session rejected with status 429: Too Many Requests");
    EXPECT_EQ(errors[1], "WebTransport session rejected with status 404: Not Found");
    // The server's CertificateVerify does not verify under the pinned key: the handshake fails.
    EXPECT_EQ(errors[2], "dial: signatureVerificationFailed");
}

/// A UDP relay on 127.0.0.1, on the test's loop, between one client and a server; what the
/// server sends is dropped while `dropToServer` is false and `dropToClient` true.
struct DroppingRelay : std::enable_shared_from_this<DroppingRelay> {
    using udp = asio::ip::udp;
    // The client talks to `front`, and the server sees `back` as its peer. Both take ports chosen
    // by the system, so the test reads front's port to know where to dial.
    DroppingRelay(asio::io_context& io, std::uint16_t serverPort)
        : front(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
          back(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
          server(asio::ip::address_v4::loopback(), serverPort) {}
    // The pumps call shared_from_this(), which needs a shared_ptr that already owns the object, so
    // they are started here and not in the constructor.
    static std::shared_ptr<DroppingRelay> start(asio::io_context& io, std::uint16_t serverPort) {
        auto relay = std::make_shared<DroppingRelay>(io, serverPort);
        asio::co_spawn(io, relay->pump(true), asio::detached);
        asio::co_spawn(io, relay->pump(false), asio::detached);
        return relay;
    }
    /// Ends both directions (the pumps end as their reads are cancelled).
    void stop() {
        // Closing completes the pending receives with operation_aborted, but the pumps see it only
        // when the loop runs again; the fixture's destructor does that.
        front.close();
        back.close();
    }
    asio::awaitable<void> pump(bool toServer) {
        // Keeps the relay alive while a receive is pending, even after the test has let go of its
        // pointer.
        auto self = shared_from_this();
        // Larger than the payload any UDP datagram over IPv4 can carry, so nothing is cut short.
        Bytes buffer(65536);
        for (int datagrams = 0; datagrams < 100000; ++datagrams) {
            udp::endpoint from;
            asio::error_code error;
            const std::size_t n = co_await (toServer ? front : back)
                                      .async_receive_from(asio::buffer(buffer), from,
                                                          asio::redirect_error(asio::use_awaitable, error));
            // The second condition covers a receive that finished before stop() but is resumed
            // after it. Both directions look at `front`, which stop() closes first.
            if (error == asio::error::operation_aborted || !front.is_open()) co_return;
            // Any other error costs one turn of the bounded loop and does not end the relay.
            if (error) continue;
            // The client's address is learned from its own traffic. That is early enough, since
            // the server has no peer to answer before a client datagram has passed through.
            if (toServer) client = from;
            if (!toServer && dropToClient) {
                ++dropped;
                continue;
            }
            // A failed send counts as a lost datagram, which QUIC recovers from by sending the
            // data again.
            asio::error_code ignored;
            (toServer ? back : front).send_to(asio::buffer(buffer.data(), n), toServer ? server : client, 0, ignored);
        }
    }
    udp::socket front;
    udp::socket back;
    udp::endpoint server;
    udp::endpoint client;
    // Looked at for each datagram from the server, so it can be switched while the pumps run.
    // Traffic towards the server does not depend on it.
    bool dropToClient = false;
    int dropped = 0;
};

// A session closed by the client waits for the server's FIN on its CONNECT stream; with a limit
// of one session, that FIN lost, a connect made at once must not leave a session the server
// accepted behind: it waits for the place (and succeeds) or is refused before its CONNECT goes
// out, and then the server's count is back at 0 and a later connect succeeds. A connect while
// the one session is open is refused here without reaching the server.
TEST(WebTransportUDPTest, AConnectWhileTheLastSessionWaitsForTheServersFinLeavesNoSessionOnTheServer) {
    UDPFixture f;
    const auto relay = DroppingRelay::start(f.io, f.port);
    std::string whileOpen, secondError;
    std::shared_ptr<WebTransportSession> first, second, third;
    bool finLost = false, serverFree = false, clientFree = false;
    std::string step = "first";
    ASSERT_EQ(f.run([&]() -> asio::awaitable<void> {
        // Dials the relay's port, so that every datagram of this connection passes through it.
        auto client = co_await f.client(std::nullopt, relay->front.local_endpoint().port());
        const auto registry = webTransportRegistry(*client->h3Connection());
        // The URL still names the server's port. The connection is already dialled, so the URL
        // does not lead the traffic around the relay.
        first = co_await client->connect(url(f.port));
        if (!co_await UDPFixture::eventually([&] { return f.serverSession(first->sessionID()) != nullptr; }))
            throw std::runtime_error("the server did not admit the first session");
        step = "while open";
        try {
            co_await client->connect(url(f.port));
        } catch (const WebTransportError& e) {
            whileOpen = e.what();
        }
        step = "close";
        // Set before the close, so that the server's FIN and its repeats are dropped. The client's
        // own close still gets through.
        relay->dropToClient = true;
        const WebTransportSessionCloseInfo info{9, "next"};
        co_await first->close(info);
        // The server has ended the session (its FIN went, and was lost): it counts nothing.
        if (!co_await UDPFixture::eventually([&] { return f.serverSessionCount() == 0; }))
            throw std::runtime_error("the server did not end the first session");
        // Confirms the situation under test: datagrams were dropped, the CONNECT stream is still
        // open here, and the client still counts one session while the server counts none.
        // Otherwise the second connect would be an ordinary one.
        finLost = relay->dropped > 0 && first->connectStreamOpen() && registry->activeWebTransportSessionCount() == 1;
        // From here on the server's retransmissions get through, so the lost FIN can arrive and
        // free the client's place.
        relay->dropToClient = false;
        step = "second";
        try {
            second = co_await client->connect(url(f.port));
        } catch (const WebTransportError& e) {
            secondError = e.what();
        }
        // Runs only after a refusal. Both counts are awaited first, because a place still taken on
        // either side could refuse the third connect as well.
        if (!second) {
            step = "third";
            serverFree = co_await UDPFixture::eventually([&] { return f.serverSessionCount() == 0; });
            clientFree = co_await UDPFixture::eventually([&] { return registry->activeWebTransportSessionCount() == 0; });
            third = co_await client->connect(url(f.port));
        }
        step = "done";
        co_await client->close();
    }), "") << step << " " << secondError;
    // Called after run() has returned, when no pump is executing, and before the fixture's
    // destructor drives the loop again.
    relay->stop();
    // This is the client's own refusal text. Had the request reached the server, the error would
    // carry status 429, as in the quota test.
    EXPECT_EQ(whileOpen, WebTransportError::maxSessionsExceeded(1).what());
    EXPECT_TRUE(finLost) << "the server's FIN was not lost: nothing was tried";
    if (second) {
        EXPECT_TRUE(second->isClosed());  // closed with its client
    } else {
        EXPECT_EQ(secondError, WebTransportError::maxSessionsExceeded(1).what());
        EXPECT_TRUE(serverFree) << "the server still holds a session the client refused";
        EXPECT_TRUE(clientFree);
        EXPECT_TRUE(third);
    }
    // Every session the server admitted was one the client took.
    EXPECT_EQ(f.serverSessions.size(), second || third ? 2u : 1u);
}

}  // namespace
}  // namespace corvalis::webtransport
