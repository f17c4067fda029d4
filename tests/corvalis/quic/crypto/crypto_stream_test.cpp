/*
 * Drives the receiving side of CRYPTO streams, directly through CryptoStream and per encryption
 * level through CryptoStreamManager, and the manager's splitting of outgoing bytes into frames.
 * Received frames are buffered by offset; read hands out the contiguous bytes at the read offset
 * and moves it on, which makes room under the receive limit. readHandshakeMessage sits on top and
 * collects whole messages that may be longer than that limit. A randomized test at the end
 * compares the stream with a simple model.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "corvalis/quic/crypto/crypto_stream.h"

using namespace corvalis;
using namespace corvalis::quic;

namespace {

// Byte i is seed + i modulo 256, so the part of a stream that starts at offset k equals a pattern
// whose seed is k higher. That is how streamPattern(8, 6) stands for offsets 6 to 13 of a stream
// with seed 0.
Bytes streamPattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
    return b;
}

// The tests build a frame and receive it in one statement, so a temporary passed as data is still
// alive during receive.
CryptoFrame frame(std::uint64_t offset, const Bytes& data) { return CryptoFrame{offset, ByteView(data)}; }

}  // namespace

TEST(CryptoStream, OutOfOrderFramesAreReassembled) {
    CryptoStreamManager m;
    const Bytes all = streamPattern(15, 0);
    const Bytes tail(all.begin() + 10, all.end());
    const Bytes head(all.begin(), all.begin() + 10);
    // The last 5 bytes come first. With offsets 0 to 9 missing, read has nothing to give although
    // the buffer isn't empty, and that state is what hasPendingGaps reports.
    ASSERT_TRUE(m.receive(frame(10, tail), EncryptionLevel::handshake).hasValue());
    EXPECT_FALSE(m.read(EncryptionLevel::handshake).has_value());
    EXPECT_TRUE(m.hasPendingGaps(EncryptionLevel::handshake));
    EXPECT_FALSE(m.isReceiveBufferEmpty(EncryptionLevel::handshake));
    ASSERT_TRUE(m.receive(frame(0, head), EncryptionLevel::handshake).hasValue());
    EXPECT_FALSE(m.hasPendingGaps(EncryptionLevel::handshake));
    // peek leaves the read offset where it is, so the read after it returns the same 15 bytes.
    EXPECT_EQ(m.peek(EncryptionLevel::handshake), all);
    EXPECT_EQ(m.read(EncryptionLevel::handshake), all);
    EXPECT_EQ(m.readOffset(EncryptionLevel::handshake), 15u);
    EXPECT_FALSE(m.read(EncryptionLevel::handshake).has_value());
    EXPECT_TRUE(m.isReceiveBufferEmpty(EncryptionLevel::handshake));
}

TEST(CryptoStream, RepeatedAndOverlappingBytes) {
    CryptoStream s;
    ASSERT_TRUE(s.receive(frame(0, streamPattern(10, 0))).hasValue());
    ASSERT_TRUE(s.read().has_value());
    // Only bytes already read: nothing changes.
    ASSERT_TRUE(s.receive(frame(2, streamPattern(8, 2))).hasValue());
    EXPECT_TRUE(s.isEmpty());
    // The 8 repeated bytes aren't added to the total: it stays 10 and doesn't become 18.
    EXPECT_EQ(s.totalReceived(), 10u);
    // Starts 4 bytes below the read offset: only its bytes from offset 10 on are added.
    ASSERT_TRUE(s.receive(frame(6, streamPattern(8, 6))).hasValue());
    // The frame covers offsets 6 to 13 and the read offset is 10, so the bytes at 10 to 13 remain.
    EXPECT_EQ(s.bufferedBytes(), 4);
    EXPECT_EQ(s.read(), streamPattern(4, 10));

    // Two overlapping frames with different bytes: the one that starts lower wins the overlap.
    CryptoStream t;
    // Offsets 5 to 14 hold 0xbb before 0xaa arrives for 0 to 9. The overlap 5 to 9 turns into
    // 0xaa, which leaves ten bytes of 0xaa and five of 0xbb.
    ASSERT_TRUE(t.receive(frame(5, Bytes(10, 0xbb))).hasValue());
    ASSERT_TRUE(t.receive(frame(0, Bytes(10, 0xaa))).hasValue());
    Bytes expected(10, 0xaa);
    expected.insert(expected.end(), 5, 0xbb);
    EXPECT_EQ(t.read(), expected);
    // Same start: the bytes buffered first stay.
    CryptoStream u;
    ASSERT_TRUE(u.receive(frame(0, Bytes(4, 1))).hasValue());
    // Of these six bytes, just offsets 4 and 5 are new.
    ASSERT_TRUE(u.receive(frame(0, Bytes(6, 2))).hasValue());
    EXPECT_EQ(u.read(), (Bytes{1, 1, 1, 1, 2, 2}));
    // A frame that bridges segments joins them; the new frame starts before the two later
    // segments, so its bytes win there.
    CryptoStream v;
    ASSERT_TRUE(v.receive(frame(0, Bytes(2, 1))).hasValue());
    ASSERT_TRUE(v.receive(frame(6, Bytes(2, 3))).hasValue());
    ASSERT_TRUE(v.receive(frame(9, Bytes(1, 4))).hasValue());
    // This frame covers offsets 1 to 9. Offset 1 keeps its 1, because the segment at 0 starts
    // lower, while the 3s at 6 and 7 and the 4 at 9 are replaced by 2s.
    ASSERT_TRUE(v.receive(frame(1, Bytes(9, 2))).hasValue());
    EXPECT_EQ(v.bufferedBytes(), 10);
    EXPECT_EQ(v.read(), (Bytes{1, 1, 2, 2, 2, 2, 2, 2, 2, 2}));
}

TEST(CryptoStream, LimitIsMeasuredFromTheReadOffset) {
    CryptoStreamManager m;
    ASSERT_TRUE(m.receive(frame(std::uint64_t{1} << 40, Bytes{}), EncryptionLevel::initial).hasValue()) << "empty frames are ignored";
    ASSERT_TRUE(m.receive(frame(100, Bytes(5, 1)), EncryptionLevel::initial).hasValue());
    // The frame ends at 16000 + 384 = 16384, exactly the limit while the read offset is 0, and is
    // accepted.
    ASSERT_TRUE(m.receive(frame(16000, Bytes(384, 1)), EncryptionLevel::initial).hasValue());
    // One byte more ends at 16385 and is refused. The error reports the bytes buffered so far, 5 +
    // 384 = 389, not the offset that was asked for.
    const auto r = m.receive(frame(16000, Bytes(385, 1)), EncryptionLevel::initial);
    ASSERT_FALSE(r.hasValue());
    EXPECT_EQ(r.error(), CryptoStreamError::bufferExceeded(389, 16384));
    EXPECT_EQ(r.error().description(), "bufferExceeded(currentSize: 389, max: 16384)");
    EXPECT_EQ(r.error().transportErrorCode(), TransportErrorCode::cryptoBufferExceeded);
    // 0-RTT has no receive stream: frames are dropped without error.
    ASSERT_TRUE(m.receive(frame(0, Bytes(5, 1)), EncryptionLevel::zeroRTT).hasValue());
    EXPECT_FALSE(m.read(EncryptionLevel::zeroRTT).has_value());
    EXPECT_TRUE(m.isReceiveBufferEmpty(EncryptionLevel::zeroRTT));
    EXPECT_EQ(m.readOffset(EncryptionLevel::zeroRTT), 0u);
}

TEST(CryptoStream, CreateFramesAndRetryData) {
    CryptoStreamManager m;
    const Bytes first = streamPattern(3000, 1);
    // The size limit applies to the data of a frame without its header: 3000 bytes split into
    // 1130, 1130 and 740.
    const auto frames = m.createFrames(first, EncryptionLevel::initial, 1130);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].offset, 0u);
    EXPECT_EQ(frames[0].data.size(), 1130u);
    EXPECT_EQ(frames[1].offset, 1130u);
    EXPECT_EQ(frames[2].offset, 2260u);
    EXPECT_EQ(frames[2].data.size(), 740u);
    EXPECT_EQ(Bytes(frames[2].data.begin(), frames[2].data.end()), Bytes(first.begin() + 2260, first.end()));
    EXPECT_EQ(m.sendOffset(EncryptionLevel::initial), 3000u);
    const Bytes second = streamPattern(100, 7);
    // Offsets run on across calls, so the second batch starts at 3000.
    const auto more = m.createFrames(second, EncryptionLevel::initial, 1130);
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].offset, 3000u);
    // The earlier frames still view their bytes.
    EXPECT_EQ(Bytes(frames[0].data.begin(), frames[0].data.end()), Bytes(first.begin(), first.begin() + 1130));
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    // The retry data is everything written at the level since its start, joined in order, and not
    // just the last batch.
    EXPECT_EQ(m.getDataForRetry(EncryptionLevel::initial), both);
    EXPECT_TRUE(m.createFrames({}, EncryptionLevel::initial, 10).empty());
    EXPECT_EQ(m.sendOffset(EncryptionLevel::initial), 3100u);
    EXPECT_TRUE(m.getDataForRetry(EncryptionLevel::handshake).empty());
    // 0-RTT has a sending side although it has no receive stream: five bytes at two per frame make
    // 2, 2 and 1.
    EXPECT_EQ(m.createFrames(Bytes(5, 1), EncryptionLevel::zeroRTT, 2).size(), 3u);

    // Gives the level a read offset of 5 and a gap at 5 to 8 with bytes behind it, so that each
    // check after discardLevel has something that must have been cleared.
    ASSERT_TRUE(m.receive(frame(0, Bytes(5, 1)), EncryptionLevel::initial).hasValue());
    ASSERT_TRUE(m.read(EncryptionLevel::initial).has_value());
    ASSERT_TRUE(m.receive(frame(9, Bytes(5, 1)), EncryptionLevel::initial).hasValue());
    m.discardLevel(EncryptionLevel::initial);
    EXPECT_EQ(m.sendOffset(EncryptionLevel::initial), 0u);
    EXPECT_TRUE(m.getDataForRetry(EncryptionLevel::initial).empty());
    EXPECT_EQ(m.readOffset(EncryptionLevel::initial), 0u);
    EXPECT_TRUE(m.isReceiveBufferEmpty(EncryptionLevel::initial));
    EXPECT_FALSE(m.hasPendingGaps(EncryptionLevel::initial));
    // A discarded 0-RTT level gets a receive stream.
    m.discardLevel(EncryptionLevel::zeroRTT);
    ASSERT_TRUE(m.receive(frame(0, Bytes(2, 9)), EncryptionLevel::zeroRTT).hasValue());
    EXPECT_EQ(m.read(EncryptionLevel::zeroRTT), (Bytes{9, 9}));
}

TEST(CryptoStream, HandshakeMessagesAreCollectedAndCapped) {
    CryptoStreamManager m;
    // A 20,000-byte message (larger than the receive window) arriving in pieces.
    Bytes msg = {0x0b, 0x00, 0x4e, 0x20};
    const Bytes body = streamPattern(20000, 3);
    msg.insert(msg.end(), body.begin(), body.end());
    Bytes next = {0x0f, 0x00, 0x00, 0x02, 0xaa, 0xbb};
    Bytes stream = msg;
    stream.insert(stream.end(), next.begin(), next.end());
    std::size_t sent = 0;
    std::optional<Bytes> got;
    // The whole stream is 20010 bytes, beyond the 16384-byte window, so it fits only because
    // messages are read after each piece. The 17th piece carries the end of the first message and
    // the entire second one, which is left for the read after the loop.
    for (int rounds = 0; rounds < 100 && sent < stream.size(); ++rounds) {
        const std::size_t n = std::min<std::size_t>(1200, stream.size() - sent);
        const Bytes piece(stream.begin() + static_cast<long>(sent), stream.begin() + static_cast<long>(sent + n));
        ASSERT_TRUE(m.receive(frame(sent, piece), EncryptionLevel::handshake).hasValue());
        sent += n;
        auto r = m.readHandshakeMessage(EncryptionLevel::handshake);
        ASSERT_TRUE(r.hasValue());
        // Success with an empty optional means that the message isn't complete yet; it is not an
        // error.
        if (r->has_value()) {
            ASSERT_FALSE(got.has_value());
            got = std::move(**r);
        }
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, msg);
    auto second = m.readHandshakeMessage(EncryptionLevel::handshake);
    ASSERT_TRUE(second.hasValue() && second->has_value());
    EXPECT_EQ(**second, next);

    CryptoStreamManager capped;
    // The length bytes 01 00 01 are 65537, one above the cap. The refusal needs just the header: a
    // single body byte has arrived.
    const Bytes huge = {0x0b, 0x01, 0x00, 0x01, 0x00};  // announces 65537 bytes
    ASSERT_TRUE(capped.receive(frame(0, huge), EncryptionLevel::handshake).hasValue());
    const auto refused = capped.readHandshakeMessage(EncryptionLevel::handshake);
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(refused.error(), CryptoStreamError::messageTooLarge(65537, 65536));
    EXPECT_EQ(refused.error().transportErrorCode(), TransportErrorCode::cryptoBufferExceeded);
}

// Against a simple model: frames are random slices of one byte stream, sent in any order and
// repeated; the bytes read must be a prefix of that stream, and every byte below the highest
// contiguous offset received must have been delivered.
TEST(CryptoStream, RandomFramesMatchAReferenceModel) {
    // The fixed seed makes a failing trial repeatable.
    std::mt19937 rng(1234);
    for (int trial = 0; trial < 200; ++trial) {
        Bytes truth(700);
        for (auto& b : truth) b = static_cast<std::uint8_t>(rng());
        CryptoStream s(512);
        std::vector<bool> have(truth.size(), false);
        std::uint64_t modelRead = 0;
        Bytes delivered;
        for (int step = 0; step < 60; ++step) {
            // An offset is at most 599 and a length at most 79, so a slice ends by 678 and stays
            // inside the 700 bytes of truth.
            const std::uint64_t offset = rng() % 600;
            const std::size_t len = rng() % 80;
            const Bytes data(truth.begin() + static_cast<long>(offset), truth.begin() + static_cast<long>(offset + len));
            // The limit is inclusive and moves with the reads: at modelRead = 100 a frame ending
            // at 612 is accepted and one ending at 613 refused. Empty frames are accepted at any
            // offset.
            const bool refused = len > 0 && offset + len > modelRead + 512;
            const auto r = s.receive(frame(offset, data));
            ASSERT_EQ(!r.hasValue(), refused);
            if (!refused) {
                for (std::size_t i = 0; i < len; ++i) have[offset + i] = true;
            }
            // Reading in about a third of the steps lets gaps, overlaps and refusals build up in
            // between.
            if (rng() % 3 == 0) {
                if (auto bytes = s.read()) delivered.insert(delivered.end(), bytes->begin(), bytes->end());
                while (modelRead < truth.size() && have[modelRead]) ++modelRead;
                // All frames are cut from the same bytes, so it doesn't matter here which frame
                // wins an overlap; lost, repeated or misplaced bytes would show.
                ASSERT_EQ(delivered, Bytes(truth.begin(), truth.begin() + static_cast<long>(modelRead)));
                ASSERT_EQ(s.currentOffset(), modelRead);
                ASSERT_LE(s.bufferedBytes(), 512);
            }
        }
    }
}
