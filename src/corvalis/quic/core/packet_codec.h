#pragma once
// Protected QUIC packets from frames and back (RFC 9000 sections 12 and 17,
// RFC 9001 section 5). Work happens on one buffer: the encoder appends the
// packet to the caller's datagram buffer and protects it in place; the
// decoder unprotects and decrypts the received bytes in place, and the
// decoded frames view that buffer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/common/result.h"
#include "corvalis/quic/core/frame.h"
#include "corvalis/quic/core/packet_header.h"
#include "corvalis/quic/core/packet_protection.h"
#include "corvalis/quic/core/wire_error.h"

namespace corvalis::quic {

struct ParsedPacket {
    PacketHeader header;
    std::uint64_t packetNumber = 0;  // 0 for Retry and Version Negotiation
    std::vector<Frame> frames;       // empty for Retry and Version Negotiation
    EncryptionLevel encryptionLevel = EncryptionLevel::initial;
    std::size_t packetSize = 0;      // input bytes this packet occupies
};

class PacketEncoder {
public:
    static constexpr std::size_t minimumMTU = PacketConstants::minimumMTU;
    static constexpr std::size_t aeadTagSize = PacketConstants::aeadTagSize;
    static constexpr std::size_t initialPacketMinSize = PacketConstants::initialPacketMinSize;

    /// Appends one protected long-header packet to out. Initial packets are
    /// padded with PADDING to 1200 bytes when padToMinimum is set. The
    /// header's firstByte, IDs, version, token and packet-number length are
    /// used; packetNumber gives the number. On failure out is unchanged.
    Result<void, WireError> encodeLongHeaderPacket(std::span<const Frame> frames, const LongHeader& header,
                                                   std::uint64_t packetNumber, PacketSealerProtocol& sealer,
                                                   std::size_t maxPacketSize, bool padToMinimum, Bytes& out) const;
    Result<Bytes, WireError> encodeLongHeaderPacket(std::span<const Frame> frames, const LongHeader& header,
                                                    std::uint64_t packetNumber, PacketSealerProtocol& sealer,
                                                    std::size_t maxPacketSize, bool padToMinimum = true) const;

    /// Appends one protected 1-RTT packet to out. The packet-number length
    /// plus the frames must reach 4 bytes for the header-protection sample.
    Result<void, WireError> encodeShortHeaderPacket(std::span<const Frame> frames, const ShortHeader& header,
                                                    std::uint64_t packetNumber, PacketSealerProtocol& sealer,
                                                    std::size_t maxPacketSize, Bytes& out) const;
    Result<Bytes, WireError> encodeShortHeaderPacket(std::span<const Frame> frames, const ShortHeader& header,
                                                     std::uint64_t packetNumber, PacketSealerProtocol& sealer,
                                                     std::size_t maxPacketSize) const;
    /// encodeShortHeaderPacket with the payload sealed but the header left for the caller to mask:
    /// the first byte and the packet number are still in the clear, and the header-protection
    /// sample (4 bytes after the packet number starts) is final.
    Result<void, WireError> sealShortHeaderPacket(std::span<const Frame> frames, const ShortHeader& header,
                                                  std::uint64_t packetNumber, PacketSealerProtocol& sealer,
                                                  std::size_t maxPacketSize, Bytes& out) const;

    /// Bytes a long-header packet spends outside its payload; a Token Length
    /// field is always counted, and payloadLength only sizes the Length field.
    static std::size_t longHeaderOverhead(std::size_t dcidLength, std::size_t scidLength, std::size_t tokenLength = 0,
                                          std::size_t packetNumberLength = 4, std::size_t payloadLength = 0) noexcept;
    static std::size_t shortHeaderOverhead(std::size_t dcidLength, std::size_t packetNumberLength = 4) noexcept;

private:
    Result<void, WireError> appendShortHeaderPacket(std::span<const Frame> frames, const ShortHeader& header,
                                                    std::uint64_t packetNumber, PacketSealerProtocol& sealer,
                                                    std::size_t maxPacketSize, Bytes& out, bool maskHeader) const;
};

class PacketDecoder {
public:
    /// Decodes the packet at the start of data, in place. dcidLength is the
    /// length of this endpoint's connection IDs (short headers); largestPN
    /// the largest packet number received at the packet's level (0 when
    /// none). Retry and Version Negotiation packets need no opener. Bytes
    /// after a long-header packet's Length are left for the caller. Results
    /// go to out, whose frame storage is reused.
    Result<void, WireError> decodePacket(MutableByteSpan data, std::size_t dcidLength, PacketOpenerProtocol* opener,
                                         std::uint64_t largestPN, ParsedPacket& out) const;
    Result<ParsedPacket, WireError> decodePacket(MutableByteSpan data, std::size_t dcidLength,
                                                 PacketOpenerProtocol* opener, std::uint64_t largestPN = 0) const;
};

}  // namespace corvalis::quic
