// Resumption and 0-RTT between our client and our server endpoints over real
// UDP on 127.0.0.1: the first connection brings a ticket, the second sends
// early data that the server echoes byte for byte; a server that does not
// know the ticket refuses 0-RTT and the data still arrives whole in 1-RTT.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "corvalis/quic/endpoint/packet_processor.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/tls/client_hello.h"
#include "corvalis/tls/handshake_codec.h"
#include "../support/stream_bytes.h"
#include "../support/test_tls.h"
#include "udp_test_support.h"

namespace corvalis::quic {
namespace {

using namespace std::chrono_literals;
using testing::pattern;
using testing::readAll;
using udp_testing::runUntil;

/// What a server saw of the tickets its clients offered: the ticket of every ClientHello that
/// offered one (a pre_shared_key extension), in order, and how many ClientHellos it read; while
/// `refusals` lasts, each handshake fails as soon as its ClientHello has been read.
struct TicketOffers {
    std::vector<Bytes> tickets;
    std::size_t hellos = 0;
    int refusals = 0;

    [[nodiscard]] std::size_t count(const Bytes& ticket) const {
        return static_cast<std::size_t>(std::count(tickets.begin(), tickets.end(), ticket));
    }
};

/// A server's TLS that notes the ticket its client's ClientHello offers in `offers`, and
/// otherwise is the handler it wraps.
class WatchedServerTLS final : public tls::TLS13Provider {
public:
    WatchedServerTLS(std::shared_ptr<tls::TLS13Provider> inner, std::shared_ptr<TicketOffers> offers)
        : inner_(std::move(inner)), offers_(std::move(offers)) {}

    std::vector<tls::TLSOutput> startHandshake(bool isClient) override { return inner_->startHandshake(isClient); }
    std::vector<tls::TLSOutput> processHandshakeData(ByteSpan data, EncryptionLevel level) override {
        watch(data, level);
        return inner_->processHandshakeData(data, level);
    }
    std::vector<tls::TLSOutput> processHandshakeData(ByteSpan data, EncryptionLevel level, Instant now) override {
        watch(data, level);
        return inner_->processHandshakeData(data, level, now);
    }
    [[nodiscard]] Bytes getLocalTransportParameters() const override { return inner_->getLocalTransportParameters(); }
    void setLocalTransportParameters(const Bytes& parameters) override { inner_->setLocalTransportParameters(parameters); }
    [[nodiscard]] std::optional<Bytes> getPeerTransportParameters() const override {
        return inner_->getPeerTransportParameters();
    }
    [[nodiscard]] bool isHandshakeComplete() const override { return inner_->isHandshakeComplete(); }
    [[nodiscard]] bool isClient() const override { return inner_->isClient(); }
    [[nodiscard]] std::optional<std::string> negotiatedALPN() const override { return inner_->negotiatedALPN(); }
    std::vector<tls::TLSOutput> requestKeyUpdate() override { return inner_->requestKeyUpdate(); }
    [[nodiscard]] Bytes exportKeyingMaterial(const std::string& label, const std::optional<Bytes>& context,
                                             std::size_t length) const override {
        return inner_->exportKeyingMaterial(label, context, length);
    }
    void configureResumption(const tls::SessionTicketData& ticket, bool attemptEarlyData) override {
        inner_->configureResumption(ticket, attemptEarlyData);
    }
    [[nodiscard]] bool is0RTTAccepted() const override { return inner_->is0RTTAccepted(); }
    [[nodiscard]] bool is0RTTAttempted() const override { return inner_->is0RTTAttempted(); }
    std::vector<tls::TLSOutput> provideRevocationStatus(const x509::RevocationStatus& status, Instant now) override {
        return inner_->provideRevocationStatus(status, now);
    }
    std::vector<tls::TLSOutput> handleTimeout(Instant now) override { return inner_->handleTimeout(now); }
    [[nodiscard]] std::optional<Instant> nextTimeout() const override { return inner_->nextTimeout(); }
    void confirmHandshake() override { inner_->confirmHandshake(); }
    void setQUICVersion(QUICVersion version) override { inner_->setQUICVersion(version); }
    std::optional<Bytes> issueQUICSessionTicket() override { return inner_->issueQUICSessionTicket(); }
    void setPeerTransportParametersCheck(std::function<void(const Bytes&)> check) override {
        inner_->setPeerTransportParametersCheck(std::move(check));
    }

private:
    /// Gathers the Initial CRYPTO bytes until the ClientHello is whole.
    void watch(ByteSpan data, EncryptionLevel level) {
        if (level != EncryptionLevel::initial || helloRead_) return;
        hello_.insert(hello_.end(), data.begin(), data.end());
        const auto message = tls::HandshakeCodec::decodeMessage(hello_);
        if (!message) return;
        helloRead_ = true;
        if (message->type != tls::HandshakeType::clientHello) return;
        ++offers_->hellos;
        const auto decoded = tls::ClientHello::decode(message->body);
        if (decoded && decoded->preSharedKey() != nullptr) {
            for (const auto& offered : decoded->preSharedKey()->identities) offers_->tickets.push_back(offered.identity);
        }
        if (offers_->refusals > 0) {
            --offers_->refusals;
            throw std::runtime_error("handshake refused by the test server");
        }
    }

    std::shared_ptr<tls::TLS13Provider> inner_;
    std::shared_ptr<TicketOffers> offers_;
    Bytes hello_;
    bool helloRead_ = false;
};

/// Our server: tickets from `store`, 0-RTT allowed; every bidirectional stream is echoed. With
/// `offers`, the tickets its clients offer are noted there.
struct EchoServer {
    std::shared_ptr<QUICEndpoint> endpoint;
    std::vector<std::shared_ptr<ManagedConnection>> accepted;

    EchoServer(asio::io_context& io, QUICVersion version, std::shared_ptr<tls::SessionTicketStore> store,
               std::shared_ptr<TicketOffers> offers = nullptr) {
        QUICConfiguration c;
        c.version = version;
        c.alpn = {"h3"};
        c.tlsProviderFactory = testing::ticketIssuingServerTLS(std::move(store));
        if (offers) {
            c.tlsProviderFactory = [issuing = c.tlsProviderFactory, offers](bool isClient) {
                return std::make_shared<WatchedServerTLS>(issuing(isClient), offers);
            };
        }
        endpoint = QUICEndpoint::create(io.get_executor(), c, true);
        endpoint->serve("127.0.0.1", 0);
        asio::co_spawn(io, acceptAll(endpoint, &accepted), asio::detached);
    }
    [[nodiscard]] SocketAddress address() const { return {"127.0.0.1", endpoint->localAddress()->port}; }

    static asio::awaitable<void> acceptAll(std::shared_ptr<QUICEndpoint> endpoint,
                                           std::vector<std::shared_ptr<ManagedConnection>>* accepted) {
        auto executor = co_await asio::this_coro::executor;
        while (auto connection = co_await endpoint->incomingConnections().next()) {
            accepted->push_back(std::dynamic_pointer_cast<ManagedConnection>(*connection));
            asio::co_spawn(executor, echoStreams(*connection), asio::detached);
        }
    }
    static asio::awaitable<void> echoStreams(std::shared_ptr<QUICConnectionProtocol> connection) {
        auto executor = co_await asio::this_coro::executor;
        while (auto stream = co_await connection->incomingStreams().next()) {
            asio::co_spawn(executor, echo(*stream), asio::detached);
        }
    }
    static asio::awaitable<void> echo(std::shared_ptr<QUICStreamProtocol> stream) {
        try {
            for (;;) {
                Bytes chunk = co_await stream->read();
                if (chunk.empty()) break;
                co_await stream->write(std::move(chunk));
            }
            co_await stream->closeWrite();
        } catch (const std::exception&) {
        }
    }
};

struct Result {
    std::string failure;
    Bytes echoedFirst;
    Bytes echoedEarly;
    bool accepted = false;
};

class ZeroRTTOverUDP : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ZeroRTTOverUDP, ResumesSendsEarlyDataAndFallsBackWhenRefused) {
    const QUICVersion version(GetParam());
    asio::io_context io;
    auto store = std::make_shared<tls::SessionTicketStore>();
    EchoServer server(io, version, store);
    // A second server that never issued the ticket: it cannot resume, so 0-RTT is refused.
    EchoServer stranger(io, version, std::make_shared<tls::SessionTicketStore>());
    const std::string identity = testing::loopbackIdentity(server.address().port);
    auto cache = std::make_shared<tls::ClientSessionCache>(4);
    QUICConfiguration c;
    c.version = version;
    c.alpn = {"h3"};
    c.tlsProviderFactory = testing::sessionCachingClientTLS(cache, identity);
    const Bytes hello = pattern(1000, 1);
    const Bytes early = pattern(20000, 2);
    Result accepted;
    Result refused;
    const auto run = udp_testing::spawn(io, [&]() -> asio::awaitable<void> {
        auto client = QUICEndpoint::create(io.get_executor(), c);
        auto first = co_await client->dial(server.address(), 5s);
        auto stream = co_await first->openStream();
        co_await stream->write(hello);
        co_await stream->closeWrite();
        accepted.echoedFirst = co_await readAll(stream);
        if (!co_await testing::waitForEarlyDataTicket(cache, identity)) throw std::runtime_error("no ticket that allows early data");
        co_await first->close();

        auto resumed = co_await client->connectWith0RTT(server.address(), early, cache);
        accepted.accepted = resumed.earlyDataAccepted;
        auto earlyStream = std::dynamic_pointer_cast<ManagedConnection>(resumed.connection)->earlyDataStream();
        if (!earlyStream) throw std::runtime_error("no early-data stream");
        co_await earlyStream->closeWrite();
        accepted.echoedEarly = co_await readAll(earlyStream);
        co_await resumed.connection->close();

        // The first ticket was taken by the resumption: the server's next one is offered.
        if (!co_await testing::waitForEarlyDataTicket(cache, identity)) throw std::runtime_error("no second ticket");
        auto session = cache->retrieve(identity);
        if (!session) throw std::runtime_error("no second ticket");
        auto other = co_await client->connectWithSession(stranger.address(), *session, early, cache);
        refused.accepted = other.earlyDataAccepted;
        auto otherStream = std::dynamic_pointer_cast<ManagedConnection>(other.connection)->earlyDataStream();
        if (!otherStream) throw std::runtime_error("no early-data stream");
        co_await otherStream->closeWrite();
        refused.echoedEarly = co_await readAll(otherStream);
        co_await other.connection->close();
        co_await client->stop();
    });
    EXPECT_TRUE(runUntil(io, [&] { return run->done; }, 30s)) << "did not finish";
    EXPECT_EQ(run->failure, "");
    EXPECT_TRUE(accepted.echoedFirst == hello);
    EXPECT_TRUE(accepted.accepted);
    EXPECT_TRUE(accepted.echoedEarly == early) << accepted.echoedEarly.size() << " of " << early.size() << " bytes";
    ASSERT_EQ(server.accepted.size(), 2u);
    EXPECT_FALSE(server.accepted[0]->is0RTTAccepted());
    EXPECT_TRUE(server.accepted[1]->is0RTTAccepted());
    EXPECT_FALSE(refused.accepted);
    EXPECT_TRUE(refused.echoedEarly == early) << refused.echoedEarly.size() << " of " << early.size() << " bytes";
    ASSERT_EQ(stranger.accepted.size(), 1u);
    EXPECT_FALSE(stranger.accepted[0]->is0RTTAccepted());

    const auto stopping = udp_testing::spawn(io, [&]() -> asio::awaitable<void> {
        co_await server.endpoint->stop();
        co_await stranger.endpoint->stop();
    });
    runUntil(io, [&] { return stopping->done; }, 10s);
}

INSTANTIATE_TEST_SUITE_P(V1AndV2, ZeroRTTOverUDP, ::testing::Values(0x00000001u, 0x6b3343cfu));

// A ticket and its early data go out on one connection only (RFC 8446 appendix C.4):
// connectWith0RTT takes the ticket out of the cache as it offers it, so neither a second call at
// the same time nor a call after a handshake the server failed shows it again. The server counts
// the ClientHellos that offered it: one.
TEST(ZeroRTTOverUDPRules, ATicketIsOfferedOnOneConnectionOnly) {
    struct Case {
        const char* name;
        bool atOnce;    // two calls at once; else one whose handshake the server fails, then another
    };
    for (const Case& row : {Case{"two calls at once", true}, Case{"a call after a failed handshake", false}}) {
        SCOPED_TRACE(row.name);
        asio::io_context io;
        auto offers = std::make_shared<TicketOffers>();
        EchoServer server(io, QUICVersion::v1(), std::make_shared<tls::SessionTicketStore>(), offers);
        const std::string identity = testing::loopbackIdentity(server.address().port);
        auto cache = std::make_shared<tls::ClientSessionCache>(4);
        QUICConfiguration c;
        c.alpn = {"h3"};
        c.tlsProviderFactory = testing::sessionCachingClientTLS(cache, identity);
        auto client = QUICEndpoint::create(io.get_executor(), c);
        const Bytes early = pattern(3000, 3);
        std::optional<Bytes> ticket;
        const auto first = udp_testing::spawn(io, [&]() -> asio::awaitable<void> {
            auto connection = co_await client->dial(server.address(), 5s);
            if (!co_await testing::waitForEarlyDataTicket(cache, identity)) throw std::runtime_error("no ticket");
            co_await connection->close();
            // One ticket in the cache.
            auto session = cache->retrieveForEarlyData(identity);
            cache->clear();
            cache->store(*session, identity);
            ticket = session->ticket.ticket;
        });
        ASSERT_TRUE(runUntil(io, [&] { return first->done; }, 20s));
        ASSERT_EQ(first->failure, "");
        ASSERT_TRUE(ticket.has_value());

        std::vector<std::shared_ptr<udp_testing::Task>> calls;
        std::vector<bool> connected;
        const auto call = [&](std::size_t index) {
            return udp_testing::spawn(io, [&, index]() -> asio::awaitable<void> {
                auto resumed = co_await client->connectWith0RTT(server.address(), early, cache);
                connected[index] = true;
                co_await resumed.connection->close();
            });
        };
        connected.assign(2, false);
        if (row.atOnce) {
            calls = {call(0), call(1)};
            EXPECT_TRUE(runUntil(io, [&] { return calls[0]->done && calls[1]->done; }, 20s));
            EXPECT_EQ(calls[0]->failure, "");
            EXPECT_EQ(calls[1]->failure, "");
        } else {
            offers->refusals = 1;
            calls = {call(0)};
            EXPECT_TRUE(runUntil(io, [&] { return calls[0]->done; }, 20s));
            EXPECT_NE(calls[0]->failure, "") << "the server failed the handshake";
            calls.push_back(call(1));
            EXPECT_TRUE(runUntil(io, [&] { return calls[1]->done; }, 20s));
            EXPECT_EQ(calls[1]->failure, "");
        }
        EXPECT_TRUE(connected[1]);
        EXPECT_EQ(offers->count(*ticket), 1U) << "the ticket went out in " << offers->count(*ticket) << " ClientHellos";
        for (const Bytes& offered : offers->tickets) EXPECT_EQ(offers->count(offered), 1U);

        const auto stopping = udp_testing::spawn(io, [&]() -> asio::awaitable<void> {
            co_await client->stop();
            co_await server.endpoint->stop();
        });
        runUntil(io, [&] { return stopping->done; }, 10s);
    }
}

// A ticket counts as shown once a datagram of the ClientHello that offers it was handed over,
// whatever fails after: it is never offered again. A start that failed before that showed it to
// no one, and it stays in the cache under every key that held it. Taking it takes it from every
// key. The keys: the server's address, a name of the same server, and the broadcast address,
// which the socket refuses to send to (no SO_BROADCAST: EACCES). A client without a socket sends
// through a link of the test's that forwards to the server until it fails. The server counts
// the ClientHellos that offered the ticket: one in every row.
TEST(ZeroRTTOverUDPRules, ATicketIsShownOnceAClientHelloDatagramWasHandedOver) {
    enum class Before : std::uint8_t { nothing, refusedSend, linkFailsAtFirst, linkFailsAtZeroRTT };
    struct Case {
        const char* name;
        std::vector<const char*> keys;  // of "address", "name", "broadcast"
        Before before;
        bool resumed;  // the next connectWith0RTT to the server offers the ticket
    };
    const Case cases[] = {
        {"the first send refused", {"address", "name", "broadcast"}, Before::refusedSend, true},
        {"the link fails at the first datagram", {"address", "name"}, Before::linkFailsAtFirst, true},
        {"the link fails after the ClientHello", {"address", "name"}, Before::linkFailsAtZeroRTT, false},
        {"kept under the address and a name", {"address", "name"}, Before::nothing, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        asio::io_context io;
        auto offers = std::make_shared<TicketOffers>();
        EchoServer server(io, QUICVersion::v1(), std::make_shared<tls::SessionTicketStore>(), offers);
        const std::uint16_t port = server.address().port;
        const std::map<std::string, std::string> keys = {{"address", testing::loopbackIdentity(port)},
                                                         {"name", "echo.test:" + std::to_string(port)},
                                                         {"broadcast", "255.255.255.255:" + std::to_string(port)}};
        // The keys that hold the ticket, in the order of their labels.
        const auto heldUnder = [&](tls::ClientSessionCache& cache, const Bytes& ticket) {
            std::vector<std::string> held;
            for (const auto& [label, key] : keys) {
                for (const auto& session : cache.retrieveAll(key))
                    if (session.ticket.ticket == ticket) held.push_back(label);
            }
            return held;
        };
        auto cache = std::make_shared<tls::ClientSessionCache>(4);
        QUICConfiguration c;
        c.alpn = {"h3"};
        c.tlsProviderFactory = testing::sessionCachingClientTLS(cache, keys.at("address"));
        auto client = QUICEndpoint::create(io.get_executor(), c);
        const Bytes early = pattern(3000, 4);
        Bytes ticket;
        const auto first = udp_testing::spawn(io, [&]() -> asio::awaitable<void> {
            auto connection = co_await client->dial(server.address(), 5s);
            if (!co_await testing::waitForEarlyDataTicket(cache, keys.at("address"))) {
                throw std::runtime_error("no ticket");
            }
            co_await connection->close();
            auto session = cache->retrieveForEarlyData(keys.at("address"));
            cache->clear();
            for (const char* label : row.keys) cache->store(*session, keys.at(label));
            ticket = session->ticket.ticket;
        });
        ASSERT_TRUE(runUntil(io, [&] { return first->done; }, 20s));
        ASSERT_EQ(first->failure, "");
        std::vector<std::string> stored(row.keys.begin(), row.keys.end());
        std::sort(stored.begin(), stored.end());

        // The start that fails.
        asio::ip::udp::socket link(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto linked = QUICEndpoint::create(io.get_executor(), c);
        linked->setSendCallback([&](ByteSpan datagram, const SocketAddress&) {
            const auto type = PacketProcessor::extractPacketType(datagram);
            if (row.before == Before::linkFailsAtFirst ||
                (row.before == Before::linkFailsAtZeroRTT && type && *type == PacketType::zeroRTT))
                throw std::runtime_error("the link is down");
            link.send_to(asio::buffer(datagram.data(), datagram.size()),
                         asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        });
        if (row.before != Before::nothing) {
            const auto failing = udp_testing::spawn(io, [&]() -> asio::awaitable<void> {
                if (row.before == Before::refusedSend) {
                    const SocketAddress broadcast{"255.255.255.255", port};
                    co_await client->connectWith0RTT(broadcast, early, cache);
                } else {
                    co_await linked->connectWith0RTT(server.address(), early, cache);
                }
            });
            ASSERT_TRUE(runUntil(io, [&] { return failing->done; }, 20s));
            EXPECT_NE(failing->failure, "");
            if (row.before == Before::refusedSend) {
                EXPECT_NE(failing->failure.find("Failed to send"), std::string::npos) << failing->failure;
            }
            if (row.before == Before::linkFailsAtZeroRTT) {
                // The ClientHello went out: the server reads it.
                EXPECT_TRUE(runUntil(io, [&] { return offers->hellos == 2; }, 20s));
                EXPECT_EQ(heldUnder(*cache, ticket), std::vector<std::string>{}) << "a ticket shown is used up";
            } else {
                EXPECT_EQ(heldUnder(*cache, ticket), stored) << "a ticket no one saw stays where it was";
            }
        }

        // The server's address again, then whatever the cache still keeps under the name.
        bool resumed = false;
        const auto later = udp_testing::spawn(io, [&]() -> asio::awaitable<void> {
            auto again = co_await client->connectWith0RTT(server.address(), early, cache);
            resumed = std::dynamic_pointer_cast<ManagedConnection>(again.connection)->is0RTTAttempted();
            co_await again.connection->close();
            if (auto byName = cache->retrieve(keys.at("name")); byName && byName->ticket.ticket == ticket) {
                auto other = co_await client->connectWithSession(server.address(), *byName, early, cache);
                co_await other.connection->close();
            }
        });
        EXPECT_TRUE(runUntil(io, [&] { return later->done; }, 20s));
        EXPECT_EQ(later->failure, "");
        EXPECT_EQ(resumed, row.resumed);
        EXPECT_EQ(offers->count(ticket), 1U) << "the ticket went out in " << offers->count(ticket) << " ClientHellos";
        EXPECT_EQ(heldUnder(*cache, ticket), std::vector<std::string>{});

        const auto stopping = udp_testing::spawn(io, [&]() -> asio::awaitable<void> {
            co_await client->stop();
            co_await server.endpoint->stop();
        });
        runUntil(io, [&] { return stopping->done; }, 10s);
    }
}

TEST(ZeroRTTOverUDPRules, AServerEndpointCannotConnectWith0RTT) {
    asio::io_context io;
    QUICConfiguration c;
    auto server = QUICEndpoint::create(io.get_executor(), c, true);
    const auto run = udp_testing::spawn(io, [&]() -> asio::awaitable<void> {
        const SocketAddress target{"127.0.0.1", 4433};
        Bytes early(3, 0x01);
        co_await server->connectWith0RTT(target, early, std::make_shared<tls::ClientSessionCache>(1));
    });
    runUntil(io, [&] { return run->done; }, 5s);
    EXPECT_EQ(run->failure, "serverCannotConnect");
}

}  // namespace
}  // namespace corvalis::quic
