// Spare key-agreement keys on an endpoint's loop: a handshake takes the thread's spare, the loop
// makes it again by itself once it has gone quiet (no further handshake needed), and handshakes
// one after another never share a key share.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "corvalis/common/crypto/key_exchange.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/tls/client_hello.h"
#include "corvalis/tls/server_hello.h"
#include "udp_test_support.h"

namespace corvalis::quic {
namespace {

using namespace udp_testing;
using crypto::KeyAgreementCurve;

/// A key share a handshake sent, and whether the thread still held a spare X25519 key right after
/// the handshake made it.
struct SentShare {
    Bytes share;
    bool spareLeft = false;
};

/// Our TLS engine, with the key share of each hello it sends written down.
class ShareRecordingTLS final : public tls::TLS13Provider {
public:
    // Client and server wrappers get the same `sent`, so their hellos land in one list in the
    // order they were made.
    ShareRecordingTLS(std::shared_ptr<tls::TLS13Handler> engine, std::vector<SentShare>& sent)
        : engine_(std::move(engine)), sent_(sent) {}

    std::vector<tls::TLSOutput> startHandshake(bool isClient) override { return record(engine_->startHandshake(isClient)); }
    std::vector<tls::TLSOutput> processHandshakeData(ByteSpan data, EncryptionLevel level) override {
        return record(engine_->processHandshakeData(data, level));
    }
    // Both overloads are recorded, so a hello is caught whichever one the connection calls. If the
    // engine calls one from the other, that call stays inside the engine and does not come back
    // through here, so nothing is written twice.
    std::vector<tls::TLSOutput> processHandshakeData(ByteSpan data, EncryptionLevel level, Instant now) override {
        return record(engine_->processHandshakeData(data, level, now));
    }
    [[nodiscard]] Bytes getLocalTransportParameters() const override { return engine_->getLocalTransportParameters(); }
    void setLocalTransportParameters(const Bytes& parameters) override { engine_->setLocalTransportParameters(parameters); }
    [[nodiscard]] std::optional<Bytes> getPeerTransportParameters() const override {
        return engine_->getPeerTransportParameters();
    }
    [[nodiscard]] bool isHandshakeComplete() const override { return engine_->isHandshakeComplete(); }
    [[nodiscard]] bool isClient() const override { return engine_->isClient(); }
    [[nodiscard]] std::optional<std::string> negotiatedALPN() const override { return engine_->negotiatedALPN(); }
    // Output from this call, `provideRevocationStatus` and `handleTimeout` is passed on
    // unrecorded; only the calls that start or advance the handshake are searched for a hello.
    std::vector<tls::TLSOutput> requestKeyUpdate() override { return engine_->requestKeyUpdate(); }
    [[nodiscard]] Bytes exportKeyingMaterial(const std::string& label, const std::optional<Bytes>& context,
                                             std::size_t length) const override {
        return engine_->exportKeyingMaterial(label, context, length);
    }
    void configureResumption(const tls::SessionTicketData& ticket, bool attemptEarlyData) override {
        engine_->configureResumption(ticket, attemptEarlyData);
    }
    [[nodiscard]] bool is0RTTAccepted() const override { return engine_->is0RTTAccepted(); }
    [[nodiscard]] bool is0RTTAttempted() const override { return engine_->is0RTTAttempted(); }
    std::vector<tls::TLSOutput> provideRevocationStatus(const x509::RevocationStatus& status, Instant now) override {
        return engine_->provideRevocationStatus(status, now);
    }
    std::vector<tls::TLSOutput> handleTimeout(Instant now) override { return engine_->handleTimeout(now); }
    [[nodiscard]] std::optional<Instant> nextTimeout() const override { return engine_->nextTimeout(); }
    void confirmHandshake() override { engine_->confirmHandshake(); }
    void setQUICVersion(QUICVersion version) override { engine_->setQUICVersion(version); }
    std::optional<Bytes> issueQUICSessionTicket() override { return engine_->issueQUICSessionTicket(); }
    void setPeerTransportParametersCheck(std::function<void(const Bytes&)> check) override {
        engine_->setPeerTransportParametersCheck(std::move(check));
    }

private:
    // Takes the outputs after the engine has returned and hands them back unchanged, so the
    // connection behaves as it would with the bare engine.
    std::vector<tls::TLSOutput> record(std::vector<tls::TLSOutput> outputs) {
        for (const auto& output : outputs) {
            const auto* data = output.get<tls::HandshakeDataOutput>();
            // The hellos travel at the Initial level; later handshake messages use other levels
            // and carry no key share.
            if (data == nullptr || data->level != EncryptionLevel::initial) continue;
            // Skips the TLS handshake header, one byte of type and three of length, because the
            // decoders take the body alone. This relies on each Initial output starting with a
            // whole hello message.
            const ByteSpan body = ByteSpan(data->data).subspan(4);
            Bytes share;
            // A ClientHello carries a list of shares, of which the first is noted; a ServerHello
            // answers with a single one.
            if (engine_->isClient()) {
                share = tls::ClientHello::decode(body).value().keyShare()->clientShares.at(0).keyExchange;
            } else {
                share = tls::ServerHello::decode(body).value().keyShare()->serverShare.keyExchange;
            }
            // The spare is looked up here, before the outputs go back to the caller, so the loop
            // has had no turn in which to refill it. The lookup must stay on the thread that ran
            // the handshake, as spares belong to a thread.
            sent_.push_back(SentShare{std::move(share), crypto::hasSpareKey(KeyAgreementCurve::x25519)});
        }
        return outputs;
    }

    std::shared_ptr<tls::TLS13Handler> engine_;
    // Owned by the test, and must outlive each provider that writes to it.
    std::vector<SentShare>& sent_;
};

// Client, server and loop all run on the one joined thread and so draw on the same spares. A
// failed ASSERT returns from the lambda only; the join then ends the test.
TEST(SpareKeysOnTheLoop, AHandshakeTakesTheSpareAndTheQuietLoopMakesItAgain) {
    // A thread of its own: its spares start as on a new loop thread.
    std::thread([] {
        (void)crypto::KeyAgreementPrivateKey::takeSpareOrGenerate(KeyAgreementCurve::x25519);
        // The key taken just before is dropped; this refill gives the first handshake a spare to
        // take.
        crypto::refillSpareKeys();
        ASSERT_TRUE(crypto::hasSpareKey(KeyAgreementCurve::x25519));

        // Declared before the loop and the endpoints so that it is destroyed after them, since the
        // factories and providers hold references to it.
        std::vector<SentShare> sent;
        asio::io_context io;
        QUICConfiguration serverConfig = serverConfiguration();
        serverConfig.tlsProviderFactory = [&sent](bool) {
            return std::make_shared<ShareRecordingTLS>(
                std::make_shared<tls::TLS13Handler>(testing::serverTLSConfiguration()), sent);
        };
        QUICConfiguration clientConfig = clientConfiguration();
        clientConfig.tlsProviderFactory = [&sent](bool) {
            return std::make_shared<ShareRecordingTLS>(
                std::make_shared<tls::TLS13Handler>(testing::clientTLSConfiguration()), sent);
        };
        auto server = QUICEndpoint::create(io.get_executor(), serverConfig, true);
        server->serve("127.0.0.1", 0);

        // A client endpoint a handshake, as a control exchange makes one.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("handshake " + std::to_string(round + 1));
            // Where this round's two entries start: in the second round it is 2, so the client's
            // share is `sent[2]` and the server's `sent[3]`.
            const std::size_t before = sent.size();
            auto client = QUICEndpoint::create(io.get_executor(), clientConfig);
            auto run = spawn(io, [&]() -> asio::awaitable<void> { (void)co_await client->dial(*server->localAddress(), 5s); });
            // The limit is longer than the 5 s given to `dial`, so a dial that times out shows up
            // as a failure text below and not as a stalled loop.
            ASSERT_TRUE(runUntil(io, [&] { return run->done; }, 20s));
            ASSERT_EQ(run->failure, "");
            // The client's hello, then the server's; the client took the spare the thread held.
            ASSERT_EQ(sent.size(), before + 2);
            // False alone would also fit a thread that never had a spare. The check before the
            // loop, and the wait that ends each round, show that there was one to take.
            EXPECT_FALSE(sent[before].spareLeft);
            // Still none when the server answers: the loop did not refill in the middle of the
            // handshake.
            EXPECT_FALSE(sent[before + 1].spareLeft);
            // Nothing more happens on the loop: it makes the spare again by itself.
            EXPECT_TRUE(runUntil(io, [] { return crypto::hasSpareKey(KeyAgreementCurve::x25519); }, 10s));
            auto stop = spawn(io, [&]() -> asio::awaitable<void> { co_await client->stop(); });
            ASSERT_TRUE(runUntil(io, [&] { return stop->done; }, 10s));
        }
        std::set<Bytes> distinct;
        for (const SentShare& s : sent) distinct.insert(s.share);
        // Three rounds with two hellos each give 6 shares, client's and server's together, and the
        // set must keep all 6.
        EXPECT_EQ(distinct.size(), sent.size()) << "a key share was sent twice";

        server->stopNow();
        // A loop that has run out of work stays stopped until restarted, and `poll` would return
        // at once. This lets handlers left ready by `stopNow` run while the objects they may use
        // still exist.
        io.restart();
        io.poll();
    }).join();
}

}  // namespace
}  // namespace corvalis::quic
