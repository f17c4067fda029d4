#pragma once
// The interfaces through which the packet codec protects and unprotects
// packets (RFC 9001 section 5). Implementations live with the packet
// protection keys; they work in place on the one packet buffer.

#include <cstdint>

#include "corvalis/common/bytes.h"
#include "corvalis/common/result.h"
#include "corvalis/quic/core/wire_error.h"

namespace corvalis::quic {

struct PacketConstants {
    static constexpr std::size_t aeadTagSize = 16;
    static constexpr std::size_t minimumMTU = 1200;
    static constexpr std::size_t initialPacketMinSize = 1200;
    /// Header protection samples 16 bytes, 4 bytes after the packet number starts.
    static constexpr std::size_t headerProtectionSampleSize = 16;
    static constexpr std::size_t headerProtectionSampleOffset = 4;
};

/// Sending side of one encryption level's packet protection.
class PacketSealerProtocol {
public:
    virtual ~PacketSealerProtocol() = default;

    /// Applies the header-protection mask derived from the 16-byte sample to
    /// firstByte (low 4 bits of a long header, low 5 of a short one, chosen
    /// by bit 7) and to every byte of packetNumberBytes, in place.
    virtual Result<void, WireError> applyHeaderProtection(ByteSpan sample, std::uint8_t& firstByte,
                                                          MutableByteSpan packetNumberBytes) = 0;

    /// Encrypts payload in place, authenticating header (the header bytes
    /// through the unprotected packet number) as associated data, and writes
    /// the 16-byte authentication tag into tag. The nonce is built from the
    /// full packet number.
    virtual Result<void, WireError> seal(std::uint64_t packetNumber, ByteSpan header, MutableByteSpan payload,
                                         MutableByteSpan tag) = 0;
};

/// Receiving side of one encryption level's packet protection.
class PacketOpenerProtocol {
public:
    virtual ~PacketOpenerProtocol() = default;

    /// Removes the header-protection mask; the same computation as applying it.
    virtual Result<void, WireError> removeHeaderProtection(ByteSpan sample, std::uint8_t& firstByte,
                                                           MutableByteSpan packetNumberBytes) = 0;

    /// ciphertext is the protected payload followed by its 16-byte tag.
    /// Decrypts in place: on success the first ciphertext.size() - 16 bytes
    /// hold the plaintext. Any failure (too short, tag mismatch) is
    /// QUICError(QUICError::Kind::decryptionFailed).
    virtual Result<void, WireError> open(std::uint64_t packetNumber, ByteSpan header, MutableByteSpan ciphertext) = 0;
};

}  // namespace corvalis::quic
