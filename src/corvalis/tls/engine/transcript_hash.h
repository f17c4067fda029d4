#pragma once
// The running hash over the handshake messages (RFC 8446 section 4.4.1).
#include <cstddef>
#include <cstdint>

#include "corvalis/common/bytes.h"
#include "corvalis/common/crypto/digest.h"
#include "corvalis/tls/tls_code_points.h"

namespace corvalis::tls {

/// SHA-384 for TLS_AES_256_GCM_SHA384, SHA-256 for every other suite.
crypto::DigestAlgorithm hashAlgorithm(CipherSuite suite) noexcept;

class TranscriptHash {
public:
    /// SHA-256, nothing hashed.
    TranscriptHash();
    explicit TranscriptHash(CipherSuite cipherSuite);
    TranscriptHash(const TranscriptHash& other);
    TranscriptHash& operator=(const TranscriptHash& other);
    TranscriptHash(TranscriptHash&&) noexcept = default;
    TranscriptHash& operator=(TranscriptHash&&) noexcept = default;

    /// Adds one whole handshake message (4-byte header included) and counts it.
    void update(ByteSpan message);
    /// Adds bytes without counting them.
    void updateRaw(ByteSpan bytes);
    /// The digest of everything added so far; the running state stays usable.
    [[nodiscard]] Bytes currentHash() const;
    [[nodiscard]] std::size_t count() const noexcept { return messageCount_; }
    [[nodiscard]] std::size_t hashLength() const noexcept { return hashLength_; }
    [[nodiscard]] TranscriptHash copy() const { return *this; }

    /// The transcript that continues after a HelloRetryRequest: it starts with the
    /// synthetic message_hash message (254, 0, 0, hash length, hash).
    static TranscriptHash fromMessageHash(ByteSpan clientHello1Hash, CipherSuite cipherSuite);

private:
    crypto::Hasher hasher_;
    std::size_t messageCount_ = 0;
    std::size_t hashLength_ = 32;
};

/// The transcript of a handshake whose suite is already known to hash with SHA-384
/// (TLS_AES_256_GCM_SHA384): the same operations without the choice of hash.
class TranscriptHashSHA384 {
public:
    static constexpr std::size_t hashLength = 48;

    TranscriptHashSHA384() : transcript_(CipherSuite::tls_aes_256_gcm_sha384) {}

    /// Adds one whole handshake message (4-byte header included) and counts it.
    void update(ByteSpan message) { transcript_.update(message); }
    /// Adds bytes without counting them.
    void updateRaw(ByteSpan bytes) { transcript_.updateRaw(bytes); }
    /// The SHA-384 digest of everything added so far; the running state stays usable.
    [[nodiscard]] Bytes currentHash() const { return transcript_.currentHash(); }
    [[nodiscard]] std::size_t count() const noexcept { return transcript_.count(); }
    [[nodiscard]] TranscriptHashSHA384 copy() const { return *this; }

private:
    TranscriptHash transcript_;
};

}  // namespace corvalis::tls
