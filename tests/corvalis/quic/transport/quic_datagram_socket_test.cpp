// QUIC's datagram socket on loopback: the QUIC options read back with
// getsockopt, ECT(0) on what it sends, CE reported as CE, the newest 100
// packets kept for a slow reader.
#include <gtest/gtest.h>

#include "corvalis/quic/transport/quic_datagram_socket.h"
#include "socket_test_support.h"

namespace corvalis::quic {
namespace {

using Family = PlatformSocketOptions::AddressFamily;
using testing::PlainSender;
using testing::loopbackConfiguration;
using testing::runCoroutine;
using testing::runUntil;

// Every socket of a test runs on this one io_context, so sender and receiver make progress only
// while the test drives it. As a fixture member it outlives the sockets, which are locals of the
// test bodies.
class QUICDatagramSocketTest : public ::testing::Test {
protected:
    asio::io_context io;

    // Returns a socket already bound to the loopback address of the chosen family. The ECN value
    // is fixed at 2, which is ECT(0); with ecn false it is not applied.
    std::unique_ptr<QUICDatagramSocket> started(bool v6 = false, bool ecn = true, bool df = true) {
        auto socket = std::make_unique<QUICDatagramSocket>(
            io.get_executor(), loopbackConfiguration(ecn, 100, v6 ? "::1" : "127.0.0.1"),
            PlatformSocketOptions::forQUIC(v6 ? Family::ipv6 : Family::ipv4, ecn, df, 2));
        socket->start();
        return socket;
    }
};

TEST_F(QUICDatagramSocketTest, QUICOptionsReadBack) {
    auto v4 = started(false);
    UDPDatagramTransport& t4 = v4->transport();
    EXPECT_EQ(t4.socketOption(IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_PROBE);
    EXPECT_EQ(t4.socketOption(IPPROTO_IP, IP_RECVTOS), 1);
    EXPECT_EQ(t4.socketOption(IPPROTO_IP, IP_TOS), 2);
    // Don't-fragment, receive TOS and send TOS: the three options that forQUIC lists for IPv4 with
    // both features on.
    EXPECT_EQ(v4->appliedOptions().size(), 3u);

    auto v6 = started(true);
    UDPDatagramTransport& t6 = v6->transport();
    EXPECT_EQ(t6.socketOption(IPPROTO_IPV6, IPV6_MTU_DISCOVER), IPV6_PMTUDISC_PROBE);
    EXPECT_EQ(t6.socketOption(IPPROTO_IPV6, IPV6_RECVTCLASS), 1);
    EXPECT_EQ(t6.socketOption(IPPROTO_IPV6, IPV6_TCLASS), 2);

    auto plain = started(false, false, false);
    EXPECT_EQ(plain->transport().socketOption(IPPROTO_IP, IP_TOS), 0);
    // The system's settings decide the default discovery mode, so the test only rules out the
    // probe mode instead of naming a value.
    EXPECT_NE(plain->transport().socketOption(IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_PROBE);
    EXPECT_TRUE(plain->appliedOptions().empty());
}

TEST_F(QUICDatagramSocketTest, ARefusedOptionIsSkippedAndTheOthersApply) {
    PlatformSocketOptions options;
    // The unknown option stands between two good ones, so the last one shows that start() carries
    // on after a refusal.
    options.options = {{IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE, "IPv4-DF"},
                       {IPPROTO_IP, 0x7FFF, 1, "no-such-option"},
                       {IPPROTO_IP, IP_TOS, 2, "IPv4-TOS"}};
    QUICDatagramSocket socket(io.get_executor(), loopbackConfiguration(), options);
    socket.start();
    // Only the options the kernel accepted are reported, in the order they were requested.
    ASSERT_EQ(socket.appliedOptions().size(), 2u);
    EXPECT_EQ(socket.appliedOptions()[0].label, "IPv4-DF");
    EXPECT_EQ(socket.appliedOptions()[1].label, "IPv4-TOS");
    EXPECT_EQ(socket.transport().socketOption(IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_PROBE);
    EXPECT_EQ(socket.transport().socketOption(IPPROTO_IP, IP_TOS), 2);
}

TEST_F(QUICDatagramSocketTest, AFailedBindAppliesNoOption) {
    // The bind text is no IP address, so start() throws although the three requested options are
    // valid; none of them may be reported as applied.
    QUICDatagramSocket socket(io.get_executor(),
                              UDPConfiguration(BindAddress::specific("not-an-address", 0), true, false, 1, 1, 1,
                                               std::nullopt, 1, true),
                              PlatformSocketOptions::forQUIC(Family::ipv4, true, true, 2));
    try {
        socket.start();
        FAIL();
    } catch (const UDPError& e) {
        EXPECT_EQ(e.kind(), UDPError::Kind::bindFailed);
    }
    EXPECT_TRUE(socket.appliedOptions().empty());
}

TEST_F(QUICDatagramSocketTest, SentDatagramsCarryECT0AndArriveAsECT0) {
    for (bool v6 : {false, true}) {
        auto a = started(v6), b = started(v6);
        const Bytes payload(1200, 0x42);
        runCoroutine(io, a->send(payload, *b->localAddress()));
        // The send finishing does not mean the packet was read: the receiver needs further turns
        // of the same io_context. The assertion also guards the dereference of the popped packet
        // below.
        ASSERT_TRUE(runUntil(io, [&] { return b->incomingPackets().size() == 1; }));
        const auto packet = b->incomingPackets().tryPop();
        EXPECT_EQ(packet->ecnCodepoint, ECNCodepoint::ect0);
        EXPECT_EQ(packet->data(), payload);
        // The source seen by the receiver is the sender's own bound address, so an answer sent
        // there reaches it.
        EXPECT_EQ(packet->remoteAddress, *a->localAddress());
    }
}

TEST_F(QUICDatagramSocketTest, MarksAsTheReceiverSeesThem) {
    struct Case {
        int tos;
        bool receiverECN;
        ECNCodepoint expected;
    };
    // The low two bits of the TOS byte are the mark: 3 is CE, 1 is ECT(1), 0 is not-ECT. In the
    // last case the packet carries CE, but the receiver never asked the kernel for the bits.
    const Case cases[] = {
        {0x03, true, ECNCodepoint::ce},
        {0x01, true, ECNCodepoint::ect1},
        {0x00, true, ECNCodepoint::notECT},
        {0x03, false, ECNCodepoint::notECT},  // no ECN bits delivered: not-ECT
    };
    for (const Case& c : cases) {
        auto receiver = started(false, c.receiverECN);
        // A plain socket sends here because a QUIC socket would set its own mark, and the cases
        // need others.
        PlainSender sender;
        ASSERT_TRUE(sender.setTrafficClass(c.tos));
        const Bytes payload(100, 1);
        ASSERT_TRUE(sender.sendTo(payload, *receiver->localAddress()));
        ASSERT_TRUE(runUntil(io, [&] { return receiver->incomingPackets().size() == 1; }));
        EXPECT_EQ(receiver->incomingPackets().tryPop()->ecnCodepoint, c.expected);
    }
}

TEST_F(QUICDatagramSocketTest, WithoutAReaderTheNewest100Of150Remain) {
    auto receiver = started();
    auto sender = started();
    for (std::uint32_t i = 0; i < 150; ++i) {
        const Bytes payload = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
        runCoroutine(io, sender->send(payload, *receiver->localAddress()));
        // Waiting for each datagram before sending the next keeps the kernel's receive buffer from
        // overflowing, so any loss comes from the packet queue. The counter is used because the
        // queue's size stops growing at 100.
        ASSERT_TRUE(runUntil(io, [&] { return receiver->transport().counters().receivedDatagrams == i + 1; }));
    }
    EXPECT_EQ(receiver->incomingPackets().size(), 100u);
    EXPECT_EQ(receiver->incomingPackets().droppedCount(), 50u);
    // 150 arrivals into 100 places push out the oldest 50, numbers 0 to 49, so the first packet
    // left is number 50 and the count ends at 150.
    std::uint32_t expected = 50;
    Instant previous = Instant::min();
    while (auto packet = receiver->incomingPackets().tryPop()) {
        EXPECT_EQ(packet->data(), (Bytes{static_cast<std::uint8_t>(expected), static_cast<std::uint8_t>(expected >> 8)}));
        // Two packets may share a timestamp, so the times must not go backwards but need not grow.
        EXPECT_GE(packet->receivedAt, previous);
        previous = packet->receivedAt;
        ++expected;
    }
    EXPECT_EQ(expected, 150u);
}

TEST_F(QUICDatagramSocketTest, StopEndsThePacketsAfterWhatWaits) {
    auto receiver = started();
    auto sender = started();
    const Bytes payload(10, 3);
    runCoroutine(io, sender->send(payload, *receiver->localAddress()));
    ASSERT_TRUE(runUntil(io, [&] { return receiver->incomingPackets().size() == 1; }));
    // One packet is still waiting at this point: stop() must not discard it, and the reader gets
    // it before the end of the queue.
    receiver->stop();
    int packets = 0;
    bool ended = false;
    // The captures live in the lambda object, not in the coroutine. It is a temporary that lasts
    // until the end of this statement, so the coroutine has to finish inside runCoroutine().
    runCoroutine(io, [&]() -> asio::awaitable<void> {
        while (co_await receiver->incomingPackets().next()) ++packets;
        ended = true;
    }());
    EXPECT_EQ(packets, 1);
    EXPECT_TRUE(ended);
    try {
        runCoroutine(io, receiver->send(payload, *sender->localAddress()));
        FAIL();
    } catch (const UDPError& e) {
        // A stopped socket gives the same error as one that was never started.
        EXPECT_STREQ(e.what(), "UDP transport not started");
    }
}

TEST_F(QUICDatagramSocketTest, APacketHandlerTakesEachRoundOfPacketsInTheTurnThatReadIt) {
    auto receiver = started();
    auto sender = started();
    std::size_t taken = 0;
    int emptyRounds = 0;
    // The handler must find at least one packet whenever it is called, and it empties the queue
    // each time. How many rounds the 40 datagrams take is left open; only their total and the
    // absence of empty rounds are checked.
    receiver->setPacketHandler([&] {
        if (receiver->incomingPackets().size() == 0) ++emptyRounds;
        while (receiver->incomingPackets().tryPop()) ++taken;
    });
    std::vector<Bytes> datagrams;
    for (std::uint8_t i = 0; i < 40; ++i) datagrams.push_back(Bytes(100, i));
    runCoroutine(io, sender->sendBatch(datagrams, *receiver->localAddress()));
    ASSERT_TRUE(runUntil(io, [&] { return taken == 40; }));
    EXPECT_EQ(emptyRounds, 0);
    EXPECT_EQ(receiver->incomingPackets().droppedCount(), 0u);
}

TEST_F(QUICDatagramSocketTest, APacketHandlerMayLetTheSocketGoWithDatagramsStillUnread) {
    auto receiver = started();
    auto sender = started();
    // Copied now, because the handler destroys the receiver and its address could not be asked for
    // later.
    const UDPEndpoint to = *receiver->localAddress();
    int rounds = 0;
    receiver->setPacketHandler([&] {
        ++rounds;
        // This stays the last statement, so the handler touches nothing of its own after the
        // socket is gone.
        receiver.reset();  // the socket and its transport go while the transport is reading
    });
    std::vector<Bytes> datagrams;
    for (std::uint8_t i = 0; i < 64; ++i) datagrams.push_back(Bytes(100, i));
    runCoroutine(io, sender->sendBatch(datagrams, to));
    ASSERT_TRUE(runUntil(io, [&] { return receiver == nullptr; }));
    // The condition never holds, so this just runs the io_context for another 50 ms. A read left
    // over from the destroyed socket, or a second call of the handler, would show up in that time.
    runUntil(io, [] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(rounds, 1);
}

TEST_F(QUICDatagramSocketTest, BatchesToOneAddress) {
    // Never started: an empty batch has nothing to send, so it does not need an open socket.
    QUICDatagramSocket idle(io.get_executor(), loopbackConfiguration(), std::nullopt);
    const std::vector<Bytes> none;
    EXPECT_NO_THROW(runCoroutine(io, idle.sendBatch(none, UDPEndpoint())));  // empty: fine before start

    auto receiver = started();
    auto sender = started();
    std::vector<Bytes> datagrams;
    for (std::uint8_t i = 0; i < 64; ++i) datagrams.push_back(Bytes(1200, i));
    runCoroutine(io, sender->sendBatch(datagrams, *receiver->localAddress()));
    // 64 * 1,200 = 76,800 bytes are more than one UDP datagram can hold, yet the whole batch must
    // cost a single system call.
    EXPECT_EQ(sender->transport().counters().sendSystemCalls, 1u);
    ASSERT_TRUE(runUntil(io, [&] { return receiver->incomingPackets().size() == 64; }));
    // Batching must not show at the receiver: each datagram arrives on its own, in order, whole
    // and with its ECT(0) mark.
    for (std::uint8_t i = 0; i < 64; ++i) {
        const auto packet = receiver->incomingPackets().tryPop();
        EXPECT_EQ(packet->data(), Bytes(1200, i));
        EXPECT_EQ(packet->ecnCodepoint, ECNCodepoint::ect0);
    }
    QUICDatagramSocket notStarted(io.get_executor(), loopbackConfiguration(), std::nullopt);
    // A batch with content does need a started socket, unlike the empty one above.
    EXPECT_THROW(runCoroutine(io, notStarted.sendBatch(datagrams, *receiver->localAddress())), UDPError);
}

}  // namespace
}  // namespace corvalis::quic
