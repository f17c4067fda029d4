#pragma once
// The two raw ciphers behind QUIC header protection (RFC 9001 section 5.4), over OpenSSL 3:
// one AES block in ECB mode, and ChaCha20 keystream. Each object keeps its keyed cipher context,
// so computing a mask allocates nothing. One object may be used from several threads: a call that
// finds the cached context busy works on a context of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "corvalis/common/crypto/digest.h"

namespace corvalis::crypto {

/// AES (128, 192 or 256 by key length) on single 16-byte blocks, no IV, no padding.
class AesBlockCipher {
public:
    /// Throws CryptoError for a key that is not 16, 24 or 32 bytes.
    explicit AesBlockCipher(std::span<const std::uint8_t> key);
    ~AesBlockCipher();
    AesBlockCipher(AesBlockCipher&&) noexcept;
    AesBlockCipher& operator=(AesBlockCipher&&) noexcept;

    /// Encrypts one block (the first 16 bytes of in) into out (16 bytes). False when the library fails.
    [[nodiscard]] bool encryptBlock(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const noexcept;
    /// Encrypts the blocks of in (a multiple of 16 bytes, at most 1 MiB) into out (as long; it may be
    /// in itself) in one library call. False for other lengths or when the library fails.
    [[nodiscard]] bool encryptBlocks(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// ChaCha20 (RFC 8439) keystream under a 32-byte key.
class ChaCha20Cipher {
public:
    /// Throws CryptoError for a key that is not 32 bytes.
    explicit ChaCha20Cipher(std::span<const std::uint8_t> key);
    ~ChaCha20Cipher();
    ChaCha20Cipher(ChaCha20Cipher&&) noexcept;
    ChaCha20Cipher& operator=(ChaCha20Cipher&&) noexcept;

    /// Writes out.size() keystream bytes (at most 64: one block) for the block counter and the
    /// 12-byte nonce. False when the nonce is not 12 bytes or the library fails.
    [[nodiscard]] bool keystream(std::uint32_t counter, std::span<const std::uint8_t> nonce,
                                 std::span<std::uint8_t> out) const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// One ChaCha20 block (64 bytes) of key, counter and nonce. Throws CryptoError for a key that is not
/// 32 bytes or a nonce that is not 12 bytes.
std::array<std::uint8_t, 64> chaCha20Block(std::span<const std::uint8_t> key, std::uint32_t counter,
                                           std::span<const std::uint8_t> nonce);

}  // namespace corvalis::crypto
