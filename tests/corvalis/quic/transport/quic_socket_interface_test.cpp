// Code written against QUICSocket runs the same on the real loopback socket and on the in-memory
// double: the rules a caller sees (an empty batch before start, no send before start or after
// stop, one start only, the packet queue ending on stop) and one exchange, a packet answered with
// a batch to its sender.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvalis/quic/transport/quic_datagram_socket.h"
#include "quic_socket_double.h"
#include "socket_test_support.h"

namespace corvalis::quic {
namespace {

using testing::QUICSocketDouble;
using testing::loopbackConfiguration;
using testing::runCoroutine;
using testing::runUntil;

/// A user of the interface: answers the next packet with its payload twice, as one batch to its
/// sender. False when the queue ended without a packet.
asio::awaitable<bool> answerTwice(QUICSocket& socket) {
    auto packet = co_await socket.incomingPackets().next();
    if (!packet) co_return false;
    const Bytes payload = packet->data();
    const ByteSpan twice[] = {payload, payload};
    co_await socket.sendBatch(twice, packet->remoteAddress);
    co_return true;
}

std::string failureOf(asio::io_context& io, asio::awaitable<void> operation) {
    try {
        runCoroutine(io, std::move(operation));
    } catch (const UDPError& e) {
        return e.what();
    }
    return "";
}

/// One socket under test and the peer on the other side of it.
struct Subject {
    std::unique_ptr<QUICSocket> socket;
    /// The peer sends a datagram to the started socket.
    std::function<void(const Bytes&)> peerSends;
    /// What the peer has received so far.
    std::function<std::vector<Bytes>()> peerReceived;
    std::function<void()> finish = [] {};
};

void followsTheRules(asio::io_context& io, Subject& subject) {
    QUICSocket& socket = *subject.socket;
    const Bytes ping{'p', 'i', 'n', 'g'};
    const UDPEndpoint nowhere(asio::ip::make_address("127.0.0.1"), 9);

    EXPECT_EQ(socket.localAddress(), std::nullopt) << "no address before start";
    EXPECT_EQ(failureOf(io, socket.sendBatch(std::span<const ByteSpan>(), nowhere)), "")
        << "an empty batch returns at once, started or not";
    EXPECT_EQ(failureOf(io, socket.send(ping, nowhere)), "UDP transport not started");

    socket.start();
    ASSERT_TRUE(socket.localAddress().has_value());
    EXPECT_THROW(socket.start(), UDPError) << "a socket starts once";

    subject.peerSends(ping);
    bool answered = false;
    runCoroutine(io, [&]() -> asio::awaitable<void> { answered = co_await answerTwice(socket); }());
    EXPECT_TRUE(answered);
    ASSERT_TRUE(runUntil(io, [&] { return subject.peerReceived().size() >= 2; }));
    EXPECT_EQ(subject.peerReceived(), (std::vector<Bytes>{ping, ping}));

    socket.stop();
    bool ended = false;
    runCoroutine(io, [&]() -> asio::awaitable<void> { ended = !co_await answerTwice(socket); }());
    EXPECT_TRUE(ended) << "the packet queue ends once the socket stops";
    EXPECT_EQ(failureOf(io, socket.send(ping, nowhere)), "UDP transport not started");
    EXPECT_THROW(socket.start(), UDPError) << "a stopped socket does not start again";
    subject.finish();
}

TEST(QUICSocketInterface, TheLoopbackSocketFollowsTheRules) {
    asio::io_context io;
    auto peer = std::make_shared<QUICDatagramSocket>(io.get_executor(), loopbackConfiguration(), std::nullopt);
    peer->start();
    auto socket = std::make_unique<QUICDatagramSocket>(io.get_executor(), loopbackConfiguration(), std::nullopt);
    QUICDatagramSocket* real = socket.get();
    auto received = std::make_shared<std::vector<Bytes>>();
    Subject subject{std::move(socket),
                    [&io, peer, real](const Bytes& payload) {
                        runCoroutine(io, peer->send(payload, *real->localAddress()));
                    },
                    [peer, received] {
                        while (auto packet = peer->incomingPackets().tryPop()) received->push_back(packet->data());
                        return *received;
                    },
                    [peer] { peer->stop(); }};
    followsTheRules(io, subject);
}

TEST(QUICSocketInterface, TheDoubleFollowsTheSameRules) {
    asio::io_context io;
    const UDPEndpoint address(asio::ip::make_address("192.0.2.1"), 4433);
    const UDPEndpoint peer(asio::ip::make_address("192.0.2.2"), 50000);
    auto socket = std::make_unique<QUICSocketDouble>(address);
    QUICSocketDouble* fake = socket.get();
    Subject subject{std::move(socket), [fake, peer](const Bytes& payload) { fake->receive(payload, peer); },
                    [fake, peer] {
                        std::vector<Bytes> toPeer;
                        for (const auto& sent : fake->sent) {
                            EXPECT_EQ(sent.destination, peer) << "the answer goes to the packet's sender";
                            toPeer.push_back(sent.payload);
                        }
                        return toPeer;
                    }};
    followsTheRules(io, subject);
    EXPECT_EQ(fake->sent.size(), 2u);
}

}  // namespace
}  // namespace corvalis::quic
