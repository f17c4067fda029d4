// The steady-state packet path allocates nothing: encoding into a reused
// datagram buffer, splitting the datagram, and decoding into a reused
// ParsedPacket. Counted by the process-wide allocation counter.
#include <gtest/gtest.h>

#include "corvalis/quic/core/coalesced_packets.h"
#include "corvalis/quic/core/packet_codec.h"
#include "support/allocation_counter.h"
#include "test_packet_protection.h"

using namespace corvalis;
using namespace corvalis::quic;

namespace {

// One protection object both seals and opens here. Buffers are created and reserved before the
// loop, so that later rounds can reuse their capacity.
TEST(HotPath, SteadyStatePacketsAllocateNothing) {
    test::TestProtection keys(crypto::AeadAlgorithm::aes128Gcm, Bytes(16, 1), Bytes(12, 2), Bytes(16, 3));
    const PacketEncoder encoder;
    const PacketDecoder decoder;
    const ConnectionID dcid(Bytes(8, 9));
    Bytes streamData(900, 0x5A);
    Bytes cryptoData(100, 0x11);

    std::vector<Frame> handshakeFrames;
    AckFrame ack;
    ack.largestAcknowledged = 1000;
    // Each pair is a gap and a length, counted down from 1000: packets 1000 to 997, then 994 to
    // 992, then 986 to 985.
    ack.ackRanges = {{0, 3}, {1, 2}, {4, 1}};
    handshakeFrames.push_back(ack);
    handshakeFrames.push_back(CryptoFrame{500, cryptoData});
    std::vector<Frame> appFrames;
    appFrames.push_back(StreamFrame{4, 12345, streamData, false, true});
    appFrames.push_back(MaxStreamDataFrame{4, 1 << 20});
    appFrames.push_back(PingFrame{});

    Bytes datagram;
    datagram.reserve(1500);
    std::vector<CoalescedPacketParser::PacketInfo> packets;
    packets.reserve(4);
    ParsedPacket parsed;
    parsed.frames.reserve(16);

    std::uint64_t before = 0;
    for (int round = 0; round < 50; ++round) {
        // Rounds 0 to 9 may allocate; the final difference covers rounds 10 to 49.
        if (round == 10) before = corvalis::test_support::allocationCount();  // after warm-up (loggers, caches)
        const std::uint64_t pn = 1000 + static_cast<std::uint64_t>(round);
        datagram.clear();
        LongHeader lh(PacketType::handshake, QUICVersion::v1(), dcid, ConnectionID(), std::nullopt, std::nullopt,
                      std::nullopt, 0, 2);
        ASSERT_TRUE(encoder.encodeLongHeaderPacket(handshakeFrames, lh, pn, keys, 1500, false, datagram));
        // The short-header packet has to come last, because it has no Length field and runs to the
        // end of the datagram.
        ShortHeader sh(dcid, pn, 2);
        ASSERT_TRUE(encoder.encodeShortHeaderPacket(appFrames, sh, pn, keys, 1500, datagram));

        ASSERT_TRUE(CoalescedPacketParser::parse(datagram, 8, packets));
        ASSERT_EQ(packets.size(), 2u);
        for (const auto& info : packets) {
            // Decoding needs writable bytes, so the packet's range is cut again from the datagram
            // by offset and size.
            MutableByteSpan bytes = MutableByteSpan(datagram).subspan(info.offset, info.data.size());
            ASSERT_TRUE(decoder.decodePacket(bytes, 8, &keys, pn - 1, parsed));
            ASSERT_EQ(parsed.packetNumber, pn);
        }
        // parsed now holds the second packet, so these are the three application frames; the
        // Handshake packet had two.
        ASSERT_EQ(parsed.frames.size(), 3u);
    }
    EXPECT_GT(before, 0u);  // the counter sees allocations at all
    EXPECT_EQ(corvalis::test_support::allocationCount() - before, 0u);
}

}  // namespace
