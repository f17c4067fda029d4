#pragma once
// Exceptions of the packet-protection layer for failures outside the per-packet path (building a
// sealer or opener, the copying helper forms). Per-packet operations report CryptoError values
// (corvalis/quic/core/wire_error.h) instead.

#include <stdexcept>
#include <string>

#include "corvalis/quic/core/wire_error.h"

namespace corvalis::quic {

/// Carries a CryptoError; what() is its description.
class PacketProtectionError : public std::runtime_error {
public:
    explicit PacketProtectionError(CryptoError error) : std::runtime_error(error.description()), error_(std::move(error)) {}
    [[nodiscard]] const CryptoError& error() const noexcept { return error_; }

private:
    CryptoError error_;
};

class ChaCha20Error : public std::runtime_error {
public:
    enum class Kind { invalidKeyLength, invalidNonceLength, invalidSampleLength };

    ChaCha20Error(Kind kind, int expected, int actual)
        : std::runtime_error(std::string(kind == Kind::invalidKeyLength     ? "invalidKeyLength"
                                         : kind == Kind::invalidNonceLength ? "invalidNonceLength"
                                                                            : "invalidSampleLength") +
                             "(expected: " + std::to_string(expected) + ", actual: " + std::to_string(actual) + ")"),
          kind_(kind),
          expected_(expected),
          actual_(actual) {}

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] int expected() const noexcept { return expected_; }
    [[nodiscard]] int actual() const noexcept { return actual_; }

private:
    Kind kind_;
    int expected_;
    int actual_;
};

}  // namespace corvalis::quic
