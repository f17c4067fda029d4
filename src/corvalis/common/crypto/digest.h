#pragma once
// Message digests over OpenSSL 3 libcrypto.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvalis::crypto {

/// Failure inside the cryptographic library; the text names the operation.
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha384Digest = std::array<std::uint8_t, 48>;

enum class DigestAlgorithm { sha256, sha384 };

/// Streaming hash. Feed with update(), read once with finish().
class Hasher {
public:
    explicit Hasher(DigestAlgorithm algorithm);
    ~Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    /// Copy of the running state (a transcript hash can be read mid-way).
    [[nodiscard]] Hasher clone() const;

    void update(std::span<const std::uint8_t> data);
    void update(std::string_view data) {
        update({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    }
    /// Writes the digest into out (digestSize() bytes) and resets the hasher.
    void finish(std::span<std::uint8_t> out);
    [[nodiscard]] std::size_t digestSize() const;
    [[nodiscard]] DigestAlgorithm algorithm() const { return algorithm_; }

private:
    struct State;
    Hasher(DigestAlgorithm algorithm, std::unique_ptr<State> state);
    DigestAlgorithm algorithm_;
    std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
Sha384Digest sha384(std::span<const std::uint8_t> data);

/// Lower-case hexadecimal text of bytes.
std::string toHex(std::span<const std::uint8_t> bytes);

}  // namespace corvalis::crypto
