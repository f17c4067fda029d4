// Capsules as byte tables, decoded whole and at every split point, and the
// bounds of the incremental reader.
#include "corvalis/webtransport/webtransport_capsule.h"

#include <gtest/gtest.h>

#include <vector>

#include "corvalis/common/bytes.h"

namespace corvalis::webtransport {
namespace {

// Holds the capsule codec and the incremental reader to one shared table that pairs a capsule with
// its exact wire bytes and text. The codec tests run the table through encoding, size, decoding
// and truncation, then probe malformed and overlong input. The reader tests join the same
// encodings into one stream, append it in pieces and call next until it yields nothing, so the
// reader must produce the sequence that decodeAll gives for the whole. The last two tests pin the
// size cap and the amount of data held between reads.
Bytes hex(std::string_view text) {
    return bytesFromHex(text);
}

// The wire text follows the order type, length, payload, and its spaces only set those fields
// apart. The description is compared exactly, so a change in wording breaks the table.
struct CapsuleVector {
    const char* name;
    WebTransportCapsule capsule;
    const char* wire;
    const char* description;
};

// Types and lengths are QUIC varints, whose top two bits give the width. 0x2843 goes out as 6843
// (01 marks two bytes), 0x78ae exceeds 16383 and needs the four-byte form 800078ae, and 0xab
// exceeds 63, so it becomes 40ab. The last row uses the largest value a varint can hold, 2^62 - 1.
// A CLOSE payload is a four-byte big-endian code followed by the reason, so "abc" gives length 7.
std::vector<CapsuleVector> capsuleVectors() {
    return {
        {"CLOSE code 0, no reason", WebTransportCapsule::close({0, ""}), "6843 04 00000000",
         "CLOSE_WEBTRANSPORT_SESSION(CloseInfo(code=0))"},
        {"CLOSE code 0, reason abc", WebTransportCapsule::close({0, "abc"}),
         "6843 07 00000000 616263",
         "CLOSE_WEBTRANSPORT_SESSION(CloseInfo(code=0, reason=\"abc\"))"},
        {"CLOSE code 1", WebTransportCapsule::close({1, ""}), "6843 04 00000001",
         "CLOSE_WEBTRANSPORT_SESSION(CloseInfo(code=1))"},
        {"CLOSE code 0xFFFFFFFF with a quote", WebTransportCapsule::close({0xFFFFFFFF, "a\"b"}),
         "6843 07 ffffffff 612262",
         "CLOSE_WEBTRANSPORT_SESSION(CloseInfo(code=4294967295, reason=\"a\"b\"))"},
        {"DRAIN", WebTransportCapsule::drain(), "800078ae 00", "DRAIN_WEBTRANSPORT_SESSION"},
        {"HTTP DATAGRAM capsule, type 0", WebTransportCapsule::unknown(0, hex("01aabb")),
         "00 03 01aabb", "UNKNOWN_CAPSULE(type=0x0, 3 bytes)"},
        {"unknown type 0xab", WebTransportCapsule::unknown(0xab, hex("0102")), "40ab 02 0102",
         "UNKNOWN_CAPSULE(type=0xab, 2 bytes)"},
        {"unknown empty, eight-byte type", WebTransportCapsule::unknown(0x3fffffffffffffffull, {}),
         "ffffffffffffffff 00", "UNKNOWN_CAPSULE(type=0x3fffffffffffffff, 0 bytes)"},
    };
}

TEST(WebTransportCapsuleCodec, EncodesAndDecodesTheTableOfCapsules) {
    for (const auto& v : capsuleVectors()) {
        SCOPED_TRACE(v.name);
        const Bytes wire = hex(v.wire);
        EXPECT_EQ(WebTransportCapsuleCodec::encode(v.capsule), wire);
        EXPECT_EQ(WebTransportCapsuleCodec::encodedSize(v.capsule), wire.size());
        EXPECT_EQ(v.capsule.description(), v.description);
        // The result has two layers: the outer one fails on malformed input, while the inner one
        // is empty when more bytes are needed.
        auto r = WebTransportCapsuleCodec::decode(wire);
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->first, v.capsule);
        // The second member counts the bytes consumed, which a caller needs to find the next
        // capsule.
        EXPECT_EQ((*r)->second, wire.size());
        // Every cut of the capsule is not complete yet.
        for (std::size_t cut = 0; cut < wire.size(); ++cut) {
            // Cut 0 covers empty input. A CLOSE cut inside its code must also count as incomplete,
            // not as too short, because its length field still promises the missing bytes.
            auto partial = WebTransportCapsuleCodec::decode(ByteSpan(wire).first(cut));
            ASSERT_TRUE(partial);
            EXPECT_FALSE(partial->has_value()) << "cut " << cut;
        }
    }
    EXPECT_EQ(WebTransportCapsuleCodec::encodeClose(0, ""), hex("6843 04 00000000"));
    EXPECT_EQ(WebTransportCapsuleCodec::encodeClose(0, "abc"), hex("6843 07 00000000 616263"));
    EXPECT_EQ(WebTransportCapsuleCodec::encodeDrain(), hex("800078ae00"));
    EXPECT_EQ(WebTransportCapsuleCodec::encodedSize(WebTransportCapsule::drain()), 5u);
    // The byte already present shows that this overload appends to its output and does not replace
    // it, which the reader tests use to build a stream.
    Bytes into = {0xaa};
    WebTransportCapsuleCodec::encode(WebTransportCapsule::drain(), into);
    EXPECT_EQ(into, hex("aa 800078ae00"));
}

TEST(WebTransportCapsuleCodec, CapsuleTypes) {
    // The raw value is the decoded number, not its wire form: 0x2843 here, 6843 on the wire.
    EXPECT_EQ(WebTransportCapsuleTypes::fromRawValue(0x2843),
              WebTransportCapsuleType::closeSession);
    EXPECT_EQ(WebTransportCapsuleTypes::fromRawValue(0x78AE),
              WebTransportCapsuleType::drainSession);
    // Type 0 has no enumerator, yet the table shows it decoding to an unknown capsule, so an
    // unrecognised type is not a decoding error.
    EXPECT_FALSE(WebTransportCapsuleTypes::fromRawValue(0));
    EXPECT_EQ(WebTransportCapsuleTypes::description(WebTransportCapsuleType::closeSession),
              "CLOSE_WEBTRANSPORT_SESSION(0x2843)");
    EXPECT_EQ(WebTransportCapsuleTypes::description(WebTransportCapsuleType::drainSession),
              "DRAIN_WEBTRANSPORT_SESSION(0x78ae)");
}

TEST(WebTransportCapsuleCodec, DecodingEdgeCases) {
    // CLOSE with a 3-byte payload.
    auto shortClose = WebTransportCapsuleCodec::decode(hex("6843 03 000000"));
    // All three announced bytes are present, so waiting for more could not help: this is an error
    // and not an incomplete capsule.
    ASSERT_FALSE(shortClose);
    EXPECT_EQ(shortClose.error().kind(), WebTransportCapsuleError::Kind::payloadTooShort);
    EXPECT_EQ(shortClose.error().description(),
              "CLOSE_WEBTRANSPORT_SESSION payload too short: expected at least 4 bytes, got 3");
    EXPECT_EQ(shortClose.error().expected(), 4);
    EXPECT_EQ(shortClose.error().actual(), 3);
    // A message that is not UTF-8 gives an empty reason.
    auto latin = WebTransportCapsuleCodec::decode(hex("6843 06 0000002a c328"));
    // The byte c3 opens a two-byte UTF-8 sequence and 28 cannot continue it. The code 0x2a, which
    // is 42, still comes through.
    ASSERT_TRUE(latin && latin->has_value());
    EXPECT_EQ((*latin)->first, WebTransportCapsule::close({42, ""}));
    // DRAIN with a payload: skipped, counted.
    auto drain = WebTransportCapsuleCodec::decode(hex("800078ae 03 010203 ff"));
    ASSERT_TRUE(drain && drain->has_value());
    EXPECT_EQ((*drain)->first, WebTransportCapsule::drain());
    // Four bytes of type, one of length and three of payload make 8. The trailing ff belongs to
    // whatever follows and must not be counted.
    EXPECT_EQ((*drain)->second, 8u);
    // Longer varint forms than needed.
    auto longForm = WebTransportCapsuleCodec::decode(hex("80002843 4004 00000007"));
    ASSERT_TRUE(longForm && longForm->has_value());
    EXPECT_EQ((*longForm)->first, WebTransportCapsule::close({7, ""}));
    // The count follows the bytes received, 4 + 2 + 4, and not the 7 that the shortest encoding
    // would take. Using encodedSize to advance would land inside this capsule.
    EXPECT_EQ((*longForm)->second, 10u);
    EXPECT_STREQ(WebTransportCapsuleError::malformedVarint("m").what(),
                 "Malformed varint in capsule: m");
    EXPECT_STREQ(WebTransportCapsuleError::truncatedCapsule("t").what(),
                 "Truncated capsule data: t");
}

TEST(WebTransportCapsuleCodec, DecodeAll) {
    // A DRAIN of 5 bytes, a CLOSE of 7, then a header whose payload has not arrived.
    const Bytes wire = hex("800078ae00  6843 04 00000001  6843 05");
    auto r = WebTransportCapsuleCodec::decodeAll(wire);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, (std::vector<WebTransportCapsule>{WebTransportCapsule::drain(),
                                                          WebTransportCapsule::close({1, ""})}));
    // The 3 bytes of the unfinished header stay outside the count, so a caller can keep them for
    // the next read.
    EXPECT_EQ(r->second, 12u);
    auto bad = WebTransportCapsuleCodec::decodeAll(hex("800078ae00 6843 02 0000"));
    // One malformed capsule fails the whole call, even though a valid DRAIN comes before it.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), WebTransportCapsuleError::Kind::payloadTooShort);
    auto empty = WebTransportCapsuleCodec::decodeAll({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->first.empty());
    EXPECT_EQ(empty->second, 0u);
}

TEST(WebTransportCapsuleReader, SameSequenceAtEverySplitPoint) {
    std::vector<WebTransportCapsule> capsules;
    Bytes wire;
    for (const auto& v : capsuleVectors()) {
        capsules.push_back(v.capsule);
        WebTransportCapsuleCodec::encode(v.capsule, wire);
    }
    auto whole = WebTransportCapsuleCodec::decodeAll(wire);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->first, capsules);
    for (std::size_t a = 0; a <= wire.size(); ++a) {
        // Starting b at a includes empty middle parts. The step of 7 limits the number of pairs
        // while a still visits every position.
        for (std::size_t b = a; b <= wire.size(); b += 7) {
            WebTransportCapsuleReader reader;
            std::vector<WebTransportCapsule> got;
            for (ByteSpan part : {ByteSpan(wire).first(a), ByteSpan(wire).subspan(a, b - a),
                                  ByteSpan(wire).subspan(b)}) {
                reader.append(part);
                // One part may complete several capsules, so next is called until it returns an
                // empty optional.
                while (true) {
                    auto r = reader.next();
                    ASSERT_TRUE(r) << r.error().what();
                    if (!r->has_value()) break;
                    got.push_back(std::move(**r));
                }
            }
            ASSERT_EQ(got, capsules) << "splits " << a << ", " << b;
            EXPECT_EQ(reader.bufferedCount(), 0u);
        }
    }
    // One byte at a time.
    WebTransportCapsuleReader reader;
    std::vector<WebTransportCapsule> got;
    for (std::uint8_t byte : wire) {
        reader.append(ByteSpan(&byte, 1));
        // A single call per byte is enough: a capsule takes at least two bytes, so one byte can
        // complete at most one.
        auto r = reader.next();
        ASSERT_TRUE(r);
        if (r->has_value()) got.push_back(std::move(**r));
    }
    EXPECT_EQ(got, capsules);
}

TEST(WebTransportCapsuleReader, RefusesACapsuleAnnouncingMoreThanTheCapFromItsHeaderAlone) {
    WebTransportCapsuleReader reader;
    // An unknown capsule announcing 2^40 bytes: refused after 10 bytes.
    reader.append(hex("17 c000010000000000"));
    auto r = reader.next();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), WebTransportError::Kind::capsuleError);
    // The limit covers the whole capsule, header included: 2^40 is 1099511627776, plus one byte of
    // type and eight of length gives the 1099511627785 in the text.
    EXPECT_EQ(r.error().description(),
              "WebTransport capsule error: capsule of 1099511627785 bytes exceeds the limit of "
              "65536 bytes");
    // Exactly at the cap passes.
    WebTransportCapsuleReader small(8);
    // One byte of type, one of length and six of payload equal the cap of 8.
    small.append(hex("21 06 010203040506"));
    auto ok = small.next();
    ASSERT_TRUE(ok && ok->has_value());
    // These two bytes announce a capsule of 9, one over the cap, so the refusal comes before any
    // payload.
    small.append(hex("21 07"));
    auto refused = small.next();
    ASSERT_FALSE(refused);
    // A malformed CLOSE is a capsule error too.
    WebTransportCapsuleReader closeReader;
    closeReader.append(hex("6843 01 00"));
    auto badClose = closeReader.next();
    ASSERT_FALSE(badClose);
    // The reader puts its own prefix before the codec's description.
    EXPECT_EQ(badClose.error().description(),
              "WebTransport capsule error: CLOSE_WEBTRANSPORT_SESSION payload too short: expected "
              "at least 4 bytes, got 1");
}

TEST(WebTransportCapsuleReader, AFloodOfUnknownCapsulesKeepsTheBufferSmall) {
    WebTransportCapsuleReader reader;
    Bytes chunk;
    // Types 0x21 to 0x3f take one byte and the other 69 take two, so the chunk is 31 * 3 + 69 * 4
    // = 369 bytes.
    for (int i = 0; i < 100; ++i)
        WebTransportCapsuleCodec::encode(WebTransportCapsule::unknown(0x21 + i, {0x01}), chunk);
    std::size_t seen = 0;
    std::size_t largest = 0;
    for (int round = 0; round < 10000; ++round) {  // 10^6 capsules
        reader.append(chunk);
        // Measured straight after the append and before draining, when the buffer is at its
        // fullest.
        largest = std::max(largest, reader.bufferedCount());
        while (true) {
            auto r = reader.next();
            ASSERT_TRUE(r);
            if (!r->has_value()) break;
            ++seen;
        }
    }
    EXPECT_EQ(seen, 1000000u);
    EXPECT_EQ(reader.bufferedCount(), 0u);
    // Holding to one chunk shows that consumed bytes do not pile up from round to round.
    EXPECT_LE(largest, chunk.size());
}

}  // namespace
}  // namespace corvalis::webtransport
