/*
 * Converts Frame values to wire bytes and back. On the way out, the public encoders send each
 * frame through writeFrame, where a FrameWriter records an out-of-range field in a flag; the
 * encoder then reads the flag and truncates the output to where it began. On the way in,
 * decodeFrame reads the type and dispatches to a reader for that kind, which stops at the first
 * error. decodeFramesInto repeats this until the payload is used up, with a separate path for ACK
 * frames.
 */
#include "corvalis/quic/core/frame_codec.h"

#include <cstdio>

#include "corvalis/common/corvalis_logging.h"
#include "corvalis/quic/core/protocol_limits.h"

namespace corvalis::quic {

namespace {

// Lives in the unnamed namespace, so it does not clash with the same helper in frame.cpp. A
// payload alternative without a lambda in writeFrame is a compile error.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The logger is looked up by name once, on the first call; later calls reuse that object.
const Logger& codecLogger() {
    // Never destroyed: an event loop may still log while the program ends.
    static const Logger& logger = *new Logger(CorvalisLogging::logger("quic.core.frame-codec"));
    return logger;
}

constexpr std::uint64_t kMaxOffset = Varint::maxValue;  // largest stream or CRYPTO offset + length

// Writes one frame; sets `valid` false when a field is outside the
// variable-length integer range (the caller then rolls the writer back).
class FrameWriter {
public:
    explicit FrameWriter(DataWriter& w) : w_(w) {}
    bool valid = true;

    // Every type code written here is below 0x40, so this single byte is also its variable-length
    // integer form.
    void type(std::uint8_t t) { w_.writeByte(t); }
    // The flag stays false once set, and later fields are still written. The lambdas in writeFrame
    // therefore need no test after each field, but whoever calls writeFrame must check the flag
    // and discard the bytes.
    void varint(std::uint64_t v) {
        if (v > Varint::maxValue) {
            valid = false;
            return;
        }
        w_.writeVarint(Varint(v));
    }
    void bytes(ByteSpan b) { w_.writeBytes(b); }
    std::size_t count() const { return w_.count(); }

private:
    DataWriter& w_;
};

// Unlike the other kinds, a STREAM frame has its fields range-checked before anything is written,
// because the head is assembled in a local buffer and not through fw.varint.
void writeStream(FrameWriter& fw, const StreamFrame& s) {
    const Logger& logger = codecLogger();
    constexpr std::string_view file = "QUICCore/FrameCodec";
    constexpr std::string_view function = "encodeStreamFrame(_:to:)";
    const std::size_t start = fw.count();
    const std::uint8_t typeByte = s.frameTypeByte();
    // The messages are built only when trace is enabled, which spares the string work for each
    // frame otherwise.
    if (logger.isEnabled(LogLevel::trace)) {
        logger.log(LogLevel::trace,
                   "Encoding STREAM frame: streamID=" + std::to_string(s.streamID) + ", offset=" +
                       std::to_string(s.offset) + ", dataLen=" + std::to_string(s.data.size()) +
                       ", fin=" + (s.fin ? "true" : "false") + ", hasLength=" + (s.hasLength ? "true" : "false"),
                   file, function, __LINE__);
        // Two hex digits and the terminating zero.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", typeByte);
        logger.log(LogLevel::trace,
                   std::string("Type byte: 0x") + hex + " (OFF=" + (s.offset != 0 ? "true" : "false") +
                       ", LEN=" + (s.hasLength ? "true" : "false") + ", FIN=" + (s.fin ? "true" : "false") + ")",
                   file, function, __LINE__);
    }
    // Type, stream ID, offset and length (at most 1 + 3 * 8 bytes) go in one write.
    if (s.streamID > Varint::maxValue || s.offset > Varint::maxValue || s.data.size() > Varint::maxValue) {
        // This frame has written nothing yet, but the caller still has to truncate: in
        // encodeFramesInto, earlier frames of the batch may already be in the writer.
        fw.valid = false;
        return;
    }
    std::uint8_t head[25];
    MutableByteSpan room(head);
    head[0] = typeByte;
    std::size_t n = 1;
    n += Varint(s.streamID).encodeInto(room.subspan(n));
    // Offset and length are written under the same conditions that set the OFF and LEN bits in
    // frameTypeByte; the two must change together. Stream 4, offset 0, five data bytes with a
    // length and no FIN give type 0x08 | 0x02 = 0x0a, so the head is 0a 04 05 with integers in
    // their shortest form.
    if (s.offset != 0) n += Varint(s.offset).encodeInto(room.subspan(n));
    // Without a length the receiver takes everything up to the end of the packet as data, so such
    // a frame has to be the last one in its packet.
    if (s.hasLength) n += Varint(s.data.size()).encodeInto(room.subspan(n));
    fw.bytes(room.first(n));
    fw.bytes(s.data);
    if (logger.isEnabled(LogLevel::trace)) {
        logger.log(LogLevel::trace, "STREAM frame encoded: " + std::to_string(fw.count() - start) + " bytes total",
                   file, function, __LINE__);
    }
}

// fw wraps the same writer as w, so their output interleaves in call order. w is used directly for
// output that needs no range check.
void writeFrame(FrameWriter& fw, DataWriter& w, const Frame& frame) {
    frame.visit(Overloaded{
        [&](const PaddingFrame& p) { w.writeZeroBytes(p.count); },
        [&](const PingFrame&) { fw.type(0x01); },
        [&](const AckFrame& a) {
            // The type has to match the optional counts written at the end of this lambda, since
            // the decoder reads them only for 0x03.
            fw.type(a.ecnCounts ? 0x03 : 0x02);
            fw.varint(a.largestAcknowledged);
            fw.varint(a.ackDelay);
            // Range count and first range are mandatory on the wire, so an empty list is written
            // as two zeros, which acknowledges largestAcknowledged alone. Decoding that yields a
            // list with one range, not an empty one.
            if (a.ackRanges.empty()) {
                fw.varint(0);
                fw.varint(0);
            } else {
                // The count covers only the ranges after the first, which has its own field. The
                // gap of element 0 is not written, so a nonzero value there is lost.
                fw.varint(a.ackRanges.size() - 1);
                fw.varint(a.ackRanges[0].rangeLength);
                for (std::size_t i = 1; i < a.ackRanges.size(); ++i) {
                    fw.varint(a.ackRanges[i].gap);
                    fw.varint(a.ackRanges[i].rangeLength);
                }
            }
            if (a.ecnCounts) {
                fw.varint(a.ecnCounts->ect0Count);
                fw.varint(a.ecnCounts->ect1Count);
                fw.varint(a.ecnCounts->ecnCECount);
            }
        },
        [&](const ResetStreamFrame& r) {
            fw.type(0x04);
            fw.varint(r.streamID);
            fw.varint(r.applicationErrorCode);
            fw.varint(r.finalSize);
        },
        [&](const StopSendingFrame& s) {
            fw.type(0x05);
            fw.varint(s.streamID);
            fw.varint(s.applicationErrorCode);
        },
        [&](const CryptoFrame& c) {
            fw.type(0x06);
            fw.varint(c.offset);
            fw.varint(c.data.size());
            fw.bytes(c.data);
        },
        [&](const NewTokenFrame& t) {
            fw.type(0x07);
            fw.varint(t.token.size());
            fw.bytes(t.token);
        },
        [&](const StreamFrame& s) { writeStream(fw, s); },
        [&](const MaxDataFrame& m) {
            fw.type(0x10);
            fw.varint(m.maxData);
        },
        [&](const MaxStreamDataFrame& m) {
            fw.type(0x11);
            fw.varint(m.streamID);
            fw.varint(m.maxStreamData);
        },
        [&](const MaxStreamsFrame& m) {
            fw.type(m.isBidirectional ? 0x12 : 0x13);
            fw.varint(m.maxStreams);
        },
        [&](const DataBlockedFrame& d) {
            fw.type(0x14);
            fw.varint(d.dataLimit);
        },
        [&](const StreamDataBlockedFrame& s) {
            fw.type(0x15);
            fw.varint(s.streamID);
            fw.varint(s.streamDataLimit);
        },
        [&](const StreamsBlockedFrame& s) {
            fw.type(s.isBidirectional ? 0x16 : 0x17);
            fw.varint(s.streamLimit);
        },
        [&](const NewConnectionIDFrame& n) {
            fw.type(0x18);
            fw.varint(n.sequenceNumber);
            fw.varint(n.retirePriorTo);
            // The ID length is a plain byte on the wire, not a variable-length integer;
            // ConnectionID keeps it at 20 or less.
            w.writeByte(static_cast<std::uint8_t>(n.connectionID.length()));
            fw.bytes(n.connectionID.bytes());
            fw.bytes(n.statelessResetToken);
        },
        [&](const RetireConnectionIDFrame& r) {
            fw.type(0x19);
            fw.varint(r.sequenceNumber);
        },
        [&](const PathChallengeFrame& p) {
            fw.type(0x1a);
            fw.bytes(p.data);
        },
        [&](const PathResponseFrame& p) {
            fw.type(0x1b);
            fw.bytes(p.data);
        },
        [&](const ConnectionCloseFrame& c) {
            fw.type(c.isApplicationError ? 0x1d : 0x1c);
            fw.varint(c.errorCode);
            // Only the transport form carries a frame type. A missing one is sent as 0 and comes
            // back from the decoder as 0, not as an empty optional.
            if (!c.isApplicationError) fw.varint(c.frameType.value_or(0));
            fw.varint(c.reasonPhrase.size());
            fw.bytes(asBytes(c.reasonPhrase));
        },
        [&](const HandshakeDoneFrame&) { fw.type(0x1e); },
        [&](const DatagramFrame& d) {
            fw.type(d.hasLength ? 0x31 : 0x30);
            // As with STREAM, leaving out the length makes the data run to the end of the packet,
            // so nothing may follow this frame.
            if (d.hasLength) fw.varint(d.data.size());
            fw.bytes(d.data);
        },
    });
}

FrameCodecError outOfRange() {
    return FrameCodecError::invalidFrameFormat("Frame field exceeds the variable-length integer range");
}

// ---- decoding ----

#define TRY_VARINT(name)                                      \
    auto name##Result = reader.readVarintValue();             \
    if (!name##Result) return fail(name##Result.error());    \
    const std::uint64_t name = *name##Result

// The length is compared in 64 bits before it is narrowed to std::size_t, so a huge value cannot
// be cut down to a small one. The same test is what permits dereferencing the read result
// unchecked. The returned view points into the reader's buffer.
Result<ByteView, WireError> readData(DataReader& reader, std::uint64_t length) {
    if (length > reader.remainingCount()) return fail(FrameCodecError::insufficientData());
    return ByteView(*reader.readBytes(static_cast<std::size_t>(length)));
}

/// Reads an ACK frame's fields into `ack`, a default-constructed frame (in place in a packet's
/// frame list on the receive path: an ACK with its inline ranges is the largest frame to move).
Result<void, WireError> decodeAckInto(DataReader& reader, bool withECN, AckFrame& ack) {
    // TRY_VARINT declares a constant of the given name and returns the reader's error from the
    // enclosing function on failure. It expands to several statements, so it needs a braced block,
    // and a name can be used once per scope.
    TRY_VARINT(largest);
    TRY_VARINT(delay);
    TRY_VARINT(rangeCount);
    TRY_VARINT(firstRange);
    // Each further range takes at least two bytes, one for its gap and one for its length, so with
    // 10 bytes left no more than 5 can follow. Bounding the count here keeps the reserve below in
    // proportion to the input instead of to a number the peer announced.
    const std::uint64_t bound = std::min<std::uint64_t>(ProtocolLimits::maxAckRanges, reader.remainingCount() / 2);
    if (rangeCount > bound) {
        return fail(FrameCodecError::invalidFrameFormat("ACK range count " + std::to_string(rangeCount) +
                                                        " exceeds maximum allowed value " + std::to_string(bound)));
    }
    // Every acknowledged packet number must be at least 0 (RFC 9000 section 19.3.1).
    if (firstRange > largest) return fail(FrameCodecError::invalidFrameFormat("ACK range extends below packet number 0"));
    // Lowest packet number acknowledged so far. The test above keeps this unsigned subtraction
    // from wrapping.
    std::uint64_t smallest = largest - firstRange;
    ack.largestAcknowledged = largest;
    ack.ackDelay = delay;
    ack.ackRanges.reserve(static_cast<std::size_t>(rangeCount) + 1);
    ack.ackRanges.push_back(AckRange{0, firstRange});
    // The wire gap is one less than the number of missing packets. With largest 10 and first range
    // 2, packets 8 to 10 are acknowledged and smallest is 8; gap 1 and length 3 then end the next
    // range at 8 - 1 - 2 = 5 and start it at 2, leaving 6 and 7 missing.
    for (std::uint64_t i = 0; i < rangeCount; ++i) {
        TRY_VARINT(gap);
        TRY_VARINT(length);
        // The next range ends at smallest - gap - 2 and starts length below that.
        if (smallest < 2 || gap > smallest - 2 || length > smallest - 2 - gap)
            return fail(FrameCodecError::invalidFrameFormat("ACK range extends below packet number 0"));
        // Cannot wrap, because each comparison above is made only after the previous one has shown
        // its own subtraction to be in range.
        smallest = smallest - 2 - gap - length;
        ack.ackRanges.push_back(AckRange{gap, length});
    }
    // The counts are stored only once all three have been read; their presence is what makes
    // Frame::frameType report ackECN.
    if (withECN) {
        TRY_VARINT(ect0);
        TRY_VARINT(ect1);
        TRY_VARINT(ce);
        ack.ecnCounts = ECNCounts{ect0, ect1, ce};
    }
    return {};
}

// Used by decodeFrame, which returns a Frame by value; decodeFramesInto calls decodeAckInto itself
// to fill the frame in place.
Result<Frame, WireError> decodeAck(DataReader& reader, bool withECN) {
    AckFrame ack;
    CORVALIS_CHECK(decodeAckInto(reader, withECN, ack));
    return Frame(std::move(ack));
}

// The low bits of the type say which fields are present: 0x04 offset, 0x02 length, 0x01 FIN. Type
// 0x0b, for example, has no offset field, has a length, and ends the stream.
Result<Frame, WireError> decodeStream(DataReader& reader, std::uint64_t type) {
    TRY_VARINT(streamID);
    std::uint64_t offset = 0;
    if (type & 0x04) {
        TRY_VARINT(off);
        offset = off;
    }
    ByteView data;
    if (type & 0x02) {
        TRY_VARINT(length);
        // The protocol limit is tested before the bytes at hand, so an oversized length is
        // reported as such even when the packet is also too short.
        CORVALIS_CHECK(ProtocolLimits::validateLength(length, ProtocolLimits::maxStreamDataLength, "STREAM frame data length"));
        CORVALIS_TRY(data, readData(reader, length));
    } else {
        // This uses up the reader, so no frame can follow. Empty data is accepted.
        data = reader.readRemainingBytes();
    }
    // Written as a subtraction so that the sum is never formed. The offset came from a
    // variable-length integer and is at most kMaxOffset, so the difference cannot wrap.
    if (data.size() > kMaxOffset - offset)
        return fail(FrameCodecError::invalidFrameFormat("STREAM frame offset plus length exceeds 2^62 - 1"));
    // hasLength is kept so that encoding picks the same LEN bit again. An explicit offset of 0 is
    // not remembered: it encodes back without the OFF bit.
    return Frame(StreamFrame{streamID, offset, data, (type & 0x01) != 0, (type & 0x02) != 0});
}

Result<Frame, WireError> decodeNewConnectionID(DataReader& reader) {
    TRY_VARINT(sequence);
    TRY_VARINT(retirePriorTo);
    // Retire Prior To may equal the sequence number but not exceed it; a larger value would retire
    // the very ID this frame issues.
    if (retirePriorTo > sequence) {
        return fail(FrameCodecError::invalidFrameFormat("Retire Prior To " + std::to_string(retirePriorTo) +
                                                        " exceeds sequence number " + std::to_string(sequence)));
    }
    auto length = reader.readByte();
    if (!length) return fail(FrameCodecError::insufficientData());
    // This test must come before the ConnectionID is built below, because that constructor throws
    // for more than 20 bytes, while the decoder reports failures through its Result.
    if (*length > ConnectionID::maxLength)
        return fail(FrameCodecError::invalidFrameFormat("Connection ID too long: " + std::to_string(*length)));
    if (*length == 0) return fail(FrameCodecError::invalidFrameFormat("Connection ID of length 0 in NEW_CONNECTION_ID"));
    auto idBytes = reader.readBytes(*length);
    if (!idBytes) return fail(FrameCodecError::insufficientData());
    // Exactly 16 bytes or a failure, so the copy below fills the token array without the length
    // test in NewConnectionIDFrame::make.
    auto token = reader.readBytes(16);
    if (!token) return fail(FrameCodecError::insufficientData());
    NewConnectionIDFrame f;
    f.sequenceNumber = sequence;
    f.retirePriorTo = retirePriorTo;
    f.connectionID = ConnectionID(*idBytes);
    std::copy(token->begin(), token->end(), f.statelessResetToken.begin());
    return Frame(f);
}

Result<Frame, WireError> decodeConnectionClose(DataReader& reader, bool application) {
    TRY_VARINT(errorCode);
    std::optional<std::uint64_t> frameType;
    // An application close has no frame type field on the wire; reading one would swallow the
    // reason length instead.
    if (!application) {
        TRY_VARINT(ft);
        frameType = ft;
    }
    TRY_VARINT(reasonLength);
    // The limit and the bytes at hand are both checked before the reason is copied into a string.
    // Unlike the data of STREAM or CRYPTO frames, the reason does not depend on the packet buffer
    // afterwards.
    CORVALIS_CHECK(ProtocolLimits::validateLength(reasonLength, ProtocolLimits::maxReasonPhraseLength,
                                                  "CONNECTION_CLOSE reason phrase length"));
    CORVALIS_TRY(ByteView reason, readData(reader, reasonLength));
    // The peer's bytes as they came (not necessarily UTF-8): the frame encodes back to itself, and
    // whoever shows the reason escapes it (escapeControlCharacters).
    return Frame(ConnectionCloseFrame(errorCode, frameType, std::string(reason.begin(), reason.end()), application));
}

// Serves four types, 0x12, 0x13, 0x16 and 0x17, which share one field and one limit and differ
// only in the frame they produce.
Result<Frame, WireError> decodeStreamCount(DataReader& reader, bool maxStreams, bool bidirectional) {
    TRY_VARINT(count);
    // A stream ID spends its two low bits on the stream's type, so more than 2^60 streams of one
    // type would need IDs beyond the variable-length integer range.
    if (count > ProtocolLimits::maxStreamCount) {
        return fail(FrameCodecError::invalidFrameFormat(std::string(maxStreams ? "MAX_STREAMS" : "STREAMS_BLOCKED") +
                                                        " stream count " + std::to_string(count) + " exceeds 2^60"));
    }
    if (maxStreams) return Frame(MaxStreamsFrame{count, bidirectional});
    return Frame(StreamsBlockedFrame{count, bidirectional});
}

}  // namespace

Result<void, WireError> StandardFrameCodec::encodeFrame(const Frame& frame, DataWriter& writer) {
    // Remembering the starting count lets a failure remove only this frame and keep what the
    // writer already held.
    const std::size_t start = writer.count();
    FrameWriter fw(writer);
    writeFrame(fw, writer, frame);
    if (!fw.valid) {
        writer.truncate(start);
        return fail(outOfRange());
    }
    return {};
}

// All or nothing: if the third frame has a field out of range, the first two are removed as well.
// An empty span writes nothing and succeeds.
Result<void, WireError> StandardFrameCodec::encodeFramesInto(std::span<const Frame> frames, DataWriter& writer) {
    const std::size_t start = writer.count();
    FrameWriter fw(writer);
    for (const Frame& frame : frames) {
        writeFrame(fw, writer, frame);
        if (!fw.valid) {
            writer.truncate(start);
            return fail(outOfRange());
        }
    }
    return {};
}

Result<Bytes, WireError> StandardFrameCodec::encode(const Frame& frame) const {
    DataWriter writer(FrameSize::frame(frame));
    CORVALIS_CHECK(encodeFrame(frame, writer));
    return writer.take();
}

Result<Bytes, WireError> StandardFrameCodec::encodeFrames(std::span<const Frame> frames) const {
    // Sizes are added up first so that one writer, created with the total, takes all the frames.
    std::size_t total = 0;
    for (const Frame& f : frames) total += FrameSize::frame(f);
    DataWriter writer(total);
    CORVALIS_CHECK(encodeFramesInto(frames, writer));
    return writer.take();
}

Result<Frame, WireError> StandardFrameCodec::decode(DataReader& reader) const { return decodeFrame(reader); }

Result<std::vector<Frame>, WireError> StandardFrameCodec::decodeFrames(ByteSpan payload) const {
    std::vector<Frame> frames;
    CORVALIS_CHECK(decodeFramesInto(payload, frames));
    return frames;
}

Result<void, WireError> StandardFrameCodec::decodeFramesInto(ByteSpan payload, std::vector<Frame>& out) {
    // Cleared here and again on each failure, so the caller gets either all the frames of this
    // payload or none, never leftovers from an earlier call. Clearing a vector keeps its capacity,
    // which makes it worthwhile to pass the same one for each packet. An empty payload gives an
    // empty list and succeeds.
    out.clear();
    DataReader reader(payload);
    while (reader.hasRemaining()) {
        // The loop condition guarantees a byte, so the peeked value is dereferenced untested. An
        // ACK type spelled as a longer integer misses this branch and is handled by decodeFrame.
        if (const auto first = reader.peekByte(); *first == 0x02 || *first == 0x03) {
            reader.advance(1);
            // The reference points into the vector's storage; it stays valid because nothing is
            // appended until decodeAckInto has returned.
            AckFrame& ack = out.emplace_back().payload.emplace<AckFrame>();
            if (auto r = decodeAckInto(reader, *first == 0x03, ack); !r) {
                out.clear();
                return fail(std::move(r).error());
            }
            continue;
        }
        auto frame = decodeFrame(reader);
        if (!frame) {
            out.clear();
            return fail(std::move(frame).error());
        }
        out.push_back(std::move(*frame));
    }
    return {};
}

// On failure the reader is left wherever reading stopped, not put back to the start of the frame.
Result<Frame, WireError> StandardFrameCodec::decodeFrame(DataReader& reader) {
    auto first = reader.peekByte();
    if (!first) return fail(FrameCodecError::insufficientData());
    std::uint64_t type = *first;
    // The top two bits of the first byte give the integer's length. Up to 0x3f they are zero and
    // the byte is the type itself; otherwise the whole integer is read, so 40 06 also means type
    // 0x06.
    if (*first > 0x3f) {
        auto t = reader.readVarintValue();
        if (!t) return fail(t.error());
        type = *t;
    } else {
        reader.advance(1);
    }

    switch (type) {
        case 0x00: {
            // Starts at 1 because the type byte is already consumed and is itself padding. The
            // bytes 00 00 00 01 become one PaddingFrame of 3 and leave the PING for the next call.
            std::size_t count = 1;
            while (auto b = reader.peekByte()) {
                if (*b != 0) break;
                reader.advance(1);
                ++count;
            }
            return Frame(PaddingFrame{count});
        }
        case 0x01: return Frame(PingFrame{});
        case 0x02:
        case 0x03: return decodeAck(reader, type == 0x03);
        case 0x04: {
            TRY_VARINT(streamID);
            TRY_VARINT(code);
            TRY_VARINT(finalSize);
            return Frame(ResetStreamFrame{streamID, code, finalSize});
        }
        case 0x05: {
            TRY_VARINT(streamID);
            TRY_VARINT(code);
            return Frame(StopSendingFrame{streamID, code});
        }
        case 0x06: {
            TRY_VARINT(offset);
            TRY_VARINT(length);
            CORVALIS_CHECK(ProtocolLimits::validateLength(length, ProtocolLimits::maxCryptoDataLength,
                                                          "CRYPTO frame data length"));
            CORVALIS_TRY(ByteView data, readData(reader, length));
            // The offset is at most kMaxOffset, so the subtraction cannot wrap where adding the
            // length first would need a wider range.
            if (length > kMaxOffset - offset)
                return fail(FrameCodecError::invalidFrameFormat("CRYPTO frame offset plus length exceeds 2^62 - 1"));
            return Frame(CryptoFrame{offset, data});
        }
        case 0x07: {
            TRY_VARINT(length);
            CORVALIS_CHECK(ProtocolLimits::validateLength(length, ProtocolLimits::maxNewTokenLength,
                                                          "NEW_TOKEN frame token length"));
            // Tested separately because the limit above only bounds the length from above.
            if (length == 0) return fail(FrameCodecError::invalidFrameFormat("NEW_TOKEN frame with an empty token"));
            CORVALIS_TRY(ByteView token, readData(reader, length));
            return Frame(NewTokenFrame{token});
        }
        case 0x08:
        case 0x09:
        case 0x0a:
        case 0x0b:
        case 0x0c:
        case 0x0d:
        case 0x0e:
        case 0x0f: return decodeStream(reader, type);
        case 0x10: {
            TRY_VARINT(maxData);
            return Frame(MaxDataFrame{maxData});
        }
        case 0x11: {
            TRY_VARINT(streamID);
            TRY_VARINT(maxStreamData);
            return Frame(MaxStreamDataFrame{streamID, maxStreamData});
        }
        case 0x12:
        case 0x13: return decodeStreamCount(reader, true, type == 0x12);
        case 0x14: {
            TRY_VARINT(limit);
            return Frame(DataBlockedFrame{limit});
        }
        case 0x15: {
            TRY_VARINT(streamID);
            TRY_VARINT(limit);
            return Frame(StreamDataBlockedFrame{streamID, limit});
        }
        case 0x16:
        case 0x17: return decodeStreamCount(reader, false, type == 0x16);
        case 0x18: return decodeNewConnectionID(reader);
        case 0x19: {
            TRY_VARINT(sequence);
            return Frame(RetireConnectionIDFrame{sequence});
        }
        case 0x1a:
        case 0x1b: {
            // The eight bytes are copied into the frame, so a challenge or response can be kept
            // after the packet buffer is gone.
            auto data = reader.readBytes(8);
            if (!data) return fail(FrameCodecError::insufficientData());
            std::array<std::uint8_t, 8> bytes{};
            std::copy(data->begin(), data->end(), bytes.begin());
            if (type == 0x1a) return Frame(PathChallengeFrame{bytes});
            return Frame(PathResponseFrame{bytes});
        }
        case 0x1c:
        case 0x1d: return decodeConnectionClose(reader, type == 0x1d);
        case 0x1e: return Frame(HandshakeDoneFrame{});
        // Takes everything left in the reader, so this is the last frame of its packet.
        case 0x30: return Frame(DatagramFrame{reader.readRemainingBytes(), false});
        case 0x31: {
            TRY_VARINT(length);
            CORVALIS_CHECK(ProtocolLimits::validateLength(length, ProtocolLimits::maxDatagramLength,
                                                          "DATAGRAM frame data length"));
            CORVALIS_TRY(ByteView data, readData(reader, length));
            return Frame(DatagramFrame{data, true});
        }
        // An unknown type carries no general length to skip by, so decoding cannot resume after
        // it; in decodeFramesInto it fails the whole payload.
        default: return fail(FrameCodecError::unknownFrameType(type));
    }
}

#undef TRY_VARINT

}  // namespace corvalis::quic
