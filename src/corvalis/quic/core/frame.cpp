/*
 * Classifies QUIC frames by kind and decides where each kind may travel. Frame::isValid first asks
 * frameType() to turn the payload alternative, and for some alternatives a flag or optional inside
 * it, into a FrameType, then looks that up in the table for the packet's encryption level. The
 * lookups are pure functions with no shared state. NewConnectionIDFrame::make stands apart: it
 * builds a frame from a token whose length is known only at run time.
 */
#include "corvalis/quic/core/frame.h"

#include <algorithm>

namespace corvalis::quic {

std::optional<FrameType> frameTypeFromRawValue(std::uint64_t raw) noexcept {
    // The three tests cover exactly the enumerators: 9 up to 0x08, 15 from 0x10 to 0x1e, and 2
    // more, 26 in all. A new enumerator needs this condition widened too, or its code is refused.
    if (raw <= 0x08 || (raw >= 0x10 && raw <= 0x1e) || raw == 0x30 || raw == 0x31) return static_cast<FrameType>(raw);
    return std::nullopt;
}

// Kinds not listed are refused, so connectionCloseApp fails here while connectionClose passes.
bool validInInitial(FrameType t) noexcept {
    switch (t) {
        case FrameType::padding:
        case FrameType::ping:
        case FrameType::ack:
        case FrameType::ackECN:
        case FrameType::crypto:
        case FrameType::connectionClose: return true;
        default: return false;
    }
}

bool validInHandshake(FrameType t) noexcept { return validInInitial(t); }

// Has to agree with Frame::isAckEliciting, which tests the payload alternatives instead. Two ACK
// kinds and two close kinds are listed here because each pair shares one alternative there.
bool isAckEliciting(FrameType t) noexcept {
    switch (t) {
        case FrameType::padding:
        case FrameType::ack:
        case FrameType::ackECN:
        case FrameType::connectionClose:
        case FrameType::connectionCloseApp: return false;
        default: return true;
    }
}

namespace {
// The 0-RTT column: everything except ACK, CRYPTO, NEW_TOKEN, PATH_RESPONSE
// and HANDSHAKE_DONE (RFC 9000 section 12.5).
bool validInZeroRTT(FrameType t) noexcept {
    // The default is the reverse of validInInitial: a newly added kind is allowed in 0-RTT until
    // it is listed here.
    switch (t) {
        case FrameType::ack:
        case FrameType::ackECN:
        case FrameType::crypto:
        case FrameType::newToken:
        case FrameType::pathResponse:
        case FrameType::handshakeDone: return false;
        default: return true;
    }
}

// Inherits the call operator of each lambda, so std::visit picks the one for the held alternative.
// An alternative without a lambda fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

FrameType Frame::frameType() const noexcept {
    // A StreamFrame gives plain stream (0x08) whatever its flags; the byte with the flag bits
    // comes from StreamFrame::frameTypeByte.
    return std::visit(
        Overloaded{
            [](const PaddingFrame&) { return FrameType::padding; },
            [](const PingFrame&) { return FrameType::ping; },
            [](const AckFrame& f) { return f.ecnCounts ? FrameType::ackECN : FrameType::ack; },
            [](const ResetStreamFrame&) { return FrameType::resetStream; },
            [](const StopSendingFrame&) { return FrameType::stopSending; },
            [](const CryptoFrame&) { return FrameType::crypto; },
            [](const NewTokenFrame&) { return FrameType::newToken; },
            [](const StreamFrame&) { return FrameType::stream; },
            [](const MaxDataFrame&) { return FrameType::maxData; },
            [](const MaxStreamDataFrame&) { return FrameType::maxStreamData; },
            [](const MaxStreamsFrame& f) { return f.isBidirectional ? FrameType::maxStreamsBidi : FrameType::maxStreamsUni; },
            [](const DataBlockedFrame&) { return FrameType::dataBlocked; },
            [](const StreamDataBlockedFrame&) { return FrameType::streamDataBlocked; },
            [](const StreamsBlockedFrame& f) {
                return f.isBidirectional ? FrameType::streamsBlockedBidi : FrameType::streamsBlockedUni;
            },
            [](const NewConnectionIDFrame&) { return FrameType::newConnectionID; },
            [](const RetireConnectionIDFrame&) { return FrameType::retireConnectionID; },
            [](const PathChallengeFrame&) { return FrameType::pathChallenge; },
            [](const PathResponseFrame&) { return FrameType::pathResponse; },
            [](const ConnectionCloseFrame& f) {
                return f.isApplicationError ? FrameType::connectionCloseApp : FrameType::connectionClose;
            },
            [](const HandshakeDoneFrame&) { return FrameType::handshakeDone; },
            [](const DatagramFrame& f) { return f.hasLength ? FrameType::datagramWithLength : FrameType::datagram; },
        },
        payload);
}

bool Frame::isValid(EncryptionLevel level) const noexcept {
    const FrameType t = frameType();
    switch (level) {
        case EncryptionLevel::initial:
        case EncryptionLevel::handshake: return validInInitial(t);
        case EncryptionLevel::zeroRTT: return validInZeroRTT(t);
        case EncryptionLevel::application: return true;
    }
    // Reached only by a level value outside the four enumerators.
    return false;
}

Result<NewConnectionIDFrame, FrameError> NewConnectionIDFrame::make(std::uint64_t sequenceNumber,
                                                                    std::uint64_t retirePriorTo,
                                                                    const ConnectionID& connectionID,
                                                                    ByteSpan token) noexcept {
    // A 15-byte token gives FrameError{15, 16}. Past this test the copy below fills the 16-byte
    // array exactly.
    if (token.size() != 16) return fail(FrameError{static_cast<int>(token.size()), 16});
    NewConnectionIDFrame f;
    f.sequenceNumber = sequenceNumber;
    f.retirePriorTo = retirePriorTo;
    f.connectionID = connectionID;
    std::copy(token.begin(), token.end(), f.statelessResetToken.begin());
    return f;
}

}  // namespace corvalis::quic
