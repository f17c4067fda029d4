#pragma once
// TLS for our client and our server in tests, with the test PKI: the plain
// configurations, and the providers of session resumption and 0-RTT (a server
// that issues tickets and takes early data, a client that keeps the tickets it
// gets in a session cache), with a bounded wait for a ticket.

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "corvalis/common/clock.h"
#include "corvalis/tls/engine/client_session_cache.h"
#include "corvalis/tls/engine/session_ticket_store.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/tls/engine/tls_configuration.h"
#include "corvalis/x509/pem_loader.h"
#include "engine_test_pki.h"

namespace corvalis::quic::testing {

/// A TLS client configuration for "localhost" trusting the test CA (ALPN "h3").
inline tls::TLSConfiguration clientTLSConfiguration() {
    tls::TLSConfiguration configuration = tls::TLSConfiguration::client("localhost", {"h3"});
    configuration.trustedRootCertificates =
        x509::PEMLoader::loadCACertificates(tls::testing::EnginePKI::shared().caCert);
    return configuration;
}

/// The server's TLS configuration with the test P-256 certificate (ALPN "h3").
inline tls::TLSConfiguration serverTLSConfiguration() {
    const auto& pki = tls::testing::EnginePKI::shared();
    auto loaded = x509::PEMLoader::loadCertificateAndKey(pki.serverCert, pki.serverKey);
    return tls::TLSConfiguration::server(std::move(loaded.signingKey), loaded.certificateChain, {"h3"});
}

/// What a QUIC configuration calls to make each connection's TLS handler.
using TLSProviderFactory = std::function<std::shared_ptr<tls::TLS13Provider>(bool isClient)>;

/// A server that issues session tickets from `store` and takes up to `maxEarlyDataSize` bytes
/// of early data from a client that resumes with one.
inline TLSProviderFactory ticketIssuingServerTLS(std::shared_ptr<tls::SessionTicketStore> store,
                                                 std::uint32_t maxEarlyDataSize = 0xffffffffu) {
    return [store = std::move(store), maxEarlyDataSize](bool) {
        tls::TLSConfiguration t = serverTLSConfiguration();
        t.maxEarlyDataSize = maxEarlyDataSize;
        auto handler = std::make_shared<tls::TLS13Handler>(std::move(t));
        handler->setServerTicketStore(store);
        return handler;
    };
}

/// A client that keeps the tickets of the server known as `identity` in `cache` (and resumes
/// from them). Each handler it makes is handed to `made`, when given.
inline TLSProviderFactory sessionCachingClientTLS(
    std::shared_ptr<tls::ClientSessionCache> cache, std::string identity,
    std::function<void(const std::shared_ptr<tls::TLS13Handler>&)> made = {}) {
    return [cache = std::move(cache), identity = std::move(identity), made = std::move(made)](bool) {
        auto handler = std::make_shared<tls::TLS13Handler>(clientTLSConfiguration());
        handler->setSessionCache(cache, identity);
        if (made) made(handler);
        return handler;
    };
}

/// The name a client's session cache keeps the tickets of a server on 127.0.0.1 under.
inline std::string loopbackIdentity(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

/// Tickets arrive after the handshake: waits on the loop until `cache` holds one for `identity`
/// that allows early data, checking `tries` times `interval` apart. Whether one came.
inline asio::awaitable<bool> waitForEarlyDataTicket(std::shared_ptr<tls::ClientSessionCache> cache,
                                                    std::string identity, int tries = 250,
                                                    Duration interval = std::chrono::milliseconds(20)) {
    asio::basic_waitable_timer<ContinuousClock> timer(co_await asio::this_coro::executor);
    for (int i = 0; i < tries; ++i) {
        if (cache->retrieveForEarlyData(identity)) co_return true;
        timer.expires_after(interval);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return cache->retrieveForEarlyData(identity).has_value();
}

}  // namespace corvalis::quic::testing
