/*
 * Seals and opens packet payloads in place and masks header bytes, with one key, IV and header
 * protection key fixed at construction. Applying and removing header protection are the same XOR,
 * so both go through mask, while seal and open share the nonce built from the packet number.
 * Callers have to seal before masking, because the sample is ciphertext, and unmask before
 * opening, because the packet number goes into the nonce.
 */
#pragma once
// A packet-protection pair over the crypto facade, for driving the packet
// codec in tests with the keys that the RFC appendices give.

#include <array>
#include <optional>

#include "corvalis/common/crypto/aead.h"
#include "corvalis/common/crypto/mask_cipher.h"
#include "corvalis/quic/core/packet_protection.h"

namespace corvalis::quic::test {

class TestProtection final : public PacketSealerProtocol, public PacketOpenerProtocol {
public:
    TestProtection(crypto::AeadAlgorithm algorithm, const Bytes& key, const Bytes& iv, const Bytes& hp)
        : aead_(algorithm, key), iv_(iv) {
        // One of the two ciphers is filled here, and mask relies on that: it tests aes_ and
        // otherwise dereferences chacha_ without a check.
        if (algorithm == crypto::AeadAlgorithm::chacha20Poly1305) {
            chacha_.emplace(hp);
        } else {
            aes_.emplace(hp);
        }
    }

    Result<void, WireError> applyHeaderProtection(ByteSpan sample, std::uint8_t& firstByte,
                                                  MutableByteSpan pn) override {
        return mask(sample, firstByte, pn);
    }
    Result<void, WireError> removeHeaderProtection(ByteSpan sample, std::uint8_t& firstByte,
                                                   MutableByteSpan pn) override {
        return mask(sample, firstByte, pn);
    }
    Result<void, WireError> seal(std::uint64_t packetNumber, ByteSpan header, MutableByteSpan payload,
                                 MutableByteSpan tag) override {
        // Counted before the attempt, so a seal that fails counts too.
        ++sealCount;
        auto nonce = makeNonce(packetNumber);
        if (!aead_.seal(nonce, header, payload, tag)) return fail(CryptoError::aeadFailed());
        return {};
    }
    Result<void, WireError> open(std::uint64_t packetNumber, ByteSpan header, MutableByteSpan ciphertext) override {
        // Without this check the unsigned subtraction below would wrap for input shorter than a
        // tag. Exactly 16 bytes pass as an empty payload followed by its tag.
        if (ciphertext.size() < 16) return fail(QUICError(QUICError::Kind::decryptionFailed));
        auto nonce = makeNonce(packetNumber);
        const std::size_t n = ciphertext.size() - 16;
        if (!aead_.open(nonce, header, ciphertext.first(n), ciphertext.subspan(n)))
            return fail(QUICError(QUICError::Kind::decryptionFailed));
        return {};
    }

    int sealCount = 0;

private:
    std::array<std::uint8_t, 12> makeNonce(std::uint64_t pn) const {
        std::array<std::uint8_t, 12> nonce{};
        // The IV may hold at most 12 bytes, since the copy is bounded by iv_ and not by the nonce.
        std::copy(iv_.begin(), iv_.end(), nonce.begin());
        // The packet number is XORed big-endian into the last eight bytes: 0x1234 puts 0x34 into
        // nonce[11] and 0x12 into nonce[10]. Bytes 0 to 3 stay those of the IV.
        for (int i = 0; i < 8; ++i) nonce[static_cast<std::size_t>(11 - i)] ^= static_cast<std::uint8_t>(pn >> (8 * i));
        return nonce;
    }
    Result<void, WireError> mask(ByteSpan sample, std::uint8_t& firstByte, MutableByteSpan pn) {
        if (sample.size() < 16) return fail(CryptoError::insufficientSample(16, static_cast<int>(sample.size())));
        std::array<std::uint8_t, 16> block{};
        if (aes_) {
            if (!aes_->encryptBlock(sample.first(16), block)) return fail(CryptoError::headerProtectionFailed());
        } else {
            // ChaCha20 reads the sample as a little-endian block counter followed by a 12-byte
            // nonce, so leading bytes 01 00 00 00 give counter 1. Five keystream bytes are enough:
            // one for the first byte and up to four for the packet number.
            const std::uint32_t counter = static_cast<std::uint32_t>(sample[0]) | (static_cast<std::uint32_t>(sample[1]) << 8) |
                                          (static_cast<std::uint32_t>(sample[2]) << 16) |
                                          (static_cast<std::uint32_t>(sample[3]) << 24);
            if (!chacha_->keystream(counter, sample.subspan(4, 12), std::span<std::uint8_t>(block).first(5)))
                return fail(CryptoError::headerProtectionFailed());
        }
        // Bit 0x80 is in neither mask, so both directions make the same choice. With block[0] =
        // 0xFF a long header's 0xC3 becomes 0xCC and a short header's 0x41 becomes 0x5E; a second
        // pass restores them.
        firstByte ^= block[0] & ((firstByte & 0x80) ? 0x0F : 0x1F);
        for (std::size_t i = 0; i < pn.size(); ++i) pn[i] ^= block[1 + i];
        return {};
    }

    crypto::Aead aead_;
    Bytes iv_;
    std::optional<crypto::AesBlockCipher> aes_;
    std::optional<crypto::ChaCha20Cipher> chacha_;
};

}  // namespace corvalis::quic::test
