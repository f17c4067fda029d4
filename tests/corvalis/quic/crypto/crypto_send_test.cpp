// The sending side of the CRYPTO streams: frames built when a packet is
// built, acknowledged and lost ranges per level, lost ranges first, probes.
#include <gtest/gtest.h>

#include <map>

#include "corvalis/quic/core/frame_size.h"
#include "corvalis/quic/crypto/crypto_stream.h"
#include "corvalis/quic/recovery/packet_number_space_manager.h"
#include "corvalis/quic/recovery/sent_frame_ledger.h"

using namespace corvalis;
using namespace corvalis::quic;
using namespace std::chrono_literals;

namespace {

Bytes sendPattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

Bytes bytesOf(const CryptoFrame& f) { return Bytes(f.data.begin(), f.data.end()); }

using Ranges = std::vector<CryptoSendStream::Range>;

}  // namespace

TEST(CryptoSend, FramesFitTheRoomGivenAndFollowEachOther) {
    CryptoStreamManager m;
    const Bytes data = sendPattern(3000, 1);
    m.write(data, EncryptionLevel::initial);
    EXPECT_TRUE(m.hasDataToSend(EncryptionLevel::initial));
    EXPECT_FALSE(m.hasDataToSend(EncryptionLevel::handshake));
    std::uint64_t expected = 0;
    for (std::size_t room : {1000u, 3u, 2u, 100u, 5000u}) {
        auto f = m.nextFrame(EncryptionLevel::initial, room);
        if (room <= 3) {  // type, offset, length: no room for a byte
            EXPECT_FALSE(f) << room;
            continue;
        }
        ASSERT_TRUE(f) << room;
        EXPECT_EQ(f->offset, expected);
        EXPECT_LE(FrameSize::cryptoFrameOverhead(f->offset, f->data.size()) + f->data.size(), room);
        EXPECT_EQ(bytesOf(*f), Bytes(data.begin() + static_cast<std::ptrdiff_t>(expected),
                                     data.begin() + static_cast<std::ptrdiff_t>(expected + f->data.size())));
        expected += f->data.size();
    }
    EXPECT_EQ(expected, 3000u);
    EXPECT_FALSE(m.hasDataToSend(EncryptionLevel::initial));
    EXPECT_FALSE(m.nextFrame(EncryptionLevel::initial, 1000));
    EXPECT_EQ(m.sendOffset(EncryptionLevel::initial), 3000u);
}

TEST(CryptoSend, LostRangesGoFirstAndAcknowledgedBytesNeverAgain) {
    CryptoStreamManager m;
    const Bytes data = sendPattern(1000, 3);
    const auto L = EncryptionLevel::handshake;
    m.write(data, L);
    ASSERT_EQ(m.nextFrame(L, 1004)->data.size(), 1000u);  // type, offset 0, 2-byte length
    m.write(sendPattern(50, 9), L);
    m.onFrameAcked(L, 200, 300);  // 200..500
    m.onFrameLost(L, 100, 500);   // 100..600: only 100..200 and 500..600 go again
    m.onFrameLost(L, 950, 500);   // clipped at what was sent
    EXPECT_EQ(m.sendStream(L).lostRanges(), (Ranges{{100, 200}, {500, 600}, {950, 1000}}));
    auto f = m.nextFrame(L, 1000);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->offset, 100u);
    EXPECT_EQ(bytesOf(*f), Bytes(data.begin() + 100, data.begin() + 200));
    f = m.nextFrame(L, 54);  // type, 2-byte offset, 1-byte length: 50 bytes
    ASSERT_TRUE(f);
    EXPECT_EQ(f->offset, 500u);
    EXPECT_EQ(f->data.size(), 50u);
    m.onFrameAcked(L, 550, 50);  // the rest of that range arrived meanwhile
    f = m.nextFrame(L, 1000);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->offset, 950u);
    f = m.nextFrame(L, 1000);  // then the new bytes
    ASSERT_TRUE(f);
    EXPECT_EQ(f->offset, 1000u);
    EXPECT_EQ(f->data.size(), 50u);
    EXPECT_FALSE(m.hasDataToSend(L));
    // A probe sends every unacknowledged byte again.
    m.requeueUnacknowledged(L);
    EXPECT_EQ(m.sendStream(L).lostRanges(), (Ranges{{0, 200}, {500, 550}, {600, 1050}}));
    m.onFrameAcked(L, 0, 1050);
    EXPECT_TRUE(m.sendStream(L).isFullyAcknowledged());
    EXPECT_FALSE(m.hasDataToSend(L));
    m.discardLevel(L);
    EXPECT_EQ(m.sendStream(L).writtenEnd(), 0u);
}

// A lost CRYPTO frame at the Initial and at the Handshake level is found by
// loss detection, handed back through the sent-frame ledger, and sent again
// ahead of the level's new bytes (RFC 9001 section 4.1.3, RFC 9002 section 6).
TEST(CryptoSend, LostInitialAndHandshakeFramesAreSentAgain) {
    CryptoStreamManager crypto;
    PacketNumberSpaceManager recovery;
    SentFrameLedger ledger;
    const Instant t0 = Instant(5s);
    std::map<EncryptionLevel, Bytes> written{{EncryptionLevel::initial, sendPattern(4000, 1)},
                                             {EncryptionLevel::handshake, sendPattern(6000, 2)}};
    std::map<EncryptionLevel, Bytes> received;
    for (const auto& [level, bytes] : written) crypto.write(bytes, level);

    const auto sendPacket = [&](EncryptionLevel level, std::uint64_t pn, Instant now) {
        auto f = crypto.nextFrame(level, 1100);
        EXPECT_TRUE(f);
        const std::vector<Frame> frames{Frame(*f)};
        recovery.onPacketSent(SentPacket(pn, level, now, true, true, 1200));
        ledger.onPacketSent(level, pn, frames);
        return *f;
    };
    const auto deliver = [&](EncryptionLevel level, const CryptoFrame& f) {
        Bytes& r = received[level];
        if (r.size() < f.offset + f.data.size()) r.resize(f.offset + f.data.size());
        std::copy(f.data.begin(), f.data.end(), r.begin() + static_cast<std::ptrdiff_t>(f.offset));
    };
    const auto settle = [&](EncryptionLevel level, const LossDetectionResult& result) {
        for (const SentPacket& p : result.ackedPackets) {
            const auto records = ledger.take(level, p.id);
            ASSERT_TRUE(records);
            for (const SentFrameRecord& r : *records) crypto.onFrameAcked(level, r.offset, r.length);
        }
        for (const SentPacket& p : result.lostPackets) {
            const auto records = ledger.take(level, p.id);
            ASSERT_TRUE(records);
            for (const SentFrameRecord& r : *records) crypto.onFrameLost(level, r.offset, r.length);
        }
    };

    for (EncryptionLevel level : {EncryptionLevel::initial, EncryptionLevel::handshake}) {
        // Packets 0..n: packet 0 is lost, the others arrive and are acknowledged.
        std::uint64_t pn = 0;
        Instant now = t0;
        const CryptoFrame lostFrame = sendPacket(level, pn++, now);
        EXPECT_EQ(lostFrame.offset, 0u);
        AckFrame ack;
        while (crypto.hasDataToSend(level)) deliver(level, sendPacket(level, pn++, now));
        ASSERT_GE(pn, 4u);  // enough for the packet threshold
        ack.largestAcknowledged = pn - 1;
        ack.ackRanges.push_back(AckRange{0, pn - 2});  // 1..pn-1
        settle(level, recovery.onAckReceived(ack, level, now + 30ms));
        // Packet 0 was declared lost; its bytes wait ahead of anything new.
        crypto.write(sendPattern(10, 5), level);
        written[level].insert(written[level].end(), 10, 0);
        std::copy_n(sendPattern(10, 5).begin(), 10, written[level].end() - 10);
        ASSERT_EQ(crypto.sendStream(level).lostRanges().size(), 1u);
        const CryptoFrame again = sendPacket(level, pn++, now + 31ms);
        EXPECT_EQ(again.offset, 0u);
        EXPECT_EQ(bytesOf(again), bytesOf(lostFrame));
        deliver(level, again);
        deliver(level, sendPacket(level, pn++, now + 31ms));
        EXPECT_EQ(received[level], written[level]);
    }
}
