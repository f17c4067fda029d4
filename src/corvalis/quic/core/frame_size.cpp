/*
 * Computes how many bytes a frame takes on the wire without writing it. frame() visits the variant
 * and picks one lambda by the frame's type; that lambda either adds up the fields itself or hands
 * them to a helper shared with code that has no frame object yet. The sums must follow the field
 * order and optional fields of StandardFrameCodec, because the packet encoder writes its Length
 * field from them before a frame is encoded.
 */
#include "corvalis/quic/core/frame_size.h"

namespace corvalis::quic::FrameSize {

namespace {
// Merges several lambdas into one callable, so that overload resolution picks the lambda for the
// visited type.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

// Example: largest 100, delay 10 and ranges {length 5}, {gap 1, length 3} give 1+2+1, then 1+1 for
// the count and first length, then 1+1, so 8 bytes.
std::size_t ackFrame(const AckFrame& ack) noexcept {
    std::size_t size = 1 + v(ack.largestAcknowledged) + v(ack.ackDelay);
    if (ack.ackRanges.empty()) {
        size += 2;
    } else {
        // The wire count leaves out the first range, which also has no gap; hence size() - 1,
        // which needs the empty case handled above.
        size += v(ack.ackRanges.size() - 1) + v(ack.ackRanges[0].rangeLength);
        for (std::size_t i = 1; i < ack.ackRanges.size(); ++i)
            size += v(ack.ackRanges[i].gap) + v(ack.ackRanges[i].rangeLength);
    }
    if (ack.ecnCounts) size += v(ack.ecnCounts->ect0Count) + v(ack.ecnCounts->ect1Count) + v(ack.ecnCounts->ecnCECount);
    return size;
}

std::size_t frame(const Frame& f) noexcept {
    return f.visit(Overloaded{
        [](const PaddingFrame& p) -> std::size_t { return p.count; },
        [](const PingFrame&) -> std::size_t { return 1; },
        [](const AckFrame& a) { return ackFrame(a); },
        [](const ResetStreamFrame& r) { return resetStreamFrame(r.streamID, r.applicationErrorCode, r.finalSize); },
        [](const StopSendingFrame& s) { return stopSendingFrame(s.streamID, s.applicationErrorCode); },
        [](const CryptoFrame& c) { return cryptoFrame(c.offset, c.data.size()); },
        [](const NewTokenFrame& t) { return 1 + v(t.token.size()) + t.token.size(); },
        [](const StreamFrame& s) { return streamFrame(s.streamID, s.offset, s.data.size(), s.hasLength); },
        [](const MaxDataFrame& m) { return 1 + v(m.maxData); },
        [](const MaxStreamDataFrame& m) { return 1 + v(m.streamID) + v(m.maxStreamData); },
        [](const MaxStreamsFrame& m) { return 1 + v(m.maxStreams); },
        [](const DataBlockedFrame& d) { return 1 + v(d.dataLimit); },
        [](const StreamDataBlockedFrame& s) { return 1 + v(s.streamID) + v(s.streamDataLimit); },
        [](const StreamsBlockedFrame& s) { return 1 + v(s.streamLimit); },
        [](const NewConnectionIDFrame& n) {
            // The fixed parts are the type byte, the connection ID's length byte and the 16-byte
            // stateless reset token.
            return 1 + v(n.sequenceNumber) + v(n.retirePriorTo) + 1 + n.connectionID.length() + 16;
        },
        [](const RetireConnectionIDFrame& r) { return 1 + v(r.sequenceNumber); },
        [](const PathChallengeFrame&) -> std::size_t { return 9; },
        [](const PathResponseFrame&) -> std::size_t { return 9; },
        [](const ConnectionCloseFrame& c) {
            std::size_t size = 1 + v(c.errorCode) + v(c.reasonPhrase.size()) + c.reasonPhrase.size();
            // Only a transport close carries a frame type; an absent one is counted as a one-byte
            // field.
            if (!c.isApplicationError) size += c.frameType ? v(*c.frameType) : 1;
            return size;
        },
        [](const HandshakeDoneFrame&) -> std::size_t { return 1; },
        [](const DatagramFrame& d) { return 1 + (d.hasLength ? v(d.data.size()) : 0) + d.data.size(); },
    });
}

}  // namespace corvalis::quic::FrameSize
