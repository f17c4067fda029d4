/*
 * Drives a client and a server handler against each other in one thread, without sockets. A
 * handler returns its results as a list of outputs; Side::record stores them and picks out keys,
 * tickets and completion. The pump feeds each handshake message to the opposite handler and
 * records the reply, which becomes input for the next turn. Pair must be started before messages
 * move, and an exception from a handler passes straight through to the test.
 */
#pragma once
// Two of our handlers joined in memory: each side's handshake messages are handed to the other
// until both are quiet.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/x509/pem_loader.h"
#include "engine_test_pki.h"

namespace corvalis::tls::testing {

// The default host matches the DNS name in the shared server certificate, and the shared CA is the
// root that makes its chain verify.
inline TLSConfiguration clientConfig(const std::string& host = "localhost") {
    TLSConfiguration configuration = TLSConfiguration::client(host, {"h3"});
    configuration.trustedRootCertificates = x509::PEMLoader::loadCACertificates(EnginePKI::shared().caCert);
    return configuration;
}

inline TLSConfiguration serverConfig() {
    auto loaded = x509::PEMLoader::loadCertificateAndKey(EnginePKI::shared().serverCert, EnginePKI::shared().serverKey);
    return TLSConfiguration::server(std::move(loaded.signingKey), loaded.certificateChain, {"h3"});
}

struct Side {
    std::unique_ptr<TLS13Handler> handler;
    std::vector<TLSOutput> outputs;  // everything it produced, in order
    std::map<quic::EncryptionLevel, KeysAvailableInfo> keys;
    std::vector<NewSessionTicketInfo> tickets;
    bool complete = false;

    void record(const std::vector<TLSOutput>& produced) {
        for (const TLSOutput& output : produced) {
            outputs.push_back(output);
            // Later keys at the same level replace earlier ones, so the map holds the latest set
            // and outputs keeps the history.
            if (const auto* k = output.get<KeysAvailableInfo>()) keys[k->level] = *k;
            if (output.get<HandshakeCompleteInfo>()) complete = true;
            if (const auto* t = output.get<NewSessionTicketInfo>()) tickets.push_back(*t);
        }
    }
    /// The handshake messages it produced at a level, in order.
    [[nodiscard]] std::vector<Bytes> messagesAt(quic::EncryptionLevel level) const {
        std::vector<Bytes> messages;
        for (const TLSOutput& output : outputs)
            if (const auto* data = output.get<HandshakeDataOutput>(); data && data->level == level)
                messages.push_back(data->data);
        return messages;
    }
};

/// Hands each handshake message to the other side, optionally rewriting what the client sends,
/// until both are quiet (a fixed number of rounds at most).
template <typename Rewrite>
void pumpWith(Side& client, Side& server, Rewrite&& rewriteClientMessage) {
    // Positions are indexes because the vectors grow, and may reallocate, while the pump runs.
    std::size_t clientFrom = 0, serverFrom = 0;
    // A handshake with a retry moves messages in three rounds: first hello and retry, second hello
    // and server flight, then the client's Finished. The limit stops handlers that keep answering
    // each other; reaching it raises no error, so callers check complete.
    for (int round = 0; round < 16; ++round) {
        bool moved = false;
        while (clientFrom < client.outputs.size()) {
            // data points into the client's outputs. It stays valid because the reply is recorded
            // on the server's side only.
            if (const auto* data = client.outputs[clientFrom++].get<HandshakeDataOutput>()) {
                const Bytes message = rewriteClientMessage(data->data, data->level);
                server.record(server.handler->processHandshakeData(message, data->level));
                moved = true;
            }
        }
        while (serverFrom < server.outputs.size()) {
            if (const auto* data = server.outputs[serverFrom++].get<HandshakeDataOutput>()) {
                client.record(client.handler->processHandshakeData(data->data, data->level));
                moved = true;
            }
        }
        if (!moved) return;
    }
}

inline void pump(Side& client, Side& server) {
    pumpWith(client, server, [](const Bytes& message, quic::EncryptionLevel) { return message; });
}

struct Pair {
    Side client, server;
    Pair(TLSConfiguration clientConfiguration, TLSConfiguration serverConfiguration) {
        client.handler = std::make_unique<TLS13Handler>(std::move(clientConfiguration));
        server.handler = std::make_unique<TLS13Handler>(std::move(serverConfiguration));
        // Set before the handshake starts, since the parameters travel inside its messages. The
        // two values differ, so each side's can be told apart.
        client.handler->setLocalTransportParameters(Bytes{1, 2, 3});
        server.handler->setLocalTransportParameters(Bytes{4, 5});
    }
    // Nothing is delivered yet: the ClientHello waits in the client's outputs.
    void start() {
        server.record(server.handler->startHandshake(false));
        client.record(client.handler->startHandshake(true));
    }
    void run() {
        start();
        pump(client, server);
    }
    template <typename Rewrite>
    void runWith(Rewrite&& rewrite) {
        start();
        pumpWith(client, server, std::forward<Rewrite>(rewrite));
    }
};

}  // namespace corvalis::tls::testing
