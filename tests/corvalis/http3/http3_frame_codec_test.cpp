// HTTP/3 frames and SETTINGS as byte tables, decoded whole and one byte at
// a time, and the codec's failures.
#include "corvalis/http3/http3_frame_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/common/varint.h"

namespace corvalis::http3 {
namespace {

// Pins the HTTP/3 codec to exact bytes: a shared table of frames is encoded, sized, peeked,
// described and decoded, then run through the reader under different splits of the input. Incoming
// bytes take two routes, the stateless codec, which works on a buffer and an offset, and the
// reader, which is fed with append and then drained until it yields an empty result. The reader
// hands out whole frames with next, or DATA in pieces with nextEvent. Later tables cover malformed
// payloads and SETTINGS, where a result can depend on the order of the pairs. Most failure checks
// compare the complete error text, so rewording a message breaks them.
Bytes hex(std::string_view text) {
    return bytesFromHex(text);
}

// The pairs keep the order given here, which matters because the encoder writes them in that order
// and the decoder is expected to return them in arrival order.
HTTP3Settings withAdditional(std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs) {
    HTTP3Settings s;
    s.additionalSettings = std::move(pairs);
    return s;
}

// Three fields set here become six pairs on the wire: one for extended CONNECT, two for datagrams
// and three for the session count, as the table row for this client shows.
HTTP3Settings webTransportClient() {
    HTTP3Settings s;
    s.enableConnectProtocol = true;
    s.enableH3Datagram = true;
    s.webtransportMaxSessions = 1;
    return s;
}

// One row serves both directions, so wire must be the exact form the encoder produces, with
// shortest varints. A longer but valid encoding would decode and still fail the encode check; such
// forms have their own test.
struct FrameVector {
    const char* name;
    HTTP3Frame frame;
    const char* wire;
    const char* description;
};

// Three tests walk this table, so a row added here is also tried at every split position and in
// single-byte reads. Each wire form needs at least one byte, since decodeByteAtATime checks for
// the frame at the last byte.
std::vector<FrameVector> frameVectors() {
    HTTP3Settings datagramsOnly;
    datagramsOnly.enableH3Datagram = true;
    // The arguments are table capacity, field section size, blocked streams, CONNECT, datagrams
    // and sessions. On the wire 4096 becomes 5000 and 100 becomes 4064, two-byte varints, while
    // 65536 needs four bytes, 80010000. With three one-byte identifiers that makes 11 bytes, the
    // 0b in the row.
    HTTP3Settings qpackLimits(4096, 65536, 100, false, false, std::nullopt);
    return {
        {"empty DATA", HTTP3Frame::data({}), "00 00", "DATA(0 bytes)"},
        {"DATA", HTTP3Frame::data(hex("616263")), "00 03 616263", "DATA(3 bytes)"},
        {"HEADERS", HTTP3Frame::headers(hex("0000d1c1")), "01 04 0000d1c1", "HEADERS(4 bytes)"},
        {"CANCEL_PUSH", HTTP3Frame::cancelPush(7), "03 01 07", "CANCEL_PUSH(pushID=7)"},
        {"CANCEL_PUSH two-byte ID", HTTP3Frame::cancelPush(300), "03 02 412c",
         "CANCEL_PUSH(pushID=300)"},
        {"SETTINGS defaults", HTTP3Frame::settings(HTTP3Settings()), "04 00",
         "SETTINGS(HTTP3Settings(defaults))"},
        {"SETTINGS of the WebTransport client", HTTP3Frame::settings(webTransportClient()),
         "04 1c 0801 3301 c0000000c671706a 01 ab603742 01 ab603743 01 80ffd277 01",
         "SETTINGS(HTTP3Settings(enableConnectProtocol=true, enableH3Datagram=true, "
         "webtransportMaxSessions=1))"},
        {"SETTINGS with QPACK limits", HTTP3Frame::settings(qpackLimits),
         "04 0b 01 5000 06 80010000 07 4064",
         "SETTINGS(HTTP3Settings(maxTableCapacity=4096, maxFieldSectionSize=65536, "
         "qpackBlockedStreams=100))"},
        {"SETTINGS datagrams on: both identifiers", HTTP3Frame::settings(datagramsOnly),
         "04 07 3301 80ffd277 01", "SETTINGS(HTTP3Settings(enableH3Datagram=true))"},
        {"SETTINGS unknown pairs after the known ones", HTTP3Frame::settings([] {
             // The unknown pairs are set before the known field on purpose: the wire still starts
             // with 0801, so the order of assignment doesn't matter, and 0x21 stays ahead of 0x00
             // because unknown pairs aren't sorted.
             HTTP3Settings s = withAdditional({{0x21, 5}, {0x00, 0}});
             s.enableConnectProtocol = true;
             return s;
         }()),
         "04 06 0801 2105 0000", "SETTINGS(HTTP3Settings(enableConnectProtocol=true, +2 unknown))"},
        {"PUSH_PROMISE", HTTP3Frame::pushPromise(2, hex("0000d1")), "05 04 02 0000d1",
         "PUSH_PROMISE(pushID=2, 3 bytes)"},
        {"PUSH_PROMISE without header block", HTTP3Frame::pushPromise(2, {}), "05 01 02",
         "PUSH_PROMISE(pushID=2, 0 bytes)"},
        {"GOAWAY", HTTP3Frame::goaway(4), "07 01 04", "GOAWAY(streamID=4)"},
        {"GOAWAY eight-byte ID", HTTP3Frame::goaway(0x3fffffffffffffffull),
         "07 08 ffffffffffffffff", "GOAWAY(streamID=4611686018427387903)"},
        {"MAX_PUSH_ID", HTTP3Frame::maxPushID(16), "0d 01 10", "MAX_PUSH_ID(pushID=16)"},
        {"PRIORITY_UPDATE request", HTTP3Frame::priorityUpdateRequest(4, StreamPriority(1, true)),
         "800f0700 07 04 753d312c2069",
         "PRIORITY_UPDATE_REQUEST(streamID=4, StreamPriority(u=1, i=true))"},
        {"PRIORITY_UPDATE request default", HTTP3Frame::priorityUpdateRequest(8, StreamPriority()),
         "800f0700 04 08 753d33",
         "PRIORITY_UPDATE_REQUEST(streamID=8, StreamPriority(u=3, i=false))"},
        {"PRIORITY_UPDATE push", HTTP3Frame::priorityUpdatePush(1, StreamPriority(3, true)),
         "800f0701 02 01 69", "PRIORITY_UPDATE_PUSH(pushID=1, StreamPriority(u=3, i=true))"},
        {"reserved HTTP/2 type 0x02", HTTP3Frame::unknown(0x02, hex("aa")), "02 01 aa",
         "UNKNOWN(type=0x2, 1 bytes)"},
        {"GREASE type 0x21", HTTP3Frame::unknown(0x21, {}), "21 00", "UNKNOWN(type=0x21, 0 bytes)"},
        {"unknown two-byte type", HTTP3Frame::unknown(0x1f * 100 + 0x21, hex("0102")),
         "4c3d 02 0102", "UNKNOWN(type=0xc3d, 2 bytes)"},
    };
}

// Feeds the wire form to a frame reader one byte at a time: nothing comes
// out before the last byte, then exactly the frame.
HTTP3Frame decodeByteAtATime(const Bytes& wire) {
    HTTP3FrameReader reader;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        reader.append(ByteSpan(wire).subspan(i, 1));
        auto r = reader.next();
        EXPECT_TRUE(r) << "byte " << i << ": " << r.error().what();
        if (!r) return HTTP3Frame::data({});
        // A successful result holding no frame means that more bytes are needed. For "07 01 04"
        // that is the expected answer after 07 and after 01, and the frame comes with 04.
        if (i + 1 < wire.size()) {
            EXPECT_FALSE(r->has_value()) << "frame came out early at byte " << i;
        } else {
            EXPECT_TRUE(r->has_value());
            // An empty buffer shows that the reader consumed exactly this frame's bytes and would
            // start the next frame cleanly.
            EXPECT_EQ(reader.bufferedCount(), 0u);
            if (r->has_value()) return **r;
        }
    }
    return HTTP3Frame::data({});
}

TEST(HTTP3FrameCodec, EncodesAndDecodesTheTableOfFrames) {
    for (const auto& v : frameVectors()) {
        SCOPED_TRACE(v.name);
        const Bytes wire = hex(v.wire);
        EXPECT_EQ(HTTP3FrameCodec::encode(v.frame), wire);
        EXPECT_EQ(HTTP3FrameCodec::encodedSize(v.frame), wire.size());
        // The peeked size counts the frame header as well as the payload, so for a single frame it
        // equals the length of the whole wire form.
        EXPECT_EQ(HTTP3FrameCodec::peekFrameSize(wire), wire.size());
        EXPECT_EQ(v.frame.description(), v.description);

        auto whole = HTTP3FrameCodec::decode(wire);
        ASSERT_TRUE(whole) << whole.error().what();
        // The decoder returns the frame together with the number of bytes it consumed, the value a
        // caller needs to find the next frame.
        EXPECT_EQ(whole->first, v.frame);
        EXPECT_EQ(whole->second, wire.size());
        EXPECT_EQ(decodeByteAtATime(wire), v.frame);
    }
}

TEST(HTTP3FrameCodec, AllFramesConcatenatedDecodeInOrderAtEverySplit) {
    std::vector<HTTP3Frame> frames;
    for (const auto& v : frameVectors()) frames.push_back(v.frame);
    // This overload encodes a list of frames back to back with nothing between them, so frame
    // boundaries come from the length fields alone.
    const Bytes wire = HTTP3FrameCodec::encode(frames);
    auto all = HTTP3FrameCodec::decodeAll(wire);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->first, frames);
    EXPECT_EQ(all->second, wire.size());
    // Two reads split at every position.
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        HTTP3FrameReader reader;
        std::vector<HTTP3Frame> got;
        for (ByteSpan part : {ByteSpan(wire).first(cut), ByteSpan(wire).subspan(cut)}) {
            reader.append(part);
            // One read can complete several frames, so next has to be called until it comes back
            // empty. Calling it once per append would leave finished frames in the buffer.
            while (true) {
                auto r = reader.next();
                ASSERT_TRUE(r) << "cut " << cut << ": " << r.error().what();
                if (!r->has_value()) break;
                got.push_back(std::move(**r));
            }
        }
        ASSERT_EQ(got, frames) << "cut " << cut;
    }
}

// Reads events until the reader needs bytes, rebuilding whole frames from
// DATA pieces.
struct EventCollector {
    std::vector<HTTP3Frame> frames;
    Bytes data;
    bool inData = false;

    // A failed ASSERT leaves drain but not the calling test, which goes on to its own comparison
    // of the collected frames.
    void drain(HTTP3FrameReader& reader) {
        while (true) {
            auto r = reader.nextEvent();
            ASSERT_TRUE(r) << r.error().what();
            if (!r->has_value()) return;
            if (const auto* chunk = std::get_if<HTTP3DataChunk>(&**r)) {
                // A chunk must carry the start flag exactly when no DATA frame is open. This
                // catches a second start inside a frame as well as a continuation that lacks one.
                ASSERT_EQ(chunk->frameStart, !inData);
                if (chunk->frameStart) data.clear();
                data.insert(data.end(), chunk->bytes.begin(), chunk->bytes.end());
                // An empty DATA frame comes as a single chunk with both flags set, so it opens and
                // closes here in one step and still yields a frame.
                inData = !chunk->frameEnd;
                if (chunk->frameEnd) frames.push_back(HTTP3Frame::data(data));
            } else {
                // Frames on a stream don't interleave, so nothing else may come out until the open
                // DATA frame has ended.
                ASSERT_FALSE(inData);
                frames.push_back(std::get<HTTP3Frame>(std::move(**r)));
            }
        }
    }
};

TEST(HTTP3FrameReader, EventsGiveTheSameFramesAtEverySplit) {
    std::vector<HTTP3Frame> frames;
    for (const auto& v : frameVectors()) frames.push_back(v.frame);
    const Bytes wire = HTTP3FrameCodec::encode(frames);
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        HTTP3FrameReader reader;
        EventCollector events;
        for (ByteSpan part : {ByteSpan(wire).first(cut), ByteSpan(wire).subspan(cut)}) {
            reader.append(part);
            events.drain(reader);
        }
        ASSERT_EQ(events.frames, frames) << "cut " << cut;
    }
    // Single-byte reads also split type and length varints longer than two bytes at each of their
    // inner positions within one run, which a single cut can't do.
    HTTP3FrameReader reader;
    EventCollector events;
    for (std::uint8_t b : wire) {
        reader.append(ByteSpan(&b, 1));
        events.drain(reader);
    }
    EXPECT_EQ(events.frames, frames);
}

// A peer may send a whole file as one DATA frame; its payload streams
// through the reader, which never holds more than one read.
TEST(HTTP3FrameReader, DataFramesAboveTheFrameLimitStreamThrough) {
    // 40 MiB is well above the 16 MiB limit on a frame read whole, and its length still fits a
    // four-byte varint, so the frame header is five bytes.
    const std::uint64_t length = 40ull << 20;  // 40 MiB
    Bytes header = {0x00};
    Varint(length).encode(header);
    Bytes trailers = HTTP3FrameCodec::encode(HTTP3Frame::headers(bytesFromHex("0000")));

    // The same header given to next is refused at once, before a payload byte arrives, because
    // next would have to hold the whole payload. The limit thus depends on which call reads the
    // frame.
    HTTP3FrameReader whole;
    whole.append(header);
    auto refused = whole.next();
    ASSERT_FALSE(refused);
    EXPECT_STREQ(refused.error().what(),
                 "HTTP/3 frame payload too large: 41943040 bytes (max: 16777216)");

    HTTP3FrameReader reader;
    reader.append(header);
    // The header alone already gives an event: a chunk with the start flag and no bytes. A
    // consumer must accept an empty chunk that doesn't end the frame.
    auto first = reader.nextEvent();
    ASSERT_TRUE(first && first->has_value());
    const auto* start = std::get_if<HTTP3DataChunk>(&**first);
    ASSERT_NE(start, nullptr);
    EXPECT_TRUE(start->frameStart);
    EXPECT_FALSE(start->frameEnd);
    EXPECT_TRUE(start->bytes.empty());

    // The piece size doesn't divide the length evenly. It takes 640 reads, the last of them 63,619
    // bytes, so the end of the frame falls inside a shorter read.
    Bytes piece(65536 + 3);
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    // Sums stand in for a comparison of the payload, which would mean keeping 40 MiB. They need 64
    // bits: the bytes average 127.5, so the total is 5,347,737,600, more than 32 bits can hold.
    std::uint64_t checksum = 0;
    std::uint64_t expected = 0;
    bool ended = false;
    std::size_t largest = 0;
    while (sent < length) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - sent));
        for (std::size_t i = 0; i < n; ++i) {
            piece[i] = static_cast<std::uint8_t>((sent + i) * 7);
            expected += piece[i];
        }
        reader.append(ByteSpan(piece).first(n));
        // With the trailers in the last read, the reader has to stop the payload at the announced
        // length and parse the remaining bytes as a new frame.
        if (sent + n == length) reader.append(trailers);  // the trailers in the same read
        sent += n;
        // Measured after the append and before the drain, when the buffer is at its fullest.
        // Payload left over from earlier reads would show up here as growth.
        largest = std::max(largest, reader.bufferedCount());
        while (true) {
            auto r = reader.nextEvent();
            ASSERT_TRUE(r) << r.error().what();
            if (!r->has_value()) break;
            if (const auto* chunk = std::get_if<HTTP3DataChunk>(&**r)) {
                // No chunk may follow the one with the end flag, so trailer bytes handed out as
                // payload would fail here.
                ASSERT_FALSE(ended);
                received += chunk->bytes.size();
                for (std::uint8_t b : chunk->bytes) checksum += b;
                ended = chunk->frameEnd;
            } else {
                ASSERT_TRUE(ended);
                EXPECT_EQ(std::get<HTTP3Frame>(**r), HTTP3Frame::headers(bytesFromHex("0000")));
            }
        }
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(received, length);
    EXPECT_EQ(checksum, expected);
    // The bound is 65,539 bytes plus the 4 of the trailers. It doesn't depend on the frame's
    // length, which is the point of streaming.
    EXPECT_LE(largest, piece.size() + trailers.size());
    // The empty buffer also shows that the trailers were consumed, since the loop itself checks
    // them only if they come out.
    EXPECT_EQ(reader.bufferedCount(), 0u);
    EXPECT_FALSE(reader.isInsideDataFrame());
}

TEST(HTTP3FrameReader, EventsStillRefuseOtherFramesAboveTheLimitAndMalformedFrames) {
    HTTP3FrameReader large;
    // The streaming call lifts the limit for DATA alone. A HEADERS frame must be held whole, so it
    // is refused on its length.
    large.append(bytesFromHex("01 81000001"));  // HEADERS of 16 MiB + 1
    auto r = large.nextEvent();
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().what(),
                 "HTTP/3 frame payload too large: 16777217 bytes (max: 16777216)");
    HTTP3FrameReader goaway;
    // The length says one payload byte, but 40 announces a two-byte varint. The frame is complete,
    // so more input can't repair it and the error must not ask the caller to wait.
    goaway.append(bytesFromHex("07 01 40"));
    auto g = goaway.nextEvent();
    ASSERT_FALSE(g);
    EXPECT_FALSE(g.error().isInsufficientData());
    HTTP3FrameReader empty;
    // An empty DATA frame followed by GOAWAY in the same read: the first must yield its own event
    // and not be skipped on the way to the second.
    empty.append(bytesFromHex("00 00 07 01 04"));
    auto e = empty.nextEvent();
    ASSERT_TRUE(e && e->has_value());
    const auto* chunk = std::get_if<HTTP3DataChunk>(&**e);
    ASSERT_NE(chunk, nullptr);
    EXPECT_TRUE(chunk->frameStart && chunk->frameEnd && chunk->bytes.empty());
    auto next = empty.nextEvent();
    ASSERT_TRUE(next && next->has_value());
    EXPECT_EQ(std::get<HTTP3Frame>(**next), HTTP3Frame::goaway(4));
    // takeBuffered hands over what follows, in or out of a DATA frame.
    HTTP3FrameReader handOver;
    handOver.append(bytesFromHex("01 02 0000 4041 01"));
    auto h = handOver.nextEvent();
    ASSERT_TRUE(h && h->has_value());
    // The three bytes after the HEADERS frame come back raw, not parsed as a frame, and the reader
    // keeps nothing. Whoever takes them becomes responsible for the rest of the stream.
    EXPECT_EQ(handOver.takeBuffered(), bytesFromHex("4041 01"));
    EXPECT_EQ(handOver.bufferedCount(), 0u);
}

TEST(HTTP3FrameReader, AHeadersFrameAboveTheFieldSectionLimitIsRefusedByItsFrameHeaderAlone) {
    // The constructor argument limits the payload length of HEADERS, separately from the 16 MiB
    // limit that applies to frames read whole.
    HTTP3FrameReader reader(65536);
    reader.append(bytesFromHex("01 80010001"));  // HEADERS announcing 65,537 bytes, none of them sent
    auto r = reader.nextEvent();
    ASSERT_FALSE(r);
    // The result's error can hold more than one error type, so getIf returns a pointer that is
    // null when another type is inside.
    const auto* codec = r.error().getIf<HTTP3FrameCodecError>();
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->kind(), HTTP3FrameCodecError::Kind::fieldSectionTooLarge);
    EXPECT_EQ(codec->value(), 65537u);
    EXPECT_STREQ(r.error().what(),
                 "HTTP/3 HEADERS frame of 65537 bytes exceeds the field section limit (65536 bytes)");
    // At the limit it waits for its payload; DATA of any length streams through.
    HTTP3FrameReader atLimit(65536);
    // 80010000 is exactly 65,536, so the limit itself is allowed. One payload byte is present, and
    // the reader answers with an empty result, not an error.
    atLimit.append(bytesFromHex("01 80010000 00"));
    auto waiting = atLimit.nextEvent();
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(waiting->has_value());
    HTTP3FrameReader data(16);
    // 4040 is a length of 64, four times this reader's limit of 16, yet the DATA frame gives a
    // chunk: the field section limit doesn't touch DATA.
    data.append(bytesFromHex("00 4040 00"));
    auto chunk = data.nextEvent();
    ASSERT_TRUE(chunk && chunk->has_value());
    // Above the frame limit of every frame the usual error stands.
    HTTP3FrameReader huge(65536);
    // This length breaks both limits, and the expected text is that of the general one, so that
    // check has to win over the field section check.
    huge.append(bytesFromHex("01 81000001"));
    auto h = huge.nextEvent();
    ASSERT_FALSE(h);
    EXPECT_STREQ(h.error().what(), "HTTP/3 frame payload too large: 16777217 bytes (max: 16777216)");
}

TEST(HTTP3FrameCodec, ADataFrameHeaderFollowedByItsPayloadIsTheWholeFrame) {
    // Lengths at each varint width's edges: 1, 2 and 4 bytes of length.
    for (const std::size_t length : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{16383},
                                     std::size_t{16384}, std::size_t{70000}}) {
        Bytes payload(length);
        for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
        // dataFrameHeader lets a caller send the header and the payload separately. It has 2 bytes
        // for length 63, 3 for 64 and 16383, and 5 for 16384: one type byte plus the length
        // varint.
        Bytes split = HTTP3FrameCodec::dataFrameHeader(length);
        split.insert(split.end(), payload.begin(), payload.end());
        EXPECT_EQ(split, HTTP3FrameCodec::encode(HTTP3Frame::data(payload))) << length;
        std::size_t offset = 0;
        // This overload reads from offset and moves it past the frame on success, instead of
        // returning the count.
        auto decoded = HTTP3FrameCodec::decode(split, offset);
        ASSERT_TRUE(decoded) << length;
        EXPECT_EQ(offset, split.size());
        EXPECT_EQ(*decoded, HTTP3Frame::data(payload));
    }
    EXPECT_EQ(HTTP3FrameCodec::dataFrameHeader(0), hex("0000"));
}

TEST(HTTP3FrameCodec, NonMinimalVarintsAreAccepted) {
    // 4007 is 7 and 4001 is 1, each written in two bytes where one would do. The consumed count is
    // 5, the bytes really read, not the 3 of the shortest form.
    auto r = HTTP3FrameCodec::decode(hex("4007 4001 04"));  // GOAWAY with two-byte type and length
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, HTTP3Frame::goaway(4));
    EXPECT_EQ(r->second, 5u);
}

TEST(HTTP3FrameCodec, FrameSizeLimit) {
    // One byte more than 16 MiB is refused with only the header present.
    auto tooLarge = HTTP3FrameCodec::decode(hex("00 81000001"));
    ASSERT_FALSE(tooLarge);
    ASSERT_TRUE(tooLarge.error().is<HTTP3FrameCodecError>());
    EXPECT_EQ(tooLarge.error().getIf<HTTP3FrameCodecError>()->kind(),
              HTTP3FrameCodecError::Kind::frameTooLarge);
    EXPECT_EQ(tooLarge.error().getIf<HTTP3FrameCodecError>()->value(), 16777217u);
    EXPECT_STREQ(tooLarge.error().what(),
                 "HTTP/3 frame payload too large: 16777217 bytes (max: 16777216)");
    HTTP3FrameReader reader;
    reader.append(hex("00 81000001"));
    EXPECT_FALSE(reader.next());

    // Exactly 16 MiB decodes.
    Bytes exact = hex("00 81000000");
    // The five header bytes stay in front and the resize adds the payload, so the length field and
    // the data agree at exactly the limit.
    exact.resize(exact.size() + 16777216, 0x5a);
    auto ok = HTTP3FrameCodec::decode(exact);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->first.getIf<HTTP3Frame::Data>()->payload.size(), 16777216u);
}

TEST(HTTP3FrameCodec, IncompleteFramesAreInsufficientDataAndKeepTheOffset) {
    // The cuts fall after no byte, inside the type, before the length, inside the length, in the
    // payload, inside a four-byte type, and in a SETTINGS payload.
    const char* partial[] = {"", "40", "00", "00 40", "00 05 0102", "800f07", "04 02 01"};
    for (const char* p : partial) {
        SCOPED_TRACE(p);
        const Bytes wire = hex(std::string("07 01 04") + p);
        // Starting behind a complete GOAWAY makes the offset non-zero, so a decoder that reset it
        // to 0 on failure would be caught. A caller can retry from the same place once more bytes
        // arrive.
        std::size_t offset = 3;
        auto r = HTTP3FrameCodec::decode(wire, offset);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().isInsufficientData());
        EXPECT_STREQ(r.error().what(), "Insufficient data for HTTP/3 frame decoding");
        EXPECT_EQ(offset, 3u);
    }
    // The size comes from the frame header alone: 2 header bytes plus 5 announced, although no
    // payload byte is there. Without a full type and length there is no answer.
    EXPECT_EQ(HTTP3FrameCodec::peekFrameSize(hex("00 05")), 7u);
    EXPECT_FALSE(HTTP3FrameCodec::peekFrameSize(hex("40")));
    EXPECT_FALSE(HTTP3FrameCodec::peekFrameSize(hex("00")));
    EXPECT_FALSE(HTTP3FrameCodec::peekFrameSize(hex("")));
}

TEST(HTTP3FrameCodec, DecodeAllStopsBeforeAnIncompleteFrame) {
    const Bytes wire = hex("07 01 04  00 02 6162  00 05 01");
    auto r = HTTP3FrameCodec::decodeAll(wire);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first,
              (std::vector<HTTP3Frame>{HTTP3Frame::goaway(4), HTTP3Frame::data(hex("6162"))}));
    // 3 bytes of GOAWAY and 4 of DATA, so 7 is where the incomplete frame begins. The caller keeps
    // the bytes from there on for the next read.
    EXPECT_EQ(r->second, 7u);
    // An error after good frames is reported, not the frames.
    auto bad = HTTP3FrameCodec::decodeAll(hex("07 01 04  07 00"));
    ASSERT_FALSE(bad);
    EXPECT_STREQ(bad.error().what(),
                 "Invalid HTTP/3 frame payload: Empty payload for GOAWAY stream ID");
}

// text is the whole message and is compared for equality, for the one-shot decode as well as for
// the reader.
struct BadFrame {
    const char* name;
    const char* wire;
    const char* text;
};

// Complete frames with a malformed payload: all final errors, none of
// them insufficientData, so a reader never waits on them.
TEST(HTTP3FrameCodec, RefusesTheTableOfMalformedPayloads) {
    const BadFrame cases[] = {
        {"GOAWAY empty", "07 00",
         "Invalid HTTP/3 frame payload: Empty payload for GOAWAY stream ID"},
        {"CANCEL_PUSH empty", "03 00",
         "Invalid HTTP/3 frame payload: Empty payload for CANCEL_PUSH push ID"},
        {"MAX_PUSH_ID empty", "0d 00",
         "Invalid HTTP/3 frame payload: Empty payload for MAX_PUSH_ID push ID"},
        {"GOAWAY trailing byte", "07 02 04 00",
         "Invalid HTTP/3 frame payload: Unexpected trailing data in GOAWAY stream ID frame: 1 "
         "extra bytes"},
        {"MAX_PUSH_ID trailing bytes", "0d 03 10 0000",
         "Invalid HTTP/3 frame payload: Unexpected trailing data in MAX_PUSH_ID push ID frame: 2 "
         "extra bytes"},
        {"GOAWAY varint cut short", "07 01 40",
         "Invalid HTTP/3 frame payload: Truncated varint in GOAWAY stream ID"},
        {"CANCEL_PUSH varint cut short", "03 03 800000",
         "Invalid HTTP/3 frame payload: Truncated varint in CANCEL_PUSH push ID"},
        {"MAX_PUSH_ID varint cut short", "0d 01 c0",
         "Invalid HTTP/3 frame payload: Truncated varint in MAX_PUSH_ID push ID"},
        {"PUSH_PROMISE empty", "05 00",
         "Invalid HTTP/3 frame payload: Empty payload for PUSH_PROMISE push ID"},
        {"PUSH_PROMISE push ID cut short", "05 01 40",
         "Invalid HTTP/3 frame payload: Truncated varint in PUSH_PROMISE push ID"},
        {"SETTINGS identifier without value", "04 01 06",
         "Invalid HTTP/3 frame payload: Truncated varint in SETTINGS value"},
        {"SETTINGS identifier cut short", "04 01 40",
         "Invalid HTTP/3 frame payload: Truncated varint in SETTINGS identifier"},
        {"SETTINGS value cut short", "04 02 06 80",
         "Invalid HTTP/3 frame payload: Truncated varint in SETTINGS value"},
        {"SETTINGS duplicate identifier", "04 04 0100 0100",
         "Duplicate HTTP/3 setting identifier: 0x1"},
        {"SETTINGS duplicate unknown identifier", "04 04 2101 2102",
         "Duplicate HTTP/3 setting identifier: 0x21"},
        {"SETTINGS HTTP/2 identifier 0x04", "04 02 0400",
         "HTTP/2-only setting 0x4 received in HTTP/3 SETTINGS"},
        {"SETTINGS HTTP/2 identifier 0x02", "04 02 0201",
         "HTTP/2-only setting 0x2 received in HTTP/3 SETTINGS"},
        {"SETTINGS HTTP/2 identifier 0x05", "04 02 0500",
         "HTTP/2-only setting 0x5 received in HTTP/3 SETTINGS"},
        {"PRIORITY_UPDATE empty", "800f0700 00", "PRIORITY_UPDATE payload is empty"},
        {"PRIORITY_UPDATE ID cut short", "800f0701 01 40",
         "Insufficient data for PRIORITY_UPDATE varint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes wire = hex(c.wire);
        auto r = HTTP3FrameCodec::decode(wire);
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().isInsufficientData());
        EXPECT_STREQ(r.error().what(), c.text);
        // The incremental reader reports the same error once the frame is
        // complete, and waits before that.
        HTTP3FrameReader reader;
        for (std::size_t i = 0; i < wire.size(); ++i) {
            reader.append(ByteSpan(wire).subspan(i, 1));
            auto step = reader.next();
            // Before the last byte the reader can't tell a bad payload from an unfinished one, so
            // it must wait. The malformed payload is reported with the byte that completes the
            // frame.
            if (i + 1 < wire.size()) {
                ASSERT_TRUE(step) << "byte " << i << ": " << step.error().what();
                EXPECT_FALSE(step->has_value());
            } else {
                ASSERT_FALSE(step);
                EXPECT_STREQ(step.error().what(), c.text);
            }
        }
    }
    auto r = HTTP3FrameCodec::decode(hex("04 04 0100 0100"));
    ASSERT_TRUE(r.error().is<HTTP3FrameCodecError>());
    EXPECT_EQ(r.error().getIf<HTTP3FrameCodecError>()->kind(),
              HTTP3FrameCodecError::Kind::duplicateSettingIdentifier);
    EXPECT_EQ(r.error().getIf<HTTP3FrameCodecError>()->value(), 1u);
    auto p = HTTP3FrameCodec::decode(hex("800f0700 00"));
    // PRIORITY_UPDATE failures keep their own error type inside the shared error, and raise throws
    // that held type. Code that catches only the codec's exception would miss them.
    ASSERT_TRUE(p.error().is<quic::PriorityUpdateError>());
    EXPECT_THROW(p.error().raise(), quic::PriorityUpdateError);
    EXPECT_THROW(r.error().raise(), HTTP3FrameCodecError);
    EXPECT_STREQ(HTTP3FrameCodecError::invalidVarint().what(),
                 "Invalid varint encoding in HTTP/3 frame");
}

struct SettingsVector {
    const char* name;
    const char* payload;
    HTTP3Settings expected;
};

// Passing nullopt gives the same settings as the default, which is what the row with 0x2b603742=0
// expects.
HTTP3Settings sessions(std::optional<std::uint64_t> n) {
    HTTP3Settings s;
    s.webtransportMaxSessions = n;
    return s;
}

HTTP3Settings datagrams(bool on) {
    HTTP3Settings s;
    s.enableH3Datagram = on;
    return s;
}

TEST(HTTP3FrameCodec, DecodesTheTableOfSettingsPayloads) {
    HTTP3Settings unlimited;
    unlimited.maxFieldSectionSize = 0x3fffffffffffffffull;
    HTTP3Settings connectOff;
    // Order matters in these rows. 0x33 sets datagrams on or off, while 0xffd277 can turn them on
    // but not off. For sessions, 0xc671706a replaces an earlier count, 3 becoming 5. 0x2b603743
    // replaces a count of 1 with 8 but leaves a 4 from 0xc671706a alone. Any non-zero value of
    // 0x08 turns CONNECT on.
    const SettingsVector cases[] = {
        {"empty", "", HTTP3Settings()},
        {"0xffd277=1 then 0x33=0: off", "80ffd277 01 33 00", datagrams(false)},
        {"0x33=0 then 0xffd277=1: on", "33 00 80ffd277 01", datagrams(true)},
        {"0x33=1 then 0xffd277=0: stays on", "33 01 80ffd277 00", datagrams(true)},
        {"0x2b603742=1 alone: 1 session", "ab603742 01", sessions(1)},
        {"0x2b603742=0 alone: nothing", "ab603742 00", sessions(std::nullopt)},
        {"0x2b603742=1 then 0x2b603743=8: 8", "ab603742 01 ab603743 08", sessions(8)},
        {"0xc671706a=4 then 0x2b603743=8: 4", "c0000000c671706a 04 ab603743 08", sessions(4)},
        {"0xc671706a=1 then 0x2b603743=8: 8", "c0000000c671706a 01 ab603743 08", sessions(8)},
        {"0x2b603743=0 alone: 0", "ab603743 00", sessions(0)},
        {"0x2b603743=3 then 0xc671706a=5: 5", "ab603743 03 c0000000c671706a 05", sessions(5)},
        {"0x08=0: off", "08 00", connectOff},
        {"0x08=2: on", "08 02",
         HTTP3Settings(0, HTTP3Settings::noFieldSectionLimit, 0, true, false, std::nullopt)},
        {"the largest field section size", "06 ffffffffffffffff", unlimited},
        {"unknown identifiers in arrival order", "2105 0000 40fe 07",
         withAdditional({{0x21, 5}, {0x00, 0}, {0xfe, 7}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes payload = hex(c.payload);
        auto r = HTTP3FrameCodec::decodeSettings(payload);
        ASSERT_TRUE(r) << r.error().what();
        EXPECT_EQ(*r, c.expected);
        // The same payload framed, read whole and one byte at a time.
        Bytes frame = {0x04};
        // The length is written as a varint from the payload's real size; the empty row becomes 04
        // 00.
        Varint(payload.size()).encode(frame);
        frame.insert(frame.end(), payload.begin(), payload.end());
        auto whole = HTTP3FrameCodec::decode(frame);
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->first, HTTP3Frame::settings(c.expected));
        EXPECT_EQ(decodeByteAtATime(frame), HTTP3Frame::settings(c.expected));
    }
}

TEST(HTTP3FrameCodec, UnknownSettingsAreWrittenAgainAfterTheKnownOnes) {
    auto decoded = HTTP3FrameCodec::decodeSettings(hex("2105 0801 0000"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->additionalSettings,
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0x21, 5}, {0, 0}}));
    // The output isn't byte for byte the input: 0801 moves to the front, and the two unknown pairs
    // keep their order behind it.
    EXPECT_EQ(HTTP3FrameCodec::encodeSettings(*decoded), hex("0801 2105 0000"));
}

TEST(HTTP3FrameCodec, ARepeatedSettingIsRefusedWhereverItComesInALongList) {
    // Forty unknown identifiers (0x40..0x67), then each case's repeat.
    Bytes distinct;
    // Identifiers from 0x40 up need two-byte varints, and the values 0 to 39 need one. Being
    // unknown and in shortest form, the pairs encode back to the very same bytes.
    for (std::uint64_t id = 0x40; id < 0x68; ++id) {
        Varint(id).encode(distinct);
        Varint(id - 0x40).encode(distinct);
    }
    auto all = HTTP3FrameCodec::decodeSettings(distinct);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->additionalSettings.size(), 40u);
    EXPECT_EQ(HTTP3FrameCodec::encodeSettings(*all), distinct);
    // The repeats are the 1st, 16th, 17th and 40th identifiers of the list, so the duplicate check
    // has to reach back over its whole length.
    for (const std::uint64_t repeated : {0x40u, 0x4Fu, 0x50u, 0x67u}) {
        SCOPED_TRACE(repeated);
        Bytes payload = distinct;
        Varint(repeated).encode(payload);
        Varint(1).encode(payload);
        auto r = HTTP3FrameCodec::decodeSettings(payload);
        ASSERT_FALSE(r);
        // decodeSettings returns the codec's own error type, so kind and value are read directly,
        // without the getIf that a frame decode needs.
        EXPECT_EQ(r.error().kind(), HTTP3FrameCodecError::Kind::duplicateSettingIdentifier);
        EXPECT_EQ(r.error().value(), repeated);
    }
}

// hasPayload doesn't describe the wire length. SETTINGS with defaults counts as having a payload
// though it encodes to 04 00, and PUSH_PROMISE without a header block doesn't, though its push ID
// takes a byte.
TEST(HTTP3FrameCodec, FramePredicates) {
    const struct {
        HTTP3Frame frame;
        std::uint64_t type;
        bool control;
        bool request;
        bool payload;
    } cases[] = {
        {HTTP3Frame::data({}), 0x00, false, true, false},
        {HTTP3Frame::data(hex("00")), 0x00, false, true, true},
        {HTTP3Frame::headers({}), 0x01, false, true, false},
        {HTTP3Frame::cancelPush(0), 0x03, true, false, true},
        {HTTP3Frame::settings({}), 0x04, true, false, true},
        {HTTP3Frame::pushPromise(0, {}), 0x05, false, true, false},
        {HTTP3Frame::goaway(0), 0x07, true, false, true},
        {HTTP3Frame::maxPushID(0), 0x0d, true, false, true},
        {HTTP3Frame::priorityUpdateRequest(0, {}), 0xF0700, true, false, true},
        {HTTP3Frame::priorityUpdatePush(0, {}), 0xF0701, true, false, true},
        {HTTP3Frame::unknown(0x21, {}), 0x21, true, true, false},
        {HTTP3Frame::unknown(0x21, hex("00")), 0x21, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame.description());
        EXPECT_EQ(c.frame.frameType(), c.type);
        // Unknown frames are allowed on both kinds of stream, since HTTP/3 endpoints must ignore
        // types they don't know. Among the known types in this table each belongs to just one of
        // the two.
        EXPECT_EQ(c.frame.isAllowedOnControlStream(), c.control);
        EXPECT_EQ(c.frame.isAllowedOnRequestStream(), c.request);
        EXPECT_EQ(c.frame.hasPayload(), c.payload);
    }
}

TEST(HTTP3FrameTypes, TypesReservedAndGreaseValues) {
    EXPECT_EQ(HTTP3FrameTypes::fromWireValue(0x0d), HTTP3FrameType::maxPushID);
    EXPECT_EQ(HTTP3FrameTypes::description(HTTP3FrameType::pushPromise), "PUSH_PROMISE");
    for (std::uint64_t v :
         {0x02ull, 0x06ull, 0x08ull, 0x09ull, 0x0aull, 0x0cull, 0x0eull, 0x21ull}) {
        // Reserved, unassigned and GREASE values all give no known type here, so telling them
        // apart takes the separate checks below.
        EXPECT_FALSE(HTTP3FrameTypes::fromWireValue(v)) << v;
    }
    EXPECT_EQ(HTTP3ReservedFrameType::reservedTypes(),
              (std::set<std::uint64_t>{0x02, 0x06, 0x08, 0x09}));
    EXPECT_TRUE(HTTP3ReservedFrameType::isReserved(0x09));
    EXPECT_FALSE(HTTP3ReservedFrameType::isReserved(0x07));
    // GREASE values are 0x21 plus a multiple of 0x1f: 0x21 is the first and 0x40 the second. 0x20
    // lies just below the first and 0x41 just past the second.
    EXPECT_TRUE(HTTP3GreaseFrameType::isGrease(0x21));
    EXPECT_TRUE(HTTP3GreaseFrameType::isGrease(0x40));
    EXPECT_FALSE(HTTP3GreaseFrameType::isGrease(0x20));
    EXPECT_FALSE(HTTP3GreaseFrameType::isGrease(0x41));
    EXPECT_EQ(HTTP3SettingsIdentifiers::fromWireValue(0x2b603743),
              HTTP3SettingsIdentifier::webtransportMaxSessionsDeprecated);
    // The lookup treats the HTTP/2-only identifier 0x02 like an unknown one. Decoding SETTINGS
    // must still refuse it, so an empty lookup result isn't enough to accept an identifier.
    EXPECT_FALSE(HTTP3SettingsIdentifiers::fromWireValue(0x02));
}

}  // namespace
}  // namespace corvalis::http3
