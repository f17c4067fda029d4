#pragma once
// What the HTTP/3 server tests over real UDP share: QUIC configurations with the test PKI for
// either side, and one event loop on the test's thread, run in bounded slices.
#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "corvalis/quic/endpoint/quic_configuration.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/x509/pem_loader.h"
#include "engine_test_pki.h"
#include "spawned_task.h"

namespace corvalis::http3 {

using namespace std::chrono_literals;

inline quic::QUICConfiguration configuration(bool server) {
    using tls::testing::EnginePKI;
    quic::QUICConfiguration c;
    c.alpn = {"h3"};
    c.initialMaxData = 4 << 20;
    c.initialMaxStreamDataBidiLocal = 1 << 20;
    c.initialMaxStreamDataBidiRemote = 1 << 20;
    c.initialMaxStreamDataUni = 1 << 20;
    if (server) {
        c.tlsProviderFactory = [](bool) {
            auto loaded = x509::PEMLoader::loadCertificateAndKey(EnginePKI::shared().serverCert, EnginePKI::shared().serverKey);
            return std::make_shared<tls::TLS13Handler>(
                tls::TLSConfiguration::server(std::move(loaded.signingKey), loaded.certificateChain, {"h3"}));
        };
    } else {
        c.tlsProviderFactory = [](bool) {
            tls::TLSConfiguration t = tls::TLSConfiguration::client("localhost", {"h3"});
            t.trustedRootCertificates = x509::PEMLoader::loadCACertificates(EnginePKI::shared().caCert);
            return std::make_shared<tls::TLS13Handler>(std::move(t));
        };
    }
    return c;
}

/// One event loop on this thread, run in bounded slices.
struct Loop {
    asio::io_context io;

    /// What stopped endpoints and ended tasks still have queued runs out (bounded) before the loop goes.
    ~Loop() {
        const auto end = std::chrono::steady_clock::now() + 2s;
        io.restart();
        while (std::chrono::steady_clock::now() < end && io.run_one_for(50ms) > 0) {
        }
    }

    /// Runs the loop until done() holds, at most `limit`; false when it did not.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) {
            io.restart();
            io.run_one_for(20ms);
        }
        return done();
    }
    template <class F>
    std::shared_ptr<corvalis::testing::SpawnedTask> start(F&& body) {
        return corvalis::testing::spawnTask(io, std::forward<F>(body));
    }
    /// Runs `body` to its end (bounded); its failure text, "" when it succeeded.
    template <class F>
    std::string run(F&& body, std::chrono::milliseconds limit = 30s) {
        auto task = start(std::forward<F>(body));
        if (!runUntil([&] { return task->done; }, limit)) return "did not finish";
        return task->failure;
    }
};

}  // namespace corvalis::http3
