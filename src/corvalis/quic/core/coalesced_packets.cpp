/*
 * Splits received datagrams into QUIC packets, joins outgoing packets into one datagram and groups
 * frames into payload-sized batches. Parsing walks the datagram by offset, using each long
 * header's Length field to find the next packet, and yields views, so the datagram must outlive
 * the results. The builder copies its packets instead and tracks their running size against the
 * cap. For frames, the payload room is worked out from the header and tag overhead first, and that
 * figure is the limit given to the packer.
 */
#include "corvalis/quic/core/coalesced_packets.h"

#include <algorithm>

#include "corvalis/common/data_reader.h"
#include "corvalis/quic/core/frame_size.h"
#include "corvalis/quic/core/protocol_limits.h"

namespace corvalis::quic {

namespace CoalescedPacketParser {

namespace {

CoalescedParseError short_() { return CoalescedParseError{CoalescedParseError::Kind::insufficientData}; }

// The total length of the long-header packet at the start of data.
Result<std::size_t, WireError> longPacketLength(ByteSpan data) {
    DataReader reader(data);
    auto first = reader.readByte();
    auto version = reader.readUInt32();
    if (!first || !version) return fail(short_());
    // Skips the two connection IDs, destination then source, each by its own length byte.
    for (int i = 0; i < 2; ++i) {
        auto length = reader.readByte();
        if (!length || !reader.advance(*length)) return fail(short_());
    }
    // The type bits can be read only together with the version, because QUIC versions may number
    // the packet types differently.
    const LongPacketType type = longPacketTypeFromFirstByte(*first, QUICVersion(*version));
    // These two types have no Length field, so the packet takes all remaining bytes and nothing
    // can follow it.
    if (type == LongPacketType::versionNegotiation || type == LongPacketType::retry) return data.size();
    std::string_view lengthContext;
    if (type == LongPacketType::initial) {
        CORVALIS_TRY(std::uint64_t tokenLength, reader.readVarintValue());
        // The limit is checked while the value is still 64 bits wide, before the cast to size_t
        // below could narrow it.
        CORVALIS_CHECK(ProtocolLimits::validateLength(tokenLength, ProtocolLimits::maxInitialTokenLength,
                                                      "Initial packet token length (coalesced)"));
        if (!reader.advance(static_cast<std::size_t>(tokenLength))) return fail(short_());
        lengthContext = "Initial packet length field";
    } else {
        lengthContext = type == LongPacketType::handshake ? "Handshake packet length field" : "0-RTT packet length field";
    }
    CORVALIS_TRY(std::uint64_t length, reader.readVarintValue());
    CORVALIS_CHECK(ProtocolLimits::validateLength(length, ProtocolLimits::maxLongHeaderLength, lengthContext));
    // Length counts the bytes after itself, so the header read so far is added. An Initial with an
    // 8-byte destination ID, an empty source ID, no token and a 2-byte Length field has
    // 1+4+1+8+1+1+2 = 18 header bytes; a Length of 1182 then gives 1200.
    CORVALIS_TRY(std::int64_t total, SafeConversions::add(static_cast<std::int64_t>(reader.position()),
                                                          static_cast<std::int64_t>(length)));
    return static_cast<std::size_t>(total);
}

}  // namespace

Result<void, WireError> parseLeading(ByteSpan datagram, std::vector<PacketInfo>& out) {
    out.clear();
    if (datagram.empty()) return fail(CoalescedParseError{CoalescedParseError::Kind::emptyDatagram});
    std::size_t offset = 0;
    while (offset < datagram.size()) {
        ByteSpan rest = datagram.subspan(offset);
        const bool isLong = (rest[0] & 0x80) != 0;
        std::size_t length = rest.size();
        if (isLong) {
            // A long header of a real version without the fixed bit is no QUIC packet (RFC 9000
            // section 17.2): where it begins, the datagram ends.
            const bool versionNegotiation = rest.size() >= 5 && rest[1] == 0 && rest[2] == 0 && rest[3] == 0 && rest[4] == 0;
            // Version Negotiation, marked by version 0, is exempt because its sender may fill the
            // remaining bits of the first byte arbitrarily. With fewer than five bytes the version
            // can't be seen, so a clear fixed bit fails here.
            if ((rest[0] & 0x40) == 0 && !versionNegotiation)
                return fail(CoalescedParseError{CoalescedParseError::Kind::invalidPacketHeader});
            auto l = longPacketLength(rest);
            if (!l) return fail(std::move(l).error());
            length = *l;
        }
        // longPacketLength does not compare its result with the bytes available, so this check
        // must come before first(length).
        if (length > rest.size()) return fail(CoalescedParseError{CoalescedParseError::Kind::packetLengthExceedsDatagram});
        out.push_back(PacketInfo{rest.first(length), isLong, offset});
        // A short header carries no length and has taken the rest of the datagram.
        if (!isLong) break;
        // A long packet's length includes its header bytes, so the offset always advances and the
        // loop ends.
        offset += length;
    }
    return {};
}

Result<void, WireError> parse(ByteSpan datagram, std::size_t, std::vector<PacketInfo>& out) {
    auto r = parseLeading(datagram, out);
    // Drops the packets that parseLeading leaves in place before an error, making the result all
    // or nothing.
    if (!r) out.clear();
    return r;
}

Result<std::vector<PacketInfo>, WireError> parse(ByteSpan datagram, std::size_t dcidLength) {
    std::vector<PacketInfo> out;
    CORVALIS_CHECK(parse(datagram, dcidLength, out));
    return out;
}

Result<std::vector<ByteSpan>, WireError> splitPackets(ByteSpan datagram, std::size_t dcidLength) {
    CORVALIS_TRY(auto infos, parse(datagram, dcidLength));
    std::vector<ByteSpan> packets;
    packets.reserve(infos.size());
    for (const auto& info : infos) packets.push_back(info.data);
    return packets;
}

}  // namespace CoalescedPacketParser

bool CoalescedPacketBuilder::addPacket(ByteSpan packet) {
    // Comparing with the room left avoids overflow in a sum of sizes, and the min keeps the
    // subtraction from wrapping. With a cap of 1200 and 1150 bytes held, 50 more fit and 51 do
    // not.
    if (packet.size() > maxDatagramSize_ - std::min(currentSize_, maxDatagramSize_)) return false;
    packets_.emplace_back(packet.begin(), packet.end());
    currentSize_ += packet.size();
    return true;
}

Bytes CoalescedPacketBuilder::build() const {
    Bytes out;
    out.reserve(currentSize_);
    for (const Bytes& p : packets_) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void CoalescedPacketBuilder::clear() noexcept {
    packets_.clear();
    currentSize_ = 0;
}

std::optional<Bytes> CoalescedPacketBuilder::coalesce(std::span<const Bytes> packets, std::size_t maxDatagramSize) {
    CoalescedPacketBuilder builder(maxDatagramSize);
    for (const Bytes& p : packets) {
        // Stops instead of trying later, smaller packets: sizes 700, 600 and 100 under a cap of
        // 1200 yield only the first.
        if (!builder.addPacket(p)) break;
    }
    if (builder.isEmpty()) return std::nullopt;
    return builder.build();
}

namespace CoalescedPacketOrder {

// 1-RTT ranks after Initial, Handshake and 0-RTT because its short header has no length, and the
// parser would take anything behind it as part of it.
int sortOrder(PacketType type) noexcept {
    switch (type) {
        case PacketType::initial: return 0;
        case PacketType::handshake: return 1;
        case PacketType::zeroRTT: return 2;
        case PacketType::oneRTT: return 3;
        case PacketType::retry: return 4;
        case PacketType::versionNegotiation: return 5;
    }
    return 6;
}

void sort(std::vector<std::pair<PacketType, Bytes>>& packets) {
    std::stable_sort(packets.begin(), packets.end(),
                     [](const auto& a, const auto& b) { return sortOrder(a.first) < sortOrder(b.first); });
}

}  // namespace CoalescedPacketOrder

namespace MTUFramePacker {

// The 29 is first byte 1, version 4, two connection ID length bytes, Length 2, packet number 4 and
// tag 16. The short header's 21 drops version, ID lengths and Length. With 8-byte IDs and no
// token, an Initial costs 8+8+29+1 = 46, the last byte being the token length.
std::size_t packetOverhead(EncryptionLevel level, std::size_t d, std::size_t s, std::size_t tokenLength) noexcept {
    switch (level) {
        case EncryptionLevel::initial: return d + s + 29 + Varint::encodedLength(tokenLength) + tokenLength;
        case EncryptionLevel::zeroRTT:
        case EncryptionLevel::handshake: return d + s + 29;
        case EncryptionLevel::application: return d + 21;
    }
    return d + s + 29;
}

std::size_t maxPayload(EncryptionLevel level, std::size_t maxDatagramSize, std::size_t d, std::size_t s,
                       std::size_t tokenLength) noexcept {
    const std::size_t overhead = packetOverhead(level, d, s, tokenLength);
    return maxDatagramSize > overhead ? maxDatagramSize - overhead : 0;
}

// With room for 100, frames of 60, 30, 20, 150 and 40 give batches of 90, 20, 150 (oversized) and
// 40.
std::vector<Batch> pack(std::span<const Frame> frames, std::size_t maxPayload) {
    std::vector<Batch> batches;
    Batch current;
    auto close = [&] {
        if (!current.frames.empty()) batches.push_back(std::move(current));
        // Moving from the batch leaves its totalSize unchanged, so it must be reset before the
        // next frame is counted.
        current = Batch{};
    };
    for (const Frame& frame : frames) {
        const std::size_t size = FrameSize::frame(frame);
        if (size > maxPayload) {
            // The open batch is closed first so that the oversized frame keeps its place in the
            // order.
            close();
            batches.push_back(Batch{{frame}, size, true});
            continue;
        }
        if (!current.frames.empty() && current.totalSize + size > maxPayload) close();
        current.frames.push_back(frame);
        current.totalSize += size;
    }
    close();
    return batches;
}

}  // namespace MTUFramePacker
}  // namespace corvalis::quic
