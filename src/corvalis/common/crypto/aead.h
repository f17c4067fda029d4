#pragma once
// Authenticated encryption (AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305) over OpenSSL 3 libcrypto.
//
// An Aead holds one key. Its cipher context of each direction is keyed once, at that direction's
// first message, and reused for every later one, so sealing and opening in place allocate
// nothing. One object may be used from several threads: a call that finds the cached context
// busy works on a context of its own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "corvalis/common/crypto/digest.h"

namespace corvalis::crypto {

enum class AeadAlgorithm { aes128Gcm, aes256Gcm, chacha20Poly1305 };

inline constexpr std::size_t aeadTagLength = 16;
inline constexpr std::size_t aeadNonceLength = 12;

/// Key length of the algorithm: 16 for AES-128-GCM, 32 for the others.
std::size_t aeadKeyLength(AeadAlgorithm algorithm);

class Aead {
public:
    /// Throws CryptoError when the key has the wrong length. The cipher is keyed at the first
    /// message of each direction; when the library cannot key it, that seal or open fails.
    Aead(AeadAlgorithm algorithm, std::span<const std::uint8_t> key);
    ~Aead();
    Aead(Aead&&) noexcept;
    Aead& operator=(Aead&&) noexcept;
    Aead(const Aead&) = delete;
    Aead& operator=(const Aead&) = delete;

    [[nodiscard]] AeadAlgorithm algorithm() const { return algorithm_; }

    /// Encrypts data in place and writes the 16-byte tag. The nonce must be 12 bytes.
    /// Returns false only when the library fails.
    [[nodiscard]] bool seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                            std::span<std::uint8_t> data, std::span<std::uint8_t> tag) const noexcept;

    /// Checks the tag and decrypts data in place. Returns false when authentication fails (the data
    /// is then wiped) or the arguments are malformed.
    [[nodiscard]] bool open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                            std::span<std::uint8_t> data, std::span<const std::uint8_t> tag) const noexcept;

    /// Ciphertext followed by the tag, in one new buffer. Throws CryptoError when the library fails.
    [[nodiscard]] std::vector<std::uint8_t> seal(std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> aad,
                                                 std::span<const std::uint8_t> plaintext) const;

    /// Opens ciphertext-and-tag; nothing when it is shorter than the tag or does not authenticate.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> nonce,
                                                                std::span<const std::uint8_t> aad,
                                                                std::span<const std::uint8_t> sealed) const;

private:
    struct Impl;
    AeadAlgorithm algorithm_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvalis::crypto
