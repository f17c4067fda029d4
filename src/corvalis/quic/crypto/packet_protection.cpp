/*
 * Encrypts and authenticates QUIC packets in place and reverses it, with a separate masking layer
 * over the first byte and the packet number. The suite given at construction picks both the AEAD
 * and the header-protection cipher, and every later call uses those two contexts and the fixed IV.
 * Sending seals first and masks the header second, because the mask is drawn from ciphertext.
 * Receiving runs the other way: unmask, rebuild the full packet number, then open. The throwing,
 * optional and Result variants are wrappers around the same noexcept in-place operations.
 */
#include "corvalis/quic/crypto/packet_protection.h"

#include <cstring>

#include "corvalis/quic/crypto/key_material.h"

namespace corvalis::quic {

namespace {

crypto::AeadAlgorithm aeadFor(QUICCipherSuite suite) {
    switch (suite) {
        case QUICCipherSuite::aes128GcmSha256: return crypto::AeadAlgorithm::aes128Gcm;
        case QUICCipherSuite::aes256GcmSha384: return crypto::AeadAlgorithm::aes256Gcm;
        case QUICCipherSuite::chacha20Poly1305Sha256: return crypto::AeadAlgorithm::chacha20Poly1305;
    }
    // Reached only when suite matches none of the cases above.
    return crypto::AeadAlgorithm::aes128Gcm;
}

// Both AES suites share one class, which passes hp straight to its block cipher, so
// aes256GcmSha384 needs no branch of its own.
std::unique_ptr<HeaderProtection> headerProtectionFor(QUICCipherSuite suite, std::span<const std::uint8_t> hp) {
    if (suite == QUICCipherSuite::chacha20Poly1305Sha256) return std::make_unique<ChaCha20HeaderProtection>(hp);
    // AES-ECB of the sample under a 16-byte (AES-128) or 32-byte (AES-256) key.
    return std::make_unique<AES128HeaderProtection>(hp);
}

}  // namespace

HeaderProtectionMask HeaderProtection::mask(std::span<const std::uint8_t> sample) const {
    // Testing the length here gives a short sample its own error; a false from the two-argument
    // overload below then means that the cipher failed.
    if (sample.size() < headerProtectionSampleLength) {
        throw PacketProtectionError(CryptoError::insufficientSample(16, static_cast<int>(sample.size())));
    }
    HeaderProtectionMask out{};
    if (!mask(sample, out)) throw PacketProtectionError(CryptoError::headerProtectionFailed());
    return out;
}

// Fallback for ciphers without a batch call: one virtual mask call per 16-byte block. Only the
// first 5 bytes of each output block are written, the other 11 keep what they held. Two empty
// spans succeed, and a failure part way leaves the earlier blocks already written.
bool HeaderProtection::masks(std::span<const std::uint8_t> samples, std::span<std::uint8_t> out) const noexcept {
    if (samples.size() % headerProtectionSampleLength != 0 || out.size() != samples.size()) return false;
    for (std::size_t at = 0; at < samples.size(); at += headerProtectionSampleLength) {
        // The mask is built in a local and copied afterwards, so out may be the same memory as
        // samples: block i is read in full before it is overwritten.
        HeaderProtectionMask m{};
        if (!mask(samples.subspan(at, headerProtectionSampleLength), m)) return false;
        std::memcpy(out.data() + at, m.data(), m.size());
    }
    return true;
}

AES128HeaderProtection::AES128HeaderProtection(std::span<const std::uint8_t> key) : cipher_(key) {}

bool AES128HeaderProtection::mask(std::span<const std::uint8_t> sample, HeaderProtectionMask& out) const noexcept {
    if (sample.size() < headerProtectionSampleLength) return false;
    // The cipher yields a whole 16-byte block, while out holds 5 bytes, so the block needs its own
    // buffer and only its start is kept.
    std::array<std::uint8_t, 16> block{};
    if (!cipher_.encryptBlock(sample.first(16), block)) return false;
    std::memcpy(out.data(), block.data(), out.size());
    return true;
}

bool AES128HeaderProtection::masks(std::span<const std::uint8_t> samples, std::span<std::uint8_t> out) const noexcept {
    // AES-ECB masks each 16-byte block on its own: all samples go through the cipher at once.
    return samples.size() % headerProtectionSampleLength == 0 && cipher_.encryptBlocks(samples, out);
}

namespace {
// Checks the length inside the member initializer, so a wrong key throws before any cipher object
// is built from it.
crypto::ChaCha20Cipher chachaCipher(std::span<const std::uint8_t> key) {
    if (key.size() != 32) throw ChaCha20Error(ChaCha20Error::Kind::invalidKeyLength, 32, static_cast<int>(key.size()));
    return crypto::ChaCha20Cipher(key);
}
}  // namespace

ChaCha20HeaderProtection::ChaCha20HeaderProtection(std::span<const std::uint8_t> key) : cipher_(chachaCipher(key)) {}

bool ChaCha20HeaderProtection::mask(std::span<const std::uint8_t> sample, HeaderProtectionMask& out) const noexcept {
    if (sample.size() < headerProtectionSampleLength) return false;
    // Counter: sample bytes 0..3, little-endian; nonce: bytes 4..15.
    const std::uint32_t counter = static_cast<std::uint32_t>(sample[0]) | static_cast<std::uint32_t>(sample[1]) << 8 |
                                  static_cast<std::uint32_t>(sample[2]) << 16 |
                                  static_cast<std::uint32_t>(sample[3]) << 24;
    // A sample starting 01 02 00 00 gives counter 0x00000201, which is 513. Only the first 16
    // bytes matter, so a longer sample yields the same mask.
    return cipher_.keystream(counter, sample.subspan(4, 12), out);
}

std::array<std::uint8_t, 64> chaCha20Block(std::span<const std::uint8_t> key, std::uint32_t counter,
                                           std::span<const std::uint8_t> nonce) {
    if (key.size() != 32) throw ChaCha20Error(ChaCha20Error::Kind::invalidKeyLength, 32, static_cast<int>(key.size()));
    if (nonce.size() != 12) {
        throw ChaCha20Error(ChaCha20Error::Kind::invalidNonceLength, 12, static_cast<int>(nonce.size()));
    }
    // The crypto:: qualifier is required: without it the name would resolve to this function and
    // recurse.
    return crypto::chaCha20Block(key, counter, nonce);
}

void applyHeaderMask(const HeaderProtectionMask& mask, std::uint8_t& firstByte,
                     std::span<std::uint8_t> packetNumberBytes) noexcept {
    // The top bit lies outside both bit masks, so it survives masking and selects the same width
    // when the mask is removed. With mask[0] = 0xff, a long first byte 0xc3 becomes 0xcc, and a
    // second pass restores 0xc3.
    const std::uint8_t bits = (firstByte & 0x80) != 0 ? 0x0f : 0x1f;
    firstByte ^= static_cast<std::uint8_t>(mask[0] & bits);
    // The mask has five bytes, one spent on the first byte, so the cap of 4 keeps mask[1 + i] in
    // range. Bytes past the fourth stay untouched.
    const std::size_t n = packetNumberBytes.size() < 4 ? packetNumberBytes.size() : 4;
    for (std::size_t i = 0; i < n; ++i) packetNumberBytes[i] ^= mask[1 + i];
}

std::array<std::uint8_t, 12> PacketProtectionKeys::checkedIV(std::span<const std::uint8_t> iv) {
    if (iv.size() != ivLength) throw PacketProtectionError(CryptoError::invalidIVLength(12, static_cast<int>(iv.size())));
    std::array<std::uint8_t, 12> out{};
    std::memcpy(out.data(), iv.data(), 12);
    return out;
}

// Members initialize in declaration order, so a bad IV throws before either cipher is set up. If
// the header-protection key is then refused, the AEAD already made is released by its unique_ptr.
PacketProtectionKeys::PacketProtectionKeys(QUICCipherSuite suite, std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> iv, std::span<const std::uint8_t> hp)
    : suite_(suite),
      iv_(checkedIV(iv)),
      aead_(std::make_unique<crypto::Aead>(aeadFor(suite), key)),
      hp_(headerProtectionFor(suite, hp)) {}

void PacketProtectionKeys::nonce(std::uint64_t packetNumber, std::array<std::uint8_t, 12>& out) const noexcept {
    out = iv_;
    // The packet number goes in big-endian, lowest byte last: 0x0102 changes out[11] by 0x02 and
    // out[10] by 0x01, and bytes 0 to 3 are always plain IV. Equal packet numbers give equal
    // nonces, so a number must not be sealed twice under one key.
    for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<std::uint8_t>(packetNumber >> (8 * i));
}

bool PacketSealer::applyHeaderProtectionInPlace(std::span<const std::uint8_t> sample, std::uint8_t& firstByte,
                                         std::span<std::uint8_t> packetNumberBytes) const noexcept {
    HeaderProtectionMask m{};
    // On failure the header bytes have not been touched yet.
    if (!hp_->mask(sample, m)) return false;
    applyHeaderMask(m, firstByte, packetNumberBytes);
    return true;
}

// The header must be passed unmasked, with its packet-number bytes in place, since the opener
// authenticates it in that form.
bool PacketSealer::sealInPlace(std::uint64_t packetNumber, std::span<const std::uint8_t> header,
                               std::span<std::uint8_t> payload, std::span<std::uint8_t> tag) const noexcept {
    std::array<std::uint8_t, 12> n{};
    nonce(packetNumber, n);
    return aead_->seal(n, header, payload, tag);
}

Bytes PacketSealer::seal(ByteSpan plaintext, std::uint64_t packetNumber, ByteSpan header) const {
    // Sized once for ciphertext and tag: 100 plaintext bytes give 116, with the tag in bytes 100
    // to 115. Empty plaintext still yields a 16-byte tag.
    std::vector<std::uint8_t> out(plaintext.size() + aeadTagLength);
    // An empty span may hold a null pointer, which memcpy must not receive even for zero bytes.
    if (!plaintext.empty()) std::memcpy(out.data(), plaintext.data(), plaintext.size());
    const std::span<std::uint8_t> all(out);
    if (!sealInPlace(packetNumber, header, all.first(plaintext.size()), all.last(aeadTagLength))) {
        throw PacketProtectionError(CryptoError::aeadFailed());
    }
    return out;
}

// XORs all of packetNumberBytes, up to four, whatever length the unmasked first byte then shows. A
// caller that passes four bytes for a shorter packet number has also altered ciphertext, which
// must be restored before opening.
bool PacketOpener::removeHeaderProtectionInPlace(std::span<const std::uint8_t> sample, std::uint8_t& firstByte,
                                          std::span<std::uint8_t> packetNumberBytes) const noexcept {
    HeaderProtectionMask m{};
    if (!hp_->mask(sample, m)) return false;
    applyHeaderMask(m, firstByte, packetNumberBytes);
    return true;
}

bool PacketOpener::openInPlace(std::uint64_t packetNumber, std::span<const std::uint8_t> header,
                               std::span<std::uint8_t> payload, std::span<const std::uint8_t> tag) const noexcept {
    std::array<std::uint8_t, 12> n{};
    nonce(packetNumber, n);
    return aead_->open(n, header, payload, tag);
}

std::optional<Bytes> PacketOpener::open(ByteSpan ciphertext, std::uint64_t packetNumber, ByteSpan header) const {
    // Keeps the subtraction below from wrapping. Exactly 16 bytes passes as a bare tag, and if it
    // authenticates the result is an engaged optional holding an empty buffer.
    if (ciphertext.size() < aeadTagLength) return std::nullopt;
    const std::size_t n = ciphertext.size() - aeadTagLength;
    // Decryption happens in this copy, so the caller's ciphertext is unchanged on success and on
    // failure.
    std::vector<std::uint8_t> out(ciphertext.begin(), ciphertext.begin() + static_cast<std::ptrdiff_t>(n));
    if (!openInPlace(packetNumber, header, out, ciphertext.last(aeadTagLength))) return std::nullopt;
    return out;
}

Result<void, WireError> PacketSealer::applyHeaderProtection(ByteSpan sample, std::uint8_t& firstByte,
                                                           MutableByteSpan packetNumberBytes) {
    if (sample.size() < headerProtectionSampleLength) {
        return fail(CryptoError::insufficientSample(16, static_cast<int>(sample.size())));
    }
    if (!applyHeaderProtectionInPlace(sample, firstByte, packetNumberBytes)) {
        return fail(CryptoError::headerProtectionFailed());
    }
    return {};
}

Result<void, WireError> PacketSealer::seal(std::uint64_t packetNumber, ByteSpan header, MutableByteSpan payload,
                                          MutableByteSpan tag) {
    // The tag length is tested first, so a wrong one is reported before payload is encrypted.
    if (tag.size() != aeadTagLength || !sealInPlace(packetNumber, header, payload, tag)) {
        return fail(CryptoError::aeadFailed());
    }
    return {};
}

Result<void, WireError> PacketOpener::removeHeaderProtection(ByteSpan sample, std::uint8_t& firstByte,
                                                            MutableByteSpan packetNumberBytes) {
    if (sample.size() < headerProtectionSampleLength) {
        return fail(CryptoError::insufficientSample(16, static_cast<int>(sample.size())));
    }
    if (!removeHeaderProtectionInPlace(sample, firstByte, packetNumberBytes)) {
        return fail(CryptoError::headerProtectionFailed());
    }
    return {};
}

Result<void, WireError> PacketOpener::open(std::uint64_t packetNumber, ByteSpan header, MutableByteSpan ciphertext) {
    // The order of the two tests matters: the size check stops the subtraction from wrapping. On
    // success the plaintext fills all but the last 16 bytes of ciphertext.
    if (ciphertext.size() < aeadTagLength ||
        !openInPlace(packetNumber, header, ciphertext.first(ciphertext.size() - aeadTagLength),
                     ciphertext.last(aeadTagLength))) {
        return fail(QUICError(QUICError::Kind::decryptionFailed));
    }
    return {};
}

AES128GCMSealer::AES128GCMSealer(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                 std::span<const std::uint8_t> hp)
    : PacketSealer(QUICCipherSuite::aes128GcmSha256, key, iv, hp) {}
// Delegates to the span constructor, so stored key material passes the same length checks as
// separate spans.
AES128GCMSealer::AES128GCMSealer(const KeyMaterial& m) : AES128GCMSealer(m.key, m.iv, m.hp) {}

AES128GCMOpener::AES128GCMOpener(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                 std::span<const std::uint8_t> hp)
    : PacketOpener(QUICCipherSuite::aes128GcmSha256, key, iv, hp) {}
AES128GCMOpener::AES128GCMOpener(const KeyMaterial& m) : AES128GCMOpener(m.key, m.iv, m.hp) {}

AES256GCMSealer::AES256GCMSealer(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                 std::span<const std::uint8_t> hp)
    : PacketSealer(QUICCipherSuite::aes256GcmSha384, key, iv, hp) {}
AES256GCMSealer::AES256GCMSealer(const KeyMaterial& m) : AES256GCMSealer(m.key, m.iv, m.hp) {}

AES256GCMOpener::AES256GCMOpener(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                 std::span<const std::uint8_t> hp)
    : PacketOpener(QUICCipherSuite::aes256GcmSha384, key, iv, hp) {}
AES256GCMOpener::AES256GCMOpener(const KeyMaterial& m) : AES256GCMOpener(m.key, m.iv, m.hp) {}

// The header-protection key is checked last, after IV and AEAD key, and a length other than 32
// surfaces as ChaCha20Error rather than PacketProtectionError.
ChaCha20Poly1305Sealer::ChaCha20Poly1305Sealer(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                               std::span<const std::uint8_t> hp)
    : PacketSealer(QUICCipherSuite::chacha20Poly1305Sha256, key, iv, hp) {}
ChaCha20Poly1305Sealer::ChaCha20Poly1305Sealer(const KeyMaterial& m) : ChaCha20Poly1305Sealer(m.key, m.iv, m.hp) {}

ChaCha20Poly1305Opener::ChaCha20Poly1305Opener(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                               std::span<const std::uint8_t> hp)
    : PacketOpener(QUICCipherSuite::chacha20Poly1305Sha256, key, iv, hp) {}
ChaCha20Poly1305Opener::ChaCha20Poly1305Opener(const KeyMaterial& m) : ChaCha20Poly1305Opener(m.key, m.iv, m.hp) {}

std::uint64_t expandPacketNumber(std::uint64_t largestPN, std::uint64_t truncated, std::size_t length) noexcept {
    const unsigned bits = static_cast<unsigned>(length * 8);
    const std::uint64_t expected = largestPN + 1;
    // The shift needs length below 8; removePacketHeaderProtection passes 1 to 4.
    const std::uint64_t win = std::uint64_t{1} << bits;
    const std::uint64_t hwin = win / 2;
    const std::uint64_t mask = win - 1;
    // Takes the high bits from the expected number and the low bits from the wire, which can land
    // one window off.
    const std::uint64_t candidate = (expected & ~mask) | truncated;
    // Adding hwin on the left avoids an unsigned underflow for small expected values. With
    // largestPN 254 and one byte 0x01, expected is 255 and candidate 1; 1 + 128 <= 255, so the
    // result is 257. The second test keeps the result below 2^62.
    if (candidate + hwin <= expected && candidate < (std::uint64_t{1} << 62) - win) return candidate + win;
    // The opposite case, a late packet from the previous window: largestPN 256 and byte 0xff give
    // candidate 511, above 257 + 128, so the result is 255. The second test prevents going below
    // zero.
    if (candidate > expected + hwin && candidate >= win) return candidate - win;
    return candidate;
}

bool protectPacket(const PacketSealer& sealer, std::span<std::uint8_t> packet, std::size_t pnOffset,
                   std::uint64_t packetNumber) noexcept {
    if (packet.empty() || pnOffset >= packet.size()) return false;
    // Must be read before masking, which scrambles these two bits. The caller has already written
    // the truncated number into the packet; packetNumber itself only feeds the nonce.
    const std::size_t pnLength = (packet[0] & 0x03u) + 1;
    // The sample starts 4 bytes after pnOffset whatever the real length, because a receiver does
    // not know that length yet. With pnOffset 20 the packet needs 40 bytes, so a one-byte packet
    // number requires at least 3 payload bytes.
    if (packet.size() < pnOffset + 4 + headerProtectionSampleLength ||
        packet.size() < pnOffset + pnLength + aeadTagLength) {
        return false;
    }
    const std::size_t payloadStart = pnOffset + pnLength;
    const std::size_t tagStart = packet.size() - aeadTagLength;
    if (!sealer.sealInPlace(packetNumber, packet.first(payloadStart),
                            packet.subspan(payloadStart, tagStart - payloadStart), packet.subspan(tagStart))) {
        return false;
    }
    // Has to follow sealing, since the sample is ciphertext and the associated data was the
    // unmasked header. If this step fails, the packet is left encrypted but unmasked.
    return sealer.applyHeaderProtectionInPlace(packet.subspan(pnOffset + 4, headerProtectionSampleLength), packet[0],
                                        packet.subspan(pnOffset, pnLength));
}

std::optional<UnprotectedHeader> removePacketHeaderProtection(const HeaderProtection& hp,
                                                              std::span<std::uint8_t> packet, std::size_t pnOffset,
                                                              std::uint64_t largestPN) noexcept {
    // Also guarantees that packet[0] exists, as the sum is at least 20.
    if (packet.size() < pnOffset + 4 + headerProtectionSampleLength) return std::nullopt;
    HeaderProtectionMask m{};
    if (!hp.mask(packet.subspan(pnOffset + 4, headerProtectionSampleLength), m)) return std::nullopt;
    std::uint8_t first = packet[0];
    const std::uint8_t bits = (first & 0x80) != 0 ? 0x0f : 0x1f;
    first ^= static_cast<std::uint8_t>(m[0] & bits);
    // The length becomes readable only once the first byte is unmasked, so the mask is applied in
    // two stages and exactly pnLength bytes are changed, leaving the ciphertext behind them
    // intact.
    const std::size_t pnLength = (first & 0x03u) + 1;
    packet[0] = first;
    std::uint64_t truncated = 0;
    for (std::size_t i = 0; i < pnLength; ++i) {
        packet[pnOffset + i] ^= m[1 + i];
        // Big-endian accumulation: bytes 0x12 0x34 give 0x1234.
        truncated = truncated << 8 | packet[pnOffset + i];
    }
    // Nothing is authenticated at this point; the header and number can be relied on only after
    // openPacketPayload returns true.
    return UnprotectedHeader{first, expandPacketNumber(largestPN, truncated, pnLength), pnLength};
}

bool openPacketPayload(const PacketOpener& opener, std::span<std::uint8_t> packet, std::size_t pnOffset,
                       const UnprotectedHeader& header) noexcept {
    const std::size_t payloadStart = pnOffset + header.packetNumberLength;
    // Ensures that tagStart is not before payloadStart, so the payload length cannot wrap.
    if (packet.size() < payloadStart + aeadTagLength) return false;
    const std::size_t tagStart = packet.size() - aeadTagLength;
    // The associated data is the header as now stored in packet, so removePacketHeaderProtection
    // must have run on this buffer with the same pnOffset. A wrongly expanded packet number gives
    // a different nonce and fails authentication.
    return opener.openInPlace(header.packetNumber, packet.first(payloadStart),
                              packet.subspan(payloadStart, tagStart - payloadStart), packet.subspan(tagStart));
}

}  // namespace corvalis::quic
