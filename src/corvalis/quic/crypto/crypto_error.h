#pragma once
// Errors of the packet-protection layer. They name their case and payload; they carry no text of
// their own beyond that.

#include <stdexcept>
#include <string>

namespace corvalis::quic {

class CryptoError : public std::runtime_error {
public:
    enum class Kind { invalidIVLength, insufficientSample, unsupportedPlatform, headerProtectionFailed, aeadFailed };

    static CryptoError invalidIVLength(int expected, int actual) {
        return CryptoError(Kind::invalidIVLength, expected, actual, {});
    }
    static CryptoError insufficientSample(int expected, int actual) {
        return CryptoError(Kind::insufficientSample, expected, actual, {});
    }
    static CryptoError unsupportedPlatform(std::string detail) {
        return CryptoError(Kind::unsupportedPlatform, 0, 0, std::move(detail));
    }
    static CryptoError headerProtectionFailed() { return CryptoError(Kind::headerProtectionFailed, 0, 0, {}); }
    static CryptoError aeadFailed() { return CryptoError(Kind::aeadFailed, 0, 0, {}); }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] int expected() const noexcept { return expected_; }
    [[nodiscard]] int actual() const noexcept { return actual_; }
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }

private:
    CryptoError(Kind kind, int expected, int actual, std::string detail)
        : std::runtime_error(text(kind, expected, actual, detail)),
          kind_(kind),
          expected_(expected),
          actual_(actual),
          detail_(std::move(detail)) {}

    static std::string text(Kind kind, int expected, int actual, const std::string& detail) {
        const auto pair = "(expected: " + std::to_string(expected) + ", actual: " + std::to_string(actual) + ")";
        switch (kind) {
            case Kind::invalidIVLength: return "invalidIVLength" + pair;
            case Kind::insufficientSample: return "insufficientSample" + pair;
            case Kind::unsupportedPlatform: return "unsupportedPlatform(" + detail + ")";
            case Kind::headerProtectionFailed: return "headerProtectionFailed";
            case Kind::aeadFailed: return "aeadFailed";
        }
        return "cryptoError";
    }

    Kind kind_;
    int expected_;
    int actual_;
    std::string detail_;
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
