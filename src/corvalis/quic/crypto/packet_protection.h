#pragma once
// QUIC packet protection (RFC 9001 section 5.3) and header protection (section 5.4).
//
// A sealer protects the packets of one direction at one encryption level, an opener removes that
// protection. Both keep their keyed cipher contexts, so the in-place operations allocate nothing
// per packet; a failed open is a false result, never an exception.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "corvalis/common/crypto/aead.h"
#include "corvalis/common/crypto/mask_cipher.h"
#include "corvalis/common/bytes.h"
#include "corvalis/common/result.h"
#include "corvalis/quic/core/packet_protection.h"
#include "corvalis/quic/core/wire_error.h"
#include "corvalis/quic/crypto/crypto_error.h"
#include "corvalis/quic/crypto/quic_cipher_suite.h"

namespace corvalis::quic {

struct KeyMaterial;

inline constexpr std::size_t aeadTagLength = 16;
inline constexpr std::size_t headerProtectionSampleLength = 16;
inline constexpr std::size_t headerProtectionMaskLength = 5;

using HeaderProtectionMask = std::array<std::uint8_t, headerProtectionMaskLength>;

/// Computes header-protection masks from packet samples.
class HeaderProtection {
public:
    virtual ~HeaderProtection() = default;
    /// The mask for the first 16 bytes of sample; false when the sample is shorter or the library fails.
    [[nodiscard]] virtual bool mask(std::span<const std::uint8_t> sample, HeaderProtectionMask& out) const noexcept = 0;
    /// The same, throwing PacketProtectionError with CryptoError::insufficientSample(16, n) for a
    /// short sample and CryptoError::headerProtectionFailed for a library failure.
    [[nodiscard]] HeaderProtectionMask mask(std::span<const std::uint8_t> sample) const;
    /// The masks of many samples: samples holds them back to back, 16 bytes each, and block i of
    /// out (as long as samples; it may be samples itself) begins with the mask of sample i. One
    /// library call for all where the cipher allows; false when the lengths do not fit or the
    /// library fails.
    [[nodiscard]] virtual bool masks(std::span<const std::uint8_t> samples, std::span<std::uint8_t> out) const noexcept;
};

/// AES-ECB of the sample under the header-protection key (RFC 9001 section 5.4.3); a 16-byte key
/// is AES-128, a 32-byte key (the AES-256-GCM suite's) AES-256.
class AES128HeaderProtection final : public HeaderProtection {
public:
    explicit AES128HeaderProtection(std::span<const std::uint8_t> key);
    [[nodiscard]] bool mask(std::span<const std::uint8_t> sample, HeaderProtectionMask& out) const noexcept override;
    using HeaderProtection::mask;
    [[nodiscard]] bool masks(std::span<const std::uint8_t> samples, std::span<std::uint8_t> out) const noexcept override;

private:
    crypto::AesBlockCipher cipher_;
};

/// ChaCha20 keystream with counter and nonce taken from the sample (RFC 9001 section 5.4.4).
class ChaCha20HeaderProtection final : public HeaderProtection {
public:
    /// The key must be 32 bytes; otherwise ChaCha20Error::invalidKeyLength.
    explicit ChaCha20HeaderProtection(std::span<const std::uint8_t> key);
    [[nodiscard]] bool mask(std::span<const std::uint8_t> sample, HeaderProtectionMask& out) const noexcept override;
    using HeaderProtection::mask;

private:
    crypto::ChaCha20Cipher cipher_;
};

/// One ChaCha20 block; ChaCha20Error for a key other than 32 bytes (checked first) or a nonce other
/// than 12 bytes.
std::array<std::uint8_t, 64> chaCha20Block(std::span<const std::uint8_t> key, std::uint32_t counter,
                                           std::span<const std::uint8_t> nonce);

/// XORs the mask into the first byte (low 4 bits of a long header, low 5 of a short one) and the
/// packet-number bytes (at most 4). Applying and removing are the same operation.
void applyHeaderMask(const HeaderProtectionMask& mask, std::uint8_t& firstByte,
                     std::span<std::uint8_t> packetNumberBytes) noexcept;

/// Key, IV and header protection of one direction at one level.
class PacketProtectionKeys {
public:
    static constexpr std::size_t ivLength = 12;

    virtual ~PacketProtectionKeys() = default;
    PacketProtectionKeys(const PacketProtectionKeys&) = delete;
    PacketProtectionKeys& operator=(const PacketProtectionKeys&) = delete;

    [[nodiscard]] QUICCipherSuite cipherSuite() const noexcept { return suite_; }
    [[nodiscard]] const HeaderProtection& headerProtection() const noexcept { return *hp_; }
    /// The per-packet nonce: the IV with the packet number XORed into its last 8 bytes.
    void nonce(std::uint64_t packetNumber, std::array<std::uint8_t, 12>& out) const noexcept;

protected:
    /// PacketProtectionError with CryptoError::invalidIVLength(12, n) for an IV of another length;
    /// crypto::CryptoError for a key the cipher does not take.
    PacketProtectionKeys(QUICCipherSuite suite, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                         std::span<const std::uint8_t> hp);

    QUICCipherSuite suite_;
    std::array<std::uint8_t, 12> iv_{};
    std::unique_ptr<crypto::Aead> aead_;
    std::unique_ptr<HeaderProtection> hp_;

private:
    static std::array<std::uint8_t, 12> checkedIV(std::span<const std::uint8_t> iv);
};

/// The sending side.
class PacketSealer : public PacketProtectionKeys, public PacketSealerProtocol {
public:
    /// Masks the first byte and packet-number bytes in place; false for a sample under 16 bytes.
    [[nodiscard]] bool applyHeaderProtectionInPlace(std::span<const std::uint8_t> sample, std::uint8_t& firstByte,
                                                    std::span<std::uint8_t> packetNumberBytes) const noexcept;
    /// Encrypts payload in place with header as associated data and writes the 16-byte tag.
    [[nodiscard]] bool sealInPlace(std::uint64_t packetNumber, std::span<const std::uint8_t> header,
                                   std::span<std::uint8_t> payload, std::span<std::uint8_t> tag) const noexcept;
    /// Ciphertext followed by the tag in one new buffer; PacketProtectionError(aeadFailed) when the
    /// library fails.
    [[nodiscard]] Bytes seal(ByteSpan plaintext, std::uint64_t packetNumber, ByteSpan header) const;

    // PacketSealerProtocol, for the packet codec.
    Result<void, WireError> applyHeaderProtection(ByteSpan sample, std::uint8_t& firstByte,
                                                  MutableByteSpan packetNumberBytes) override;
    Result<void, WireError> seal(std::uint64_t packetNumber, ByteSpan header, MutableByteSpan payload,
                                 MutableByteSpan tag) override;

protected:
    using PacketProtectionKeys::PacketProtectionKeys;
};

/// The receiving side.
class PacketOpener : public PacketProtectionKeys, public PacketOpenerProtocol {
public:
    [[nodiscard]] bool removeHeaderProtectionInPlace(std::span<const std::uint8_t> sample, std::uint8_t& firstByte,
                                                     std::span<std::uint8_t> packetNumberBytes) const noexcept;
    /// Checks the tag and decrypts payload in place; false (payload wiped) when it does not authenticate.
    [[nodiscard]] bool openInPlace(std::uint64_t packetNumber, std::span<const std::uint8_t> header,
                                   std::span<std::uint8_t> payload, std::span<const std::uint8_t> tag) const noexcept;
    /// Opens ciphertext-and-tag into a new buffer; nothing when it is shorter than 16 bytes or does
    /// not authenticate.
    [[nodiscard]] std::optional<Bytes> open(ByteSpan ciphertext, std::uint64_t packetNumber, ByteSpan header) const;

    // PacketOpenerProtocol, for the packet codec. A packet that cannot be opened is always
    // QUICError(decryptionFailed).
    Result<void, WireError> removeHeaderProtection(ByteSpan sample, std::uint8_t& firstByte,
                                                   MutableByteSpan packetNumberBytes) override;
    Result<void, WireError> open(std::uint64_t packetNumber, ByteSpan header, MutableByteSpan ciphertext) override;

protected:
    using PacketProtectionKeys::PacketProtectionKeys;
};

class AES128GCMSealer final : public PacketSealer {
public:
    AES128GCMSealer(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                    std::span<const std::uint8_t> hp);
    explicit AES128GCMSealer(const KeyMaterial& keyMaterial);
};

class AES128GCMOpener final : public PacketOpener {
public:
    AES128GCMOpener(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                    std::span<const std::uint8_t> hp);
    explicit AES128GCMOpener(const KeyMaterial& keyMaterial);
};

class AES256GCMSealer final : public PacketSealer {
public:
    AES256GCMSealer(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                    std::span<const std::uint8_t> hp);
    explicit AES256GCMSealer(const KeyMaterial& keyMaterial);
};

class AES256GCMOpener final : public PacketOpener {
public:
    AES256GCMOpener(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                    std::span<const std::uint8_t> hp);
    explicit AES256GCMOpener(const KeyMaterial& keyMaterial);
};

class ChaCha20Poly1305Sealer final : public PacketSealer {
public:
    static constexpr std::size_t keySize = 32;
    ChaCha20Poly1305Sealer(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                           std::span<const std::uint8_t> hp);
    explicit ChaCha20Poly1305Sealer(const KeyMaterial& keyMaterial);
};

class ChaCha20Poly1305Opener final : public PacketOpener {
public:
    static constexpr std::size_t keySize = 32;
    ChaCha20Poly1305Opener(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                           std::span<const std::uint8_t> hp);
    explicit ChaCha20Poly1305Opener(const KeyMaterial& keyMaterial);
};

/// The opener and sealer of one encryption level; either may be absent.
struct CryptoContext {
    std::shared_ptr<PacketOpener> opener;
    std::shared_ptr<PacketSealer> sealer;
};

// Whole-packet helpers over one packet buffer, in place.

/// The full packet number nearest to the one expected after largestPN whose low bits are truncated
/// (RFC 9000 appendix A.3).
std::uint64_t expandPacketNumber(std::uint64_t largestPN, std::uint64_t truncated, std::size_t length) noexcept;

/// Seals and header-protects one packet in place. packet holds pnOffset header bytes, the unmasked
/// packet number (its length from the low two bits of the first byte), the plaintext payload, and
/// 16 trailing bytes that receive the tag. False when the packet is too short for the
/// header-protection sample or the library fails.
[[nodiscard]] bool protectPacket(const PacketSealer& sealer, std::span<std::uint8_t> packet, std::size_t pnOffset,
                                 std::uint64_t packetNumber) noexcept;

struct UnprotectedHeader {
    std::uint8_t firstByte = 0;
    std::uint64_t packetNumber = 0;
    std::size_t packetNumberLength = 0;
};

/// Removes header protection in place (first byte and packet-number bytes) and expands the packet
/// number against largestPN. packet runs from the first byte to the end of this packet. Nothing
/// when the packet is too short for the sample.
[[nodiscard]] std::optional<UnprotectedHeader> removePacketHeaderProtection(const HeaderProtection& hp,
                                                                            std::span<std::uint8_t> packet,
                                                                            std::size_t pnOffset,
                                                                            std::uint64_t largestPN) noexcept;

/// Opens the payload of a packet whose header protection is removed, in place; on success the
/// plaintext is packet[pnOffset + packetNumberLength, packet.size() - 16).
[[nodiscard]] bool openPacketPayload(const PacketOpener& opener, std::span<std::uint8_t> packet, std::size_t pnOffset,
                                     const UnprotectedHeader& header) noexcept;

}  // namespace corvalis::quic
