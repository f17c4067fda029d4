// The UDP transport on loopback: lifecycle, sizes, batches in one system
// call with segmentation offload, the bounded receive queue, ECN marks and
// the errors' texts. Every datagram goes to 127.0.0.1 or ::1.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <numeric>

#include "corvalis/quic/transport/udp_datagram_transport.h"
#include "socket_test_support.h"

namespace corvalis::quic {
namespace {

using testing::PlainSender;
using testing::loopbackConfiguration;
using testing::runCoroutine;
using testing::runUntil;

// Turns the outcome of a call into text, so a test can compare the failure with one EXPECT_EQ. A
// call that throws nothing gives "(no error)", which matches no expected message. With
// runCoroutine inside, a coroutine that hangs shows up here too: its time-out is a
// std::runtime_error, and that text then fails the comparison.
std::string transportErrorText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// Builds a payload that can be told from its neighbours. The first four bytes hold the number with
// the lowest byte first, and the rest is a fill byte derived from the number. For numbered(10, 9)
// that is 09 00 00 00 followed by six bytes of 64 (9 * 7 + 1). Since 7 is odd, the fill repeats
// only after 256 numbers, so bytes mixed in from another payload show up in a whole-buffer
// comparison.
Bytes numbered(std::size_t size, std::uint32_t number) {
    Bytes bytes(size, static_cast<std::uint8_t>(number * 7 + 1));
    // The second bound matters for payloads under four bytes: they carry just the low bytes of the
    // number and have no fill.
    for (std::size_t i = 0; i < 4 && i < size; ++i) bytes[i] = static_cast<std::uint8_t>(number >> (8 * i));
    return bytes;
}

// Reads back the number that numbered() wrote. Bytes absent from a buffer shorter than four count
// as zero, so the result is exact only while the number fits in the bytes present.
std::uint32_t numberOf(ByteSpan bytes) {
    std::uint32_t n = 0;
    // The cast comes before the shift because a byte would otherwise be promoted to a signed int,
    // and shifting it by 24 could reach the sign bit.
    for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i) n |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return n;
}

// Each rejected case breaks one limit and keeps the other fields at accepted values, so a refusal
// can be traced to the field in the case's name. The accepted case sits on the upper edge of the
// port, buffer and datagram limits at once.
TEST(UDPConfigurationTest, Limits) {
    struct Case {
        const char* name;
        // The values stay 64 bits wide up to the constructor, so that -1, 65536 and INT_MAX + 1
        // reach its checks unchanged instead of being narrowed on the way.
        std::int64_t port, receive, send, maxDatagram, stream;
        bool accepted;
    };
    // The sums beyond an int start from std::int64_t{INT_MAX}, as adding 1 to a plain INT_MAX
    // would overflow. 65507 is what IPv4 leaves for a UDP payload: 65535 minus 20 bytes of IP
    // header and 8 of UDP header.
    const Case cases[] = {
        {"largest values", 65535, INT_MAX, INT_MAX, 65507, 1, true},
        {"port 65536", 65536, 1, 1, 1, 1, false},
        {"port -1", -1, 1, 1, 1, 1, false},
        {"receive buffer 0", 0, 0, 1, 1, 1, false},
        {"send buffer 0", 0, 1, 0, 1, 1, false},
        {"receive buffer beyond an int", 0, std::int64_t{INT_MAX} + 1, 1, 1, 1, false},
        {"send buffer beyond an int", 0, 1, std::int64_t{INT_MAX} + 1, 1, 1, false},
        {"datagram 65508", 0, 1, 1, 65508, 1, false},
        {"datagram 0", 0, 1, 1, 0, 1, false},
        {"stream 0", 0, 1, 1, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto make = [&] {
            return UDPConfiguration(BindAddress::any(c.port), true, false, c.receive, c.send, c.maxDatagram,
                                    std::nullopt, c.stream, false);
        };
        if (c.accepted) {
            EXPECT_NO_THROW(make());
        } else {
            try {
                make();
                // ADD_FAILURE records the failure and carries on, so one wrongly accepted case
                // does not hide the results of those after it.
                ADD_FAILURE() << "accepted";
            } catch (const UDPError& e) {
                EXPECT_EQ(e.kind(), UDPError::Kind::invalidConfiguration);
                // rfind with position 0 can match only at the start of the text, which makes this
                // a test for the prefix. The words after it are left free.
                EXPECT_EQ(std::string(e.what()).rfind("Invalid configuration: ", 0), 0u);
            }
        }
    }
}

// Pins the defaults that callers of the two presets rely on. The multicast preset is checked for
// its port sharing, its stream buffer of 200 instead of 100, and the ECN flag it was given.
TEST(UDPConfigurationTest, Presets) {
    const auto unicast = UDPConfiguration::unicast(4433, true);
    EXPECT_EQ(unicast.bindAddress, BindAddress::any(4433));
    EXPECT_TRUE(unicast.reuseAddress);
    EXPECT_FALSE(unicast.reusePort);
    EXPECT_EQ(unicast.receiveBufferSize, 65536);
    EXPECT_EQ(unicast.sendBufferSize, 65536);
    EXPECT_EQ(unicast.maxDatagramSize, 65507);
    EXPECT_EQ(unicast.streamBufferSize, 100);
    EXPECT_TRUE(unicast.enableECN);
    EXPECT_EQ(unicast.networkInterface, std::nullopt);
    const auto multicast = UDPConfiguration::multicast(0, false);
    EXPECT_TRUE(multicast.reusePort);
    EXPECT_EQ(multicast.streamBufferSize, 200);
    EXPECT_FALSE(multicast.enableECN);
    // The presets go through the same port limit as the full constructor: 70000 is above 65535 and
    // must not be cut down to 16 bits.
    EXPECT_THROW(UDPConfiguration::unicast(70000, false), UDPError);
}

TEST(UDPConfigurationTest, BindAddresses) {
    struct Case {
        BindAddress address;
        std::string host;
        bool v6;
    };
    const Case cases[] = {
        {BindAddress::any(1), "0.0.0.0", false},
        {BindAddress::ipv4Any(2), "0.0.0.0", false},
        {BindAddress::ipv6Any(3), "::", true},
        {BindAddress::specific("::1", 4), "::1", true},
        {BindAddress::specific("127.0.0.1", 5), "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.address.host(), c.host);
        EXPECT_EQ(c.address.isIPv6(), c.v6);
    }
    EXPECT_EQ(BindAddress::specific("::1", 4).port(), 4);
    EXPECT_FALSE(BindAddress::specific("::1", 4) == BindAddress::specific("::0:1", 4));  // compared as text
    EXPECT_FALSE(BindAddress::any(1) == BindAddress::ipv4Any(1));
}

// The full texts are a contract: other tests here compare them literally or by prefix, so a change
// of wording has to be made in both places.
TEST(UDPErrorTest, Texts) {
    const std::pair<UDPError, const char*> cases[] = {
        {UDPError::bindFailed("Address already in use"), "Failed to bind: Address already in use"},
        {UDPError::sendFailed("Network is unreachable"), "Failed to send: Network is unreachable"},
        {UDPError::invalidAddress("x:y"), "Invalid address: x:y"},
        {UDPError::datagramTooLarge(65508, 65507), "Datagram too large: 65508 bytes (max: 65507)"},
        {UDPError::multicastError("Interface not found: eth9"), "Multicast error: Interface not found: eth9"},
        {UDPError::invalidConfiguration("bad"), "Invalid configuration: bad"},
        {UDPError::notStarted(), "UDP transport not started"},
        {UDPError::alreadyStarted(), "UDP transport already started"},
        {UDPError::channelClosed(), "Channel closed unexpectedly"},
        {UDPError::timeout(), "Operation timed out"},
    };
    for (const auto& [error, text] : cases) EXPECT_STREQ(error.what(), text);
    // The two numbers can be read from the error itself, so a caller need not parse them out of
    // the text.
    EXPECT_EQ(UDPError::datagramTooLarge(65508, 65507).size(), 65508);
    EXPECT_EQ(UDPError::datagramTooLarge(65508, 65507).max(), 65507);
}

// Gives every test its own event loop, as GoogleTest builds a new fixture object for each one. The
// loop is a member and so outlives the transports that a test body holds as locals, which are
// bound to its executor.
class UDPTransportTest : public ::testing::Test {
protected:
    asio::io_context io;

    // Returns a transport that is already bound. The default configuration asks for port 0, so the
    // kernel picks a free one and tests cannot collide; senders must then read the real port from
    // localAddress(). If start() throws, no transport is returned and the test fails with that
    // exception.
    std::unique_ptr<UDPDatagramTransport> started(UDPConfiguration configuration = loopbackConfiguration()) {
        auto transport = std::make_unique<UDPDatagramTransport>(io.get_executor(), std::move(configuration));
        transport->start();
        return transport;
    }
};

// Walks one transport through initial, started and stopped. The walk is one way: start() is
// refused while the transport runs and also after stop(), so a new socket needs a new transport
// object.
TEST_F(UDPTransportTest, LifecycleErrors) {
    UDPDatagramTransport transport(io.get_executor(), loopbackConfiguration());
    EXPECT_EQ(transport.localAddress(), std::nullopt);
    transport.stop();  // never started: nothing happens, the queue stays open
    EXPECT_FALSE(transport.incomingDatagrams().isFinished());
    EXPECT_EQ(transport.status(), UDPDatagramTransport::Status::initial);
    transport.start();
    ASSERT_TRUE(transport.localAddress());
    EXPECT_EQ(transport.localAddress()->address(), asio::ip::make_address("127.0.0.1"));
    // The configuration asked for port 0, so anything else here is the port the kernel assigned,
    // which is the one a peer has to use.
    EXPECT_NE(transport.localAddress()->port(), 0);
    EXPECT_EQ(transportErrorText([&] { transport.start(); }), "UDP transport already started");
    transport.stop();
    EXPECT_EQ(transport.status(), UDPDatagramTransport::Status::stopped);
    EXPECT_TRUE(transport.incomingDatagrams().isFinished());
    // The stopped state gives the same error as the running one; a stopped transport cannot be
    // revived.
    EXPECT_EQ(transportErrorText([&] { transport.start(); }), "UDP transport already started");
    EXPECT_EQ(transport.localAddress(), std::nullopt);
}

TEST_F(UDPTransportTest, FailedBindLeavesTheTransportNew) {
    UDPDatagramTransport bad(io.get_executor(), UDPConfiguration(BindAddress::specific("localhost", 0), true, false, 1,
                                                                  1, 1, std::nullopt, 1, false));
    try {
        bad.start();
        FAIL() << "a host name is no IP literal";
    } catch (const UDPError& e) {
        EXPECT_EQ(e.kind(), UDPError::Kind::bindFailed);
        EXPECT_EQ(std::string(e.what()).rfind("Failed to bind: ", 0), 0u);
    }
    // The status must go back to initial, not to stopped, because a stopped transport refuses
    // every later start().
    EXPECT_EQ(bad.status(), UDPDatagramTransport::Status::initial);

    // A port that is taken: the bind fails, and succeeds once the port is free.
    auto holder = started(loopbackConfiguration());
    const std::int64_t port = holder->localAddress()->port();
    // Address reuse is off for this one. On Linux two UDP sockets may share a port when both allow
    // reuse, and the holder does allow it, so with reuse on here the bind could succeed and the
    // test would lose its point.
    UDPDatagramTransport second(io.get_executor(), UDPConfiguration(BindAddress::specific("127.0.0.1", port), false,
                                                                     false, 65536, 65536, 1200, std::nullopt, 10, false));
    EXPECT_EQ(transportErrorText([&] { second.start(); }), "Failed to bind: Address already in use");
    EXPECT_EQ(second.status(), UDPDatagramTransport::Status::initial);
    holder->stop();
    // The same object is started again on purpose: the failed attempt must not have used it up.
    EXPECT_NO_THROW(second.start());
    EXPECT_EQ(second.localAddress()->port(), port);
}

// The 5000-byte payload breaks the limit of 100 and the transport is not running, so two errors
// compete. The state error has to win, both before start() and after stop(). Even an empty batch,
// which has nothing to send, reports it.
TEST_F(UDPTransportTest, SendsNeedAStartedTransportBeforeTheSizeIsChecked) {
    UDPDatagramTransport transport(io.get_executor(), loopbackConfiguration(false, 10, "127.0.0.1", 100));
    const Bytes big(5000, 1);
    const UDPEndpoint to(asio::ip::make_address("127.0.0.1"), 9);
    const OutgoingDatagram batch[] = {{big, to}};
    EXPECT_EQ(transportErrorText([&] { runCoroutine(io, transport.send(big, to)); }), "UDP transport not started");
    EXPECT_EQ(transportErrorText([&] { runCoroutine(io, transport.sendBatch(batch)); }), "UDP transport not started");
    EXPECT_EQ(transportErrorText([&] { runCoroutine(io, transport.sendBatch({})); }), "UDP transport not started");
    transport.start();
    EXPECT_NO_THROW(runCoroutine(io, transport.sendBatch({})));  // an empty batch on a started transport
    transport.stop();
    EXPECT_EQ(transportErrorText([&] { runCoroutine(io, transport.send(big, to)); }), "UDP transport not started");
    EXPECT_EQ(transportErrorText([&] { runCoroutine(io, transport.sendBatch({})); }), "UDP transport not started");
}

// Checks both sides of the limit: 65508 bytes are refused before anything is sent, and 65507 bytes
// arrive unchanged.
TEST_F(UDPTransportTest, LargestDatagramGoesThroughAndOneByteMoreIsRefused) {
    auto receiver = started(UDPConfiguration(BindAddress::specific("127.0.0.1", 0), true, false, 65536, 1 << 20,
                                             65507, std::nullopt, 10, false));
    auto sender = started(loopbackConfiguration(false));
    const Bytes largest = numbered(65507, 1);
    const Bytes tooLarge(65508, 2);
    try {
        runCoroutine(io, sender->send(tooLarge, *receiver->localAddress()));
        FAIL();
    } catch (const UDPError& e) {
        EXPECT_EQ(e.kind(), UDPError::Kind::datagramTooLarge);
        EXPECT_EQ(e.size(), 65508);
        EXPECT_EQ(e.max(), 65507);
        EXPECT_STREQ(e.what(), "Datagram too large: 65508 bytes (max: 65507)");
    }
    runCoroutine(io, sender->send(largest, *receiver->localAddress()));
    ASSERT_TRUE(runUntil(io, [&] { return receiver->incomingDatagrams().size() == 1; }));
    const auto datagram = receiver->incomingDatagrams().tryPop();
    EXPECT_EQ(datagram->data(), largest);
    EXPECT_EQ(datagram->remoteAddress, *sender->localAddress());
    EXPECT_EQ(datagram->ecnState, std::nullopt);  // ECN reception off
    // One datagram and not two: the refused one must leave the counter alone.
    EXPECT_EQ(sender->counters().sentDatagrams, 1u);
}

// A socket closed hands its receive slots to the next one; sockets opened one after another with
// different receive sizes each take the largest datagram their size allows whole, and several of
// them in a row keep doing so.
TEST_F(UDPTransportTest, SocketsOneAfterAnotherReceiveWholeDatagramsWhateverTheirReceiveSize) {
    auto sender = started(loopbackConfiguration(false));
    std::uint8_t seed = 1;
    // The order covers a small size after a large one, a large one after a small one, and the same
    // size twice running. Each receiver is destroyed at the end of its round, before the next is
    // opened.
    for (const std::int64_t receiveSize : {65536, 2048, 65536, 65536, 2048}) {
        SCOPED_TRACE(receiveSize);
        auto receiver = started(UDPConfiguration(BindAddress::specific("127.0.0.1", 0), true, false, receiveSize,
                                                 1 << 20, 65507, std::nullopt, 10, false));
        // The payload has to fit the receive size: 2000 bytes for 2048, and 40000 for 65536. The
        // seed moves on with each socket, so the fills are 8, 15, 22, 29 and 36, and bytes left
        // over from an earlier socket would not match.
        const Bytes payload = numbered(receiveSize == 2048 ? 2000 : 40000, seed++);
        for (int i = 0; i < 3; ++i) {
            runCoroutine(io, sender->send(payload, *receiver->localAddress()));
            // Waiting for each datagram before sending the next keeps one in flight at a time, so
            // neither the socket buffer nor the queue of 10 can be the cause of a loss.
            ASSERT_TRUE(runUntil(io, [&] { return receiver->incomingDatagrams().size() == 1; }));
            EXPECT_EQ(receiver->incomingDatagrams().tryPop()->data(), payload);
        }
        EXPECT_EQ(receiver->counters().droppedDatagrams, 0u);
    }
}

// Datagrams of a usual size leave their slot's buffer in a copy and larger ones take the buffer
// itself: in one batch and in the calls after it, every datagram arrives whole and alone, never
// with bytes of a longer one received before it into the same slot.
TEST_F(UDPTransportTest, DatagramsOfEverySizeArriveWholeWhetherCopiedOrHandedOver) {
    auto receiver = started(UDPConfiguration(BindAddress::specific("127.0.0.1", 0), true, false, 65536, 1 << 20,
                                             65507, std::nullopt, 64, false));
    auto sender = started(loopbackConfiguration(false));
    const UDPEndpoint to = *receiver->localAddress();
    // Read the table by column: the same place in the batch gets very different sizes from round
    // to round. The first place goes from 40000 bytes to 1 and then to 8193, so a stale length or
    // leftover bytes would be noticed. 8192 and 8193 are next to each other to catch an error of
    // one byte.
    const std::size_t rounds[][6] = {
        {40000, 1200, 8192, 8193, 1, 1200},
        {1, 40000, 4, 1200, 8193, 1},
        {8193, 8192, 1200, 1, 40000, 5},
    };
    std::uint32_t number = 1;
    for (const auto& sizes : rounds) {
        std::vector<Bytes> payloads;
        for (const std::size_t size : sizes) payloads.push_back(numbered(size, number++));
        std::vector<OutgoingDatagram> batch;
        for (const Bytes& payload : payloads) batch.push_back(OutgoingDatagram{payload, to});
        runCoroutine(io, sender->sendBatch(batch));
        ASSERT_TRUE(runUntil(io, [&] { return receiver->incomingDatagrams().size() == payloads.size(); }));
        for (const Bytes& payload : payloads) {
            const auto datagram = receiver->incomingDatagrams().tryPop();
            // Stops the test on an empty queue, since the next line dereferences the optional. The
            // payloads are expected in the order they were sent, across the whole batch.
            ASSERT_TRUE(datagram);
            EXPECT_EQ(datagram->data(), payload) << payload.size();
        }
    }
    EXPECT_EQ(receiver->counters().droppedDatagrams, 0u);
}

// The oversized payload is third, behind two that fit. That no system call was made proves the
// whole batch is checked before the first datagram leaves, so a caller never has to work out which
// part of a refused batch went out.
TEST_F(UDPTransportTest, ABatchWithAnOversizedPayloadSendsNothing) {
    auto sender = started(loopbackConfiguration(false, 10, "127.0.0.1", 1200));
    const UDPEndpoint to(asio::ip::make_address("127.0.0.1"), 9);
    const Bytes ok(1200, 1), big(1201, 2);
    const OutgoingDatagram batch[] = {{ok, to}, {ok, to}, {big, to}, {ok, to}};
    try {
        runCoroutine(io, sender->sendBatch(batch));
        FAIL();
    } catch (const UDPError& e) {
        EXPECT_EQ(e.size(), 1201);
        EXPECT_EQ(e.max(), 1200);
    }
    EXPECT_EQ(sender->counters().sendSystemCalls, 0u);
}

// 64 datagrams in one sendmmsg: equal sizes go out as segmentation-offload
// buffers (the kernel splits them again), mixed sizes as 64 messages.
TEST_F(UDPTransportTest, ABatchOf64GoesOutInOneSystemCall) {
    struct Case {
        const char* name;
        std::function<std::size_t(std::size_t)> size;
        bool twoDestinations;
    };
    // A segmentation-offload buffer has one destination and one segment size, and only its last
    // segment may be shorter. The first two cases meet that. In the third the sizes grow from 100
    // to 1171, so no two neighbours are equal, and in the fourth each neighbour goes to the other
    // receiver.
    const Case cases[] = {
        {"equal sizes", [](std::size_t) { return std::size_t{1200}; }, false},
        {"equal sizes, shorter last", [](std::size_t i) { return i == 63 ? std::size_t{333} : std::size_t{1350}; }, false},
        {"mixed sizes", [](std::size_t i) { return 100 + i * 17; }, false},
        {"alternating destinations", [](std::size_t) { return std::size_t{1200}; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The queues hold 200, well above the 64 datagrams sent, so a reader that starts only
        // after the whole batch has arrived loses none to the queue limit.
        auto first = started(loopbackConfiguration(false, 200));
        auto second = started(loopbackConfiguration(false, 200));
        auto sender = started(loopbackConfiguration(false));
        std::vector<Bytes> payloads;
        std::vector<OutgoingDatagram> batch;
        for (std::uint32_t i = 0; i < 64; ++i) payloads.push_back(numbered(c.size(i), i));
        for (std::uint32_t i = 0; i < 64; ++i) {
            const bool toSecond = c.twoDestinations && i % 2 == 1;
            batch.push_back({payloads[i], *(toSecond ? second : first)->localAddress()});
        }
        runCoroutine(io, sender->sendBatch(batch));
        EXPECT_EQ(sender->counters().sendSystemCalls, 1u);
        EXPECT_EQ(sender->counters().sentDatagrams, 64u);
        // Odd indexes go to the second receiver, so it gets 64 - 32 = 32 datagrams with two
        // destinations and 64 - 64 = 0 otherwise. The wait below uses that same difference.
        const std::size_t toFirst = c.twoDestinations ? 32 : 64;
        ASSERT_TRUE(runUntil(io, [&] {
            return first->incomingDatagrams().size() == toFirst && second->incomingDatagrams().size() == 64 - toFirst;
        }));
        for (auto* receiver : {first.get(), second.get()}) {
            while (auto d = receiver->incomingDatagrams().tryPop()) {
                // The payload is looked up by its embedded number, so the check does not depend on
                // arrival order. The bound on the next line guards the index into payloads.
                const std::uint32_t n = numberOf(d->buffer);
                ASSERT_LT(n, 64u);
                EXPECT_EQ(d->data(), payloads[n]);
            }
        }
        const bool runs = !c.twoDestinations && std::string(c.name) != "mixed sizes";
        // Where the kernel refuses segmentation offload the batch still goes out in one call, unsegmented.
        EXPECT_EQ(sender->counters().segmentedMessages > 0, runs && sender->isSegmentationOffloadEnabled());
    }
}

// Runs of equal-sized datagrams that the kernel hands over as one buffer (receive offload)
// reach the reader one by one, in order, whole, with their ECN marks; a round never hands a
// reader more than receiveBatchSize of them before its round handler has run, so a reader that
// drains a bounded queue in that handler loses none; a handler that ends the transport
// mid-buffer gets nothing more.
TEST_F(UDPTransportTest, CoalescedDatagramsArriveOneByOneAndInOrder) {
    struct Case {
        const char* name;
        std::int64_t receiveSize;
        std::uint32_t total;
        bool stopInHandler;
    };
    // A read buffer smaller than the largest coalesced run turns the offload off: the kernel
    // then hands every datagram over on its own (and fewer fit in the socket's buffer).
    const Case cases[] = {{"offload", 1 << 20, 150, false},
                          {"offload, stopped mid-buffer", 1 << 20, 150, true},
                          {"read buffer too small to offload", 65534, 60, false}};
    for (const auto& [name, receiveSize, total, stopInHandler] : cases) {
        SCOPED_TRACE(name);
        std::vector<Bytes> payloads;
        // The last payload is shorter, 333 bytes against 1400, so the final run ends in an
        // odd-sized segment and the split must use its true length.
        for (std::uint32_t i = 0; i < total; ++i) payloads.push_back(numbered(i + 1 == total ? 333 : 1400, i));
        // The queue holds exactly one round of receiveBatchSize. A round that delivered more
        // before calling the handler would push datagrams out, and the drop counter below would
        // show it.
        auto receiver = started(UDPConfiguration(BindAddress::specific("127.0.0.1", 0), true, false, receiveSize,
                                                 1 << 20, 65507, std::nullopt, UDPDatagramTransport::receiveBatchSize,
                                                 true));
        if (receiveSize < 65535) {
            EXPECT_FALSE(receiver->isReceiveOffloadEnabled());
        }
        auto sender = started(loopbackConfiguration(false));
        // 0x02 sets the two ECN bits to 10, which is ECT(0). Each datagram split from a coalesced
        // buffer is expected to carry that mark.
        ASSERT_TRUE(sender->setSocketOption(IPPROTO_IP, IP_TOS, 0x02));
        std::vector<IncomingDatagram> taken;
        std::size_t rounds = 0;
        // The handler empties the queue completely before it returns, which makes room for the
        // next round. In the stopping case it then ends the transport from inside its own
        // callback, while datagrams of the same buffer may still be undelivered.
        receiver->setReceiveRoundHandler([&] {
            ++rounds;
            while (auto d = receiver->incomingDatagrams().tryPop()) taken.push_back(std::move(*d));
            if (stopInHandler) receiver->stop();
        });
        std::vector<OutgoingDatagram> batch;
        for (const Bytes& payload : payloads) batch.push_back({payload, *receiver->localAddress()});
        runCoroutine(io, sender->sendBatch(batch));
        if (stopInHandler) {
            ASSERT_TRUE(runUntil(io, [&] { return rounds == 1; }));
            // Runs whatever is still ready on the loop, so that a second round, if one had been
            // scheduled despite the stop, would happen now and be counted.
            io.poll();
            EXPECT_EQ(rounds, 1u);
            EXPECT_LE(taken.size(), UDPDatagramTransport::receiveBatchSize);
            EXPECT_EQ(receiver->incomingDatagrams().size(), 0u);
            continue;
        }
        ASSERT_TRUE(runUntil(io, [&] { return taken.size() == total; }));
        EXPECT_EQ(receiver->counters().droppedDatagrams, 0u);
        EXPECT_EQ(receiver->counters().receivedDatagrams, total);
        for (std::uint32_t i = 0; i < total; ++i) {
            EXPECT_EQ(taken[i].data(), payloads[i]) << i;
            EXPECT_EQ(taken[i].ecnState, ECNCodepoint::ect0) << i;
        }
        // 65507 / 1400 gives 46 whole datagrams per buffer, and 150 = 3 * 46 + 12 makes four
        // buffers. At most two calls but at least three rounds means that the result of one call
        // is spread over several rounds.
        if (receiver->isReceiveOffloadEnabled() && sender->isSegmentationOffloadEnabled()) {
            // Four buffers of up to 46 datagrams, taken by one call; the next finds the socket empty.
            EXPECT_LE(receiver->counters().receiveSystemCalls, 2u);
            EXPECT_GE(rounds, 3u);
        }
    }
}

// Sends 15 datagrams into a queue of 10 with nobody reading. The oldest five, 0 to 4, make way,
// and 5 to 14 remain.
TEST_F(UDPTransportTest, TheQueueKeepsTheNewestDatagramsInArrivalOrder) {
    constexpr std::size_t capacity = 10;
    auto receiver = started(loopbackConfiguration(false, capacity));
    auto sender = started(loopbackConfiguration(false));
    for (std::uint32_t i = 0; i < capacity + 5; ++i) {
        const Bytes payload = numbered(40, i);
        runCoroutine(io, sender->send(payload, *receiver->localAddress()));
        // Waits until each datagram is counted before the next is sent, so losses come from the
        // queue and not from a full socket buffer. The counter includes datagrams that are later
        // pushed out, which is why it reaches 15.
        ASSERT_TRUE(runUntil(io, [&] { return receiver->counters().receivedDatagrams == i + 1; }));
    }
    EXPECT_EQ(receiver->counters().droppedDatagrams, 5u);
    std::vector<std::uint32_t> numbers;
    while (auto d = receiver->incomingDatagrams().tryPop()) numbers.push_back(numberOf(d->buffer));
    std::vector<std::uint32_t> expected(capacity);
    std::iota(expected.begin(), expected.end(), 5u);
    EXPECT_EQ(numbers, expected);
}

TEST_F(UDPTransportTest, AfterStopTheReaderGetsWhatWaitedThenTheEnd) {
    auto receiver = started(loopbackConfiguration(false, 10));
    auto sender = started(loopbackConfiguration(false));
    // Copied before the stop, because localAddress() is empty on a stopped transport and the late
    // send below still needs the port.
    const UDPEndpoint to = *receiver->localAddress();
    for (std::uint32_t i = 0; i < 3; ++i) {
        const Bytes payload = numbered(10, i);
        runCoroutine(io, sender->send(payload, to));
    }
    ASSERT_TRUE(runUntil(io, [&] { return receiver->counters().receivedDatagrams == 3; }));
    receiver->stop();
    const Bytes late = numbered(10, 9);
    runCoroutine(io, sender->send(late, to));  // nobody listens any more: dropped by the kernel
    std::vector<std::uint32_t> numbers;
    bool ended = false;
    // The lambda is called at once and its coroutine uses the captures through the closure. That
    // is sound because the temporary closure lives until the end of this full expression, and
    // runCoroutine returns only once the coroutine is done or the wait has failed.
    runCoroutine(io, [&]() -> asio::awaitable<void> {
        while (auto d = co_await receiver->incomingDatagrams().next()) numbers.push_back(numberOf(d->buffer));
        ended = true;
    }());
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_TRUE(ended);
}

TEST_F(UDPTransportTest, AWaitingReaderIsWokenByADatagram) {
    auto receiver = started(loopbackConfiguration(false, 10));
    auto sender = started(loopbackConfiguration(false));
    std::optional<IncomingDatagram> got;
    bool done = false;
    // Here the lambda itself is handed over, not the result of calling it: co_spawn keeps the
    // function object while the coroutine runs. The coroutine goes on past this statement, so a
    // closure that died here would leave it with dangling captures.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        got = co_await receiver->incomingDatagrams().next();
        done = true;
    }, asio::detached);
    // Lets the reader run up to its wait on the empty queue. Without this step the datagram could
    // be queued first, and the test would pass without a wake-up ever taking place.
    io.poll();
    EXPECT_FALSE(done);
    const Bytes payload = numbered(20, 77);
    runCoroutine(io, sender->send(payload, *receiver->localAddress()));
    ASSERT_TRUE(runUntil(io, [&] { return done; }));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data(), payload);
}

TEST_F(UDPTransportTest, SendFailureIsReportedAndTheTransportStaysStarted) {
    // With don't-fragment set, a datagram above the path MTU is refused at once (EMSGSIZE)...
    // on loopback that needs more than 65507 bytes, so use an address family mismatch instead.
    auto sender = started(loopbackConfiguration(false));
    const Bytes payload(10, 1);
    const UDPEndpoint v6(asio::ip::make_address("::1"), 9);
    const std::string text = transportErrorText([&] { runCoroutine(io, sender->send(payload, v6)); });
    // Only the prefix is compared, as the rest of the text comes from the system's reason for the
    // refusal.
    EXPECT_EQ(text.rfind("Failed to send: ", 0), 0u) << text;
    EXPECT_EQ(sender->status(), UDPDatagramTransport::Status::started);
    // In a batch the refused datagram is skipped and the rest goes out.
    auto receiver = started(loopbackConfiguration(false));
    const OutgoingDatagram batch[] = {{payload, *receiver->localAddress()}, {payload, v6}, {payload, *receiver->localAddress()}};
    EXPECT_NO_THROW(runCoroutine(io, sender->sendBatch(batch)));
    ASSERT_TRUE(runUntil(io, [&] { return receiver->incomingDatagrams().size() == 2; }));
    // One failure is from the single send above and one from the batch. The batch itself does not
    // throw, so this counter is how a caller learns of a skipped datagram.
    EXPECT_EQ(sender->counters().failedDatagrams, 2u);
}

// RFC 3168 section 5: the ECN field is the two low bits of the TOS / traffic class byte.
TEST_F(UDPTransportTest, ECNBitsOfReceivedDatagrams_RFC3168_5) {
    for (bool v6 : {false, true}) {
        auto receiver = started(loopbackConfiguration(true, 10, v6 ? "::1" : "127.0.0.1"));
        PlainSender sender(v6);
        struct Case {
            int trafficClass;
            ECNCodepoint expected;
        };
        // The first four values run through all ECN codes; note that 01 is ECT(1) and 10 is
        // ECT(0). The last two also set upper bits, which must be ignored: 0xB8 is 10111000 and
        // ends in 00, 0xBB is 10111011 and ends in 11.
        const Case cases[] = {
            {0x00, ECNCodepoint::notECT}, {0x01, ECNCodepoint::ect1}, {0x02, ECNCodepoint::ect0},
            {0x03, ECNCodepoint::ce},     {0xB8, ECNCodepoint::notECT}, {0xBB, ECNCodepoint::ce},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(v6) + " " + std::to_string(c.trafficClass));
            ASSERT_TRUE(sender.setTrafficClass(c.trafficClass));
            const Bytes payload(30, 5);
            ASSERT_TRUE(sender.sendTo(payload, *receiver->localAddress()));
            ASSERT_TRUE(runUntil(io, [&] { return receiver->incomingDatagrams().size() == 1; }));
            EXPECT_EQ(receiver->incomingDatagrams().tryPop()->ecnState, c.expected);
        }
    }
}

// Two batches of 50 fill the queue of 100 exactly, so the comparison covers datagrams of one batch
// as well as the step from one batch to the next. Equal times are allowed.
TEST_F(UDPTransportTest, ReceivedAtNeverDecreases) {
    auto receiver = started(loopbackConfiguration(false, 100));
    auto sender = started(loopbackConfiguration(false));
    std::vector<Bytes> payloads;
    std::vector<OutgoingDatagram> batch;
    for (std::uint32_t i = 0; i < 50; ++i) payloads.push_back(numbered(50, i));
    for (auto& p : payloads) batch.push_back({p, *receiver->localAddress()});
    for (int round = 0; round < 2; ++round) runCoroutine(io, sender->sendBatch(batch));
    ASSERT_TRUE(runUntil(io, [&] { return receiver->incomingDatagrams().size() == 100; }));
    Instant previous = Instant::min();
    while (auto d = receiver->incomingDatagrams().tryPop()) {
        EXPECT_GE(d->receivedAt, previous);
        previous = d->receivedAt;
    }
}

TEST_F(UDPTransportTest, IPv6BindsIPv6) {
    auto specific = started(loopbackConfiguration(false, 10, "::1"));
    EXPECT_TRUE(specific->localAddress()->address().is_v6());
    auto any = started(UDPConfiguration(BindAddress::ipv6Any(0), true, false, 65536, 65536, 1200, std::nullopt, 10, false));
    EXPECT_EQ(any->localAddress()->address(), asio::ip::make_address("::"));
    // The hop limit is checked on an ordinary configuration, not on the multicast preset: each
    // transport gets it in the option of its own address family, here for IPv6 and below for IPv4.
    EXPECT_EQ(any->socketOption(IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 255);
    auto v4 = started(loopbackConfiguration(false));
    EXPECT_EQ(v4->socketOption(IPPROTO_IP, IP_MULTICAST_TTL), 255);
    EXPECT_EQ(v4->socketOption(IPPROTO_IP, IP_MULTICAST_LOOP), 1);
}

// Expected values are worked out from the running machine's own defaults and limits instead of
// fixed numbers, so the test holds on hosts with different settings.
TEST_F(UDPTransportTest, BindOptionsReadBack) {
    // What the system gives a new socket, and the most an unprivileged process may ask for.
    const int fresh = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fresh, 0);
    int defaultReceive = 0;
    int defaultSend = 0;
    socklen_t length = sizeof(int);
    ASSERT_EQ(::getsockopt(fresh, SOL_SOCKET, SO_RCVBUF, &defaultReceive, &length), 0);
    ASSERT_EQ(::getsockopt(fresh, SOL_SOCKET, SO_SNDBUF, &defaultSend, &length), 0);
    ::close(fresh);
    auto limit = [](const char* file) {
        std::ifstream in(file);
        // Stays 0 if the file cannot be opened or read, and the checks on the two limits then stop
        // the test.
        std::int64_t value = 0;
        in >> value;
        return value;
    };
    const std::int64_t receiveMax = limit("/proc/sys/net/core/rmem_max");
    const std::int64_t sendMax = limit("/proc/sys/net/core/wmem_max");
    ASSERT_GT(receiveMax, 0);
    ASSERT_GT(sendMax, 0);

    // Sizes above the defaults are set; Linux doubles them for its bookkeeping, up to the limit.
    const std::int64_t receiveWanted = defaultReceive + 100000;
    const std::int64_t sendWanted = defaultSend + 50000;
    auto transport = started(UDPConfiguration(BindAddress::specific("127.0.0.1", 0), true, true, receiveWanted,
                                              sendWanted, 1200, std::nullopt, 10, true));
    EXPECT_EQ(transport->socketOption(SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(transport->socketOption(SOL_SOCKET, SO_REUSEPORT), 1);
    EXPECT_EQ(transport->socketOption(IPPROTO_IP, IP_RECVTOS), 1);
    // The kernel caps the request first and doubles it afterwards. With a default and a limit of
    // 212992, for example, the request is 312992, the cap brings it to 212992 and the value read
    // back is 425984.
    EXPECT_EQ(transport->socketOption(SOL_SOCKET, SO_RCVBUF), 2 * std::min(receiveWanted, receiveMax));
    EXPECT_EQ(transport->socketOption(SOL_SOCKET, SO_SNDBUF), 2 * std::min(sendWanted, sendMax));

    // Sizes below the defaults (the designed 64 KiB among them) keep the larger system buffers:
    // a bulk receiver with less drops datagrams that its peer must send again.
    for (const std::int64_t size : {4096, 65536}) {
        auto plain = started(UDPConfiguration(BindAddress::specific("127.0.0.1", 0), false, false, size, size, 1200,
                                              std::nullopt, 10, false));
        EXPECT_EQ(plain->socketOption(SOL_SOCKET, SO_REUSEADDR), 0);
        EXPECT_EQ(plain->socketOption(SOL_SOCKET, SO_REUSEPORT), 0);
        EXPECT_EQ(plain->socketOption(IPPROTO_IP, IP_RECVTOS), 0);
        // The read-back value is already doubled, so the request is doubled before the two are
        // compared. With a default of 212992, a request for 65536 would give only 131072, and the
        // default stays.
        EXPECT_EQ(plain->socketOption(SOL_SOCKET, SO_RCVBUF), std::max<std::int64_t>(defaultReceive, 2 * size));
        EXPECT_EQ(plain->socketOption(SOL_SOCKET, SO_SNDBUF), std::max<std::int64_t>(defaultSend, 2 * size));
    }
}

}  // namespace
}  // namespace corvalis::quic
