/*
 * Produces pseudo-random frames whose fields respect the protocol's limits, so a test may expect
 * them to be accepted by the codec. A test picks a kind, make() draws the fields from one seeded
 * generator, and variable-length data is stored in a pool owned by the generator object. Frames
 * that refer to pooled data must therefore not outlive the RandomFrames that made them. A separate
 * helper tells which frames take their length from the surrounding payload.
 */
#pragma once
// Random valid frames of every kind, for round-trip properties.

#include <deque>
#include <random>

#include "corvalis/quic/core/frame.h"
#include "corvalis/quic/core/protocol_limits.h"

namespace corvalis::quic::test {

class RandomFrames {
public:
    explicit RandomFrames(std::uint64_t seed) : rng_(seed) {}

    /// A value below 2^62 whose encoded length varies.
    std::uint64_t varint(std::uint64_t max = 0x3FFFFFFFFFFFFFFFull) {
        // Drawing the bit count first spreads values over the short and long varint forms; a
        // uniform 62-bit draw would almost always need 8 bytes. Zero bits is handled apart because
        // shifting a 64-bit value by 64 is undefined.
        const int bits = static_cast<int>(rng_() % 63);
        std::uint64_t v = bits == 0 ? 0 : (rng_() >> (64 - bits));
        // For a smaller limit the modulus is max + 1, so max itself can occur: with max 5, a draw
        // of 13 becomes 13 % 6 = 1.
        return max == 0 ? 0 : v % (max + (max < 0x3FFFFFFFFFFFFFFFull ? 1 : 0));
    }
    std::size_t size(std::size_t max) { return static_cast<std::size_t>(rng_() % (max + 1)); }
    bool flip() { return rng_() & 1; }

    ByteView bytes(std::size_t n) {
        // Growing a deque at its end does not move existing elements, so views handed out earlier
        // stay valid. A vector of buffers would not promise that.
        Bytes& b = pool_.emplace_back(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
        return ByteView(b);
    }

    /// One frame of kind `kind` (0 to 20, in Frame::Payload order).
    Frame make(int kind) {
        switch (kind) {
            case 0: return PaddingFrame{1 + size(40)};
            case 1: return PingFrame{};
            case 2: {
                AckFrame a;
                // Build ranges that stay at or above packet 0.
                std::uint64_t largest = varint();
                a.largestAcknowledged = largest;
                a.ackDelay = varint();
                std::uint64_t first = largest == 0 ? 0 : varint(largest);
                a.ackRanges.push_back({0, first});
                std::uint64_t smallest = largest - first;
                const std::size_t extra = size(12);
                for (std::size_t i = 0; i < extra && smallest >= 2; ++i) {
                    // The next range starts at smallest - gap - 2, so both draws are capped to
                    // keep it from passing below 0. With largest 10 and first 3, smallest is 7;
                    // gap 1 and length 2 then cover packets 4 down to 2, and smallest becomes 2.
                    std::uint64_t gap = varint(smallest - 2);
                    std::uint64_t len = varint(smallest - 2 - gap);
                    a.ackRanges.push_back({gap, len});
                    smallest = smallest - 2 - gap - len;
                }
                if (flip()) a.ecnCounts = ECNCounts{varint(), varint(), varint()};
                return a;
            }
            case 3: return ResetStreamFrame{varint(), varint(), varint()};
            case 4: return StopSendingFrame{varint(), varint()};
            case 5: {
                ByteView d = bytes(size(300));
                // The offset is capped so that offset plus data size still fits in a varint.
                return CryptoFrame{varint(Varint::maxValue - d.size()), d};
            }
            case 6: return NewTokenFrame{bytes(1 + size(200))};
            case 7: {
                ByteView d = bytes(size(300));
                return StreamFrame{varint(), varint(Varint::maxValue - d.size()), d, flip(), flip()};
            }
            case 8: return MaxDataFrame{varint()};
            case 9: return MaxStreamDataFrame{varint(), varint()};
            case 10: return MaxStreamsFrame{varint(ProtocolLimits::maxStreamCount), flip()};
            case 11: return DataBlockedFrame{varint()};
            case 12: return StreamDataBlockedFrame{varint(), varint()};
            case 13: return StreamsBlockedFrame{varint(ProtocolLimits::maxStreamCount), flip()};
            case 14: {
                std::uint64_t seq = varint();
                ByteView id = bytes(1 + size(19));
                ByteView token = bytes(16);
                // The result is dereferenced unchecked, which relies on the inputs drawn here: an
                // ID of 1 to 20 bytes, a 16-byte token and a second number no greater than the
                // sequence number.
                return *NewConnectionIDFrame::make(seq, varint(seq), ConnectionID(id), token);
            }
            case 15: return RetireConnectionIDFrame{varint()};
            case 16: {
                PathChallengeFrame p;
                for (auto& x : p.data) x = static_cast<std::uint8_t>(rng_());
                return p;
            }
            case 17: {
                PathResponseFrame p;
                for (auto& x : p.data) x = static_cast<std::uint8_t>(rng_());
                return p;
            }
            case 18: {
                std::string reason;
                const std::size_t n = size(60);
                for (std::size_t i = 0; i < n; ++i) reason.push_back(static_cast<char>('a' + rng_() % 26));
                bool app = flip();
                return ConnectionCloseFrame(varint(), app ? std::nullopt : std::optional<std::uint64_t>(varint()),
                                            reason, app);
            }
            case 19: return HandshakeDoneFrame{};
            default: return DatagramFrame{bytes(size(300)), flip()};
        }
    }

    // Must match the switch in make(): cases 0 to 19 plus the default, which serves kind 20.
    static constexpr int kinds = 21;

private:
    std::mt19937_64 rng_;
    std::deque<Bytes> pool_;
};

/// Frames whose data runs to the end of the payload, and PADDING, whose
/// length is the run of zero bytes: the only frames a shorter or longer
/// input still decodes (to a different frame).
inline bool hasImplicitLength(const Frame& f) {
    if (f.is<PaddingFrame>()) return true;
    if (const auto* s = f.getIf<StreamFrame>()) return !s->hasLength;
    if (const auto* d = f.getIf<DatagramFrame>()) return !d->hasLength;
    return false;
}

}  // namespace corvalis::quic::test
