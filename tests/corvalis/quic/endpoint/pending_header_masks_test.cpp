// 1-RTT packets of a round sealed first and masked together at its end are, byte for byte, the
// packets sealed and masked one at a time, for every cipher suite.
#include <gtest/gtest.h>

#include "corvalis/quic/endpoint/packet_processor.h"
#include "corvalis/quic/endpoint/pending_header_masks.h"

namespace corvalis::quic {
namespace {

const Instant updateAt = Instant{} + std::chrono::seconds(100);

PacketProcessor applicationProcessor(QUICCipherSuite suite) {
    PacketProcessor processor(8, 1452);
    tls::KeysAvailableInfo keys;
    keys.level = EncryptionLevel::application;
    keys.cipherSuite = suite;
    const std::size_t secretLength = suite == QUICCipherSuite::aes256GcmSha384 ? 48 : 32;
    keys.clientSecret = Bytes(secretLength, 0x11);
    keys.serverSecret = Bytes(secretLength, 0x22);
    processor.installKeys(keys, false, QUICVersion::v1());
    return processor;
}

/// Packet i of the round: a STREAM frame of a length that varies from packet to packet.
std::vector<Frame> framesOf(std::size_t i, const Bytes& data) {
    const std::size_t length = 1 + (i * 97) % 1200;
    return {Frame(StreamFrame{4, i * 2000, ByteView(data.data(), length), false})};
}

TEST(PendingHeaderMasksTest, RoundMaskedTogetherIsPacketByPacketMaskingForEverySuite) {
    Bytes data(1400);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    for (const QUICCipherSuite suite : {QUICCipherSuite::aes128GcmSha256, QUICCipherSuite::aes256GcmSha384,
                                        QUICCipherSuite::chacha20Poly1305Sha256}) {
        SCOPED_TRACE(static_cast<int>(suite));
        for (const ConnectionID& dcid : {ConnectionID::empty(), ConnectionID(Bytes(8, 0xab)), ConnectionID(Bytes(20, 0xcd))}) {
            SCOPED_TRACE(dcid.length());
            PacketProcessor oneByOne = applicationProcessor(suite);
            PacketProcessor together = applicationProcessor(suite);
            DatagramBatch expected[2], batches[2];
            PendingHeaderMasks pending;
            // More packets than the array holds; every seventh shares the last datagram (its packet
            // starts after another), every eleventh is dropped before it owes a mask, and the
            // second part of the round goes to another batch under updated keys.
            const std::size_t count = PendingHeaderMasks::capacity * 2 + 9;
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t b = i < count / 2 ? 0 : 1;
                if (i == count / 2) {
                    for (PacketProcessor* p : {&oneByOne, &together}) {
                        p->onApplicationPacketAcknowledged(i - 1);
                        ASSERT_TRUE(p->initiateKeyUpdate(updateAt));
                    }
                }
                const bool join = i % 7 == 3 && !batches[b].empty();
                const std::vector<Frame> frames = framesOf(i, data);
                Bytes& reference = join ? expected[b].back() : expected[b].add();
                ASSERT_TRUE(oneByOne.encryptShortHeaderPacket(frames, dcid, i, std::nullopt, reference).hasValue());
                Bytes& datagram = join ? batches[b].back() : batches[b].add();
                const std::size_t start = datagram.size();
                const auto sealed = together.sealShortHeaderPacket(frames, dcid, i, datagram);
                ASSERT_TRUE(sealed.hasValue());
                if (i % 11 == 5 && !join) {
                    expected[b].dropLast();
                    batches[b].dropLast();
                    continue;
                }
                EXPECT_TRUE(pending.add(batches[b], batches[b].size() - 1, start, sealed->packetNumberOffset,
                                        sealed->packetNumberLength, *sealed->headerProtection));
            }
            EXPECT_FALSE(pending.empty());
            EXPECT_TRUE(pending.apply());
            EXPECT_TRUE(pending.empty());
            for (std::size_t b = 0; b < 2; ++b) {
                ASSERT_EQ(batches[b].size(), expected[b].size());
                for (std::size_t d = 0; d < batches[b].size(); ++d) EXPECT_EQ(batches[b][d], expected[b][d]) << b << "/" << d;
            }
        }
    }
}

}  // namespace
}  // namespace corvalis::quic
