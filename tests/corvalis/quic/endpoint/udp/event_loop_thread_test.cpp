// The blocking facade: another thread dials our server through it, every wait with a deadline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "corvalis/common/corvalis_logging.h"

#include "corvalis/quic/endpoint/event_loop_thread.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/x509/pem_loader.h"
#include "engine_test_pki.h"

namespace corvalis::quic {
namespace {

using namespace std::chrono_literals;
using tls::testing::EnginePKI;

// One loop serves three calls in turn: a result comes back as the return value, an exception from
// the coroutine is rethrown to the caller with its type kept, and an overrun deadline becomes a
// BlockingCallError.
TEST(EventLoopThreadTest, ResultsErrorsAndDeadlines) {
    EventLoopThread loop;
    EXPECT_EQ(loop.call<int>([]() -> asio::awaitable<int> { co_return 42; }, 5s), 42);
    // The unreachable co_return is what makes this lambda a coroutine; without it the throw would
    // happen while the awaitable is being obtained, not while it runs.
    EXPECT_THROW(loop.call<int>([]() -> asio::awaitable<int> { throw std::runtime_error("boom"); co_return 0; }, 5s),
                 std::runtime_error);
    auto executor = loop.executor();
    try {
        loop.call<int>(
            [executor]() -> asio::awaitable<int> {
                // The timer runs for 10 s against a deadline of 50 ms, so the deadline is what
                // ends the call.
                asio::steady_timer timer(executor, 10s);
                // redirect_error stores the wait's error here, so a cancelled timer resumes the
                // coroutine normally instead of throwing into it.
                asio::error_code ignored;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                co_return 1;
            },
            50ms);
        FAIL();
    } catch (const BlockingCallError& e) {
        EXPECT_EQ(e.kind(), BlockingCallError::Kind::timedOut);
        EXPECT_STREQ(e.what(), "Operation timed out");
    }
}

// Each endpoint lives on its own loop, and the test thread reaches both only through call, so
// their work runs on the loop that owns them.
TEST(EventLoopThreadTest, DialAndStopFromAnotherThread) {
    EventLoopThread serverLoop;
    EventLoopThread clientLoop;
    QUICConfiguration serverConfiguration;
    serverConfiguration.tlsProviderFactory = [](bool) {
        // Loaded afresh on each factory call, because the signing key is moved out into the
        // handler.
        auto loaded = x509::PEMLoader::loadCertificateAndKey(EnginePKI::shared().serverCert, EnginePKI::shared().serverKey);
        return std::make_shared<tls::TLS13Handler>(
            tls::TLSConfiguration::server(std::move(loaded.signingKey), loaded.certificateChain, {"h3"}));
    };
    auto server = QUICEndpoint::create(serverLoop.executor(), serverConfiguration, true);
    const SocketAddress address = serverLoop.call<SocketAddress>(
        [server]() -> asio::awaitable<SocketAddress> {
            // Port 0 lets the system pick a free port, so the address can be read only after
            // serve.
            server->serve("127.0.0.1", 0);
            co_return *server->localAddress();
        },
        5s);

    QUICConfiguration clientConfiguration;
    clientConfiguration.tlsProviderFactory = [](bool) {
        // The TLS name is set apart from the dialled address, which is 127.0.0.1.
        tls::TLSConfiguration t = tls::TLSConfiguration::client("localhost", {"h3"});
        t.trustedRootCertificates = x509::PEMLoader::loadCACertificates(EnginePKI::shared().caCert);
        return std::make_shared<tls::TLS13Handler>(std::move(t));
    };
    auto client = QUICEndpoint::create(clientLoop.executor(), clientConfiguration);
    const bool established = clientLoop.call<bool>(
        [client, address]() -> asio::awaitable<bool> {
            // The dial's 5 s lie inside the call's 10 s, so a failed dial can report its own error
            // and time remains for close and stop.
            auto connection = co_await client->dial(address, 5s);
            // Read before close, which ends the established state.
            const bool ok = connection->isEstablished();
            co_await connection->close();
            co_await client->stop();
            co_return ok;
        },
        10s);
    EXPECT_TRUE(established);
    const bool stillRunning = serverLoop.call<bool>(
        [server]() -> asio::awaitable<bool> {
            co_await server->stop();
            co_return server->isRunning();
        },
        5s);
    EXPECT_FALSE(stillRunning);
    // The endpoints are let go on their own loops.
    clientLoop.call<bool>([&client]() -> asio::awaitable<bool> { client.reset(); co_return true; }, 5s);
    // Captured by reference so that reset releases the test's own pointer; a captured copy would
    // leave that one to be released on the test thread.
    serverLoop.call<bool>([&server]() -> asio::awaitable<bool> { server.reset(); co_return true; }, 5s);
}


// What the loop's handlers log reaches standard error while the loop lives: a call's lines by the
// time its result is back, in order, and a handler's lines before the loop sleeps again with
// nothing more to do (read here from a pipe in place of standard error, with a deadline).
TEST(EventLoopThreadTest, LinesLoggedOnTheLoopAreWrittenInOrderBeforeItSleeps) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // With a non-blocking read end, draining an empty pipe returns at once instead of hanging the
    // test.
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    // Flushed before the switch, so earlier buffered output does not end up in the pipe.
    std::fflush(stderr);
    const int savedStandardError = ::dup(2);
    ASSERT_GE(savedStandardError, 0);
    ASSERT_GE(::dup2(fds[1], 2), 0);
    std::string written;
    // Drains the pipe, then searches, and only then checks the time, so a limit of 0 ms still sees
    // everything already written. Text gathers in `written` across calls, which lets the order be
    // checked at the end.
    const auto readFor = [&](std::string_view wanted, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<std::size_t>(n));
            if (written.find(wanted) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            pollfd readable{fds[0], POLLIN, 0};
            (void)::poll(&readable, 1, 20);
        }
    };
    {
        EventLoopThread loop;
        Logger logger = CorvalisLogging::logger("quic.endpoint");
        loop.call<bool>(
            [&logger]() -> asio::awaitable<bool> {
                logger.log(LogLevel::info, "first line", "QUIC/Test", "call");
                logger.log(LogLevel::warning, "second line", "QUIC/Test", "call");
                co_return true;
            },
            5s);
        // Whatever is written by now was written before the result came back.
        EXPECT_TRUE(readFor("second line\n", 0ms)) << written;
        // A posted handler hands back no result to wait for, so its line gets up to 5 s to arrive.
        asio::post(loop.executor(), [&logger] { logger.log(LogLevel::info, "posted line", "QUIC/Test", "post"); });
        EXPECT_TRUE(readFor("posted line\n", 5000ms)) << written;
    }
    ::dup2(savedStandardError, 2);
    ::close(savedStandardError);
    ::close(fds[0]);
    ::close(fds[1]);
    const std::size_t first = written.find("info quic.endpoint: [QUIC] first line\n");
    const std::size_t second = written.find("warning quic.endpoint: [QUIC] second line\n");
    const std::size_t posted = written.find("info quic.endpoint: [QUIC] posted line\n");
    // Presence is checked before order: npos is the largest size_t, so a missing later line would
    // otherwise pass the less-than checks. These fatal checks also come after standard error is
    // restored, since each returns from the test on failure.
    ASSERT_NE(first, std::string::npos) << written;
    ASSERT_NE(second, std::string::npos) << written;
    ASSERT_NE(posted, std::string::npos) << written;
    EXPECT_LT(first, second);
    EXPECT_LT(second, posted);
}

}  // namespace
}  // namespace corvalis::quic
