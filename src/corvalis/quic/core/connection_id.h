#pragma once
// QUIC connection IDs: 0 to 20 bytes, stored inline.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "corvalis/common/bytes.h"
#include "corvalis/common/data_reader.h"
#include "corvalis/common/result.h"

namespace corvalis::quic {

class ConnectionID {
public:
    static constexpr std::size_t maxLength = 20;

    struct ConnectionIDError {  // tooLong(length:maxAllowed:)
        int length;
        int maxAllowed;
        friend bool operator==(const ConnectionIDError&, const ConnectionIDError&) = default;
    };

    struct DecodeError {
        enum class Kind : std::uint8_t { invalidLength, insufficientData };
        Kind kind;
        int length = 0;  // the refused length, for invalidLength
        static DecodeError invalidLength(int length) { return {Kind::invalidLength, length}; }
        static DecodeError insufficientData() { return {Kind::insufficientData, 0}; }
        friend bool operator==(const DecodeError&, const DecodeError&) = default;
    };

    constexpr ConnectionID() noexcept = default;

    /// Fails with tooLong for more than 20 bytes.
    static Result<ConnectionID, ConnectionIDError> make(ByteSpan bytes) noexcept;
    /// Throws std::invalid_argument for more than 20 bytes (for IDs this
    /// process chose itself).
    explicit ConnectionID(ByteSpan bytes);

    /// length bytes from the system's secure random source; nothing when the
    /// length is negative or above 20.
    static std::optional<ConnectionID> random(int length);

    static const ConnectionID& empty() noexcept;

    [[nodiscard]] std::size_t length() const noexcept { return length_; }
    [[nodiscard]] bool isEmpty() const noexcept { return length_ == 0; }
    [[nodiscard]] ByteSpan bytes() const noexcept { return {bytes_.data(), length_}; }

    /// One length byte, then the bytes.
    [[nodiscard]] Bytes encode() const;
    void encode(Bytes& out) const;
    /// The bytes alone.
    void encodeBytes(Bytes& out) const;

    /// Long-header form: a length byte, then that many bytes.
    static Result<ConnectionID, DecodeError> decode(DataReader& reader) noexcept;
    /// Short-header form: length known to the receiver.
    static Result<ConnectionID, DecodeError> decodeBytes(DataReader& reader, std::size_t length) noexcept;

    /// "ConnectionID(a1b2)", or "ConnectionID(empty)".
    [[nodiscard]] std::string description() const;

    friend bool operator==(const ConnectionID& a, const ConnectionID& b) noexcept {
        return bytesEqual(a.bytes(), b.bytes());
    }
    friend bool operator<(const ConnectionID& a, const ConnectionID& b) noexcept {
        return std::lexicographical_compare(a.bytes().begin(), a.bytes().end(), b.bytes().begin(), b.bytes().end());
    }
    [[nodiscard]] std::size_t hash() const noexcept;

private:
    std::array<std::uint8_t, maxLength> bytes_{};
    std::uint8_t length_ = 0;
};

}  // namespace corvalis::quic

template <>
struct std::hash<corvalis::quic::ConnectionID> {
    std::size_t operator()(const corvalis::quic::ConnectionID& id) const noexcept { return id.hash(); }
};
