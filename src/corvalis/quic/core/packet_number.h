#pragma once
// Packet numbers and their truncation and expansion (RFC 9000 section
// 17.1 and appendices A.2, A.3).

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace corvalis::quic {

struct PacketNumber {
    static constexpr std::uint64_t maxValue = 0x3FFFFFFFFFFFFFFFull;
    static constexpr std::uint64_t initial = 0;

    std::uint64_t rawValue = 0;

    constexpr PacketNumber() noexcept = default;
    constexpr PacketNumber(std::uint64_t value) noexcept : rawValue(value) {}

    /// These three stop the process on 64-bit overflow, which packet
    /// numbers below 2^62 never reach.
    [[nodiscard]] PacketNumber next() const noexcept;
    [[nodiscard]] std::int64_t distance(PacketNumber to) const noexcept;
    [[nodiscard]] PacketNumber advanced(std::int64_t by) const noexcept;

    /// 4 without an acknowledgement; else by the distance from largestAcked
    /// (wrapping, so a number below it gives 4).
    [[nodiscard]] int encodedLength(std::optional<PacketNumber> largestAcked) const noexcept;

    class Range {
    public:
        class Iterator {
        public:
            using value_type = PacketNumber;
            using difference_type = std::ptrdiff_t;
            constexpr Iterator() noexcept = default;
            constexpr explicit Iterator(std::uint64_t v) noexcept : v_(v) {}
            constexpr PacketNumber operator*() const noexcept { return PacketNumber(v_); }
            constexpr Iterator& operator++() noexcept {
                ++v_;
                return *this;
            }
            constexpr Iterator operator++(int) noexcept {
                Iterator old = *this;
                ++v_;
                return old;
            }
            friend constexpr bool operator==(Iterator, Iterator) noexcept = default;

        private:
            std::uint64_t v_ = 0;
        };
        constexpr Range(std::uint64_t first, std::uint64_t end) noexcept : first_(first), end_(end) {}
        [[nodiscard]] constexpr Iterator begin() const noexcept { return Iterator(first_); }
        [[nodiscard]] constexpr Iterator end() const noexcept { return Iterator(end_); }
        [[nodiscard]] constexpr std::uint64_t size() const noexcept { return end_ - first_; }

    private:
        std::uint64_t first_, end_;
    };
    /// self up to, not including, other (other must not be below self).
    [[nodiscard]] constexpr Range until(PacketNumber other) const noexcept { return Range(rawValue, other.rawValue); }
    /// self up to and including other.
    [[nodiscard]] constexpr Range through(PacketNumber other) const noexcept {
        return Range(rawValue, other.rawValue + 1);
    }

    /// "PN(5)".
    [[nodiscard]] std::string description() const;
    /// "PacketNumber(5)".
    [[nodiscard]] std::string debugDescription() const;

    friend constexpr bool operator==(PacketNumber, PacketNumber) noexcept = default;
    friend constexpr auto operator<=>(PacketNumber, PacketNumber) noexcept = default;
};

namespace PacketNumberEncoding {

struct Truncated {
    std::array<std::uint8_t, 4> bytes{};  // the first `length` bytes are used
    int length = 0;
};

/// The RFC 9000 appendix A.2 rule: enough bytes for twice the distance from
/// the largest acknowledged number (or from -1 without one).
Truncated encode(std::uint64_t fullPacketNumber, std::optional<std::uint64_t> largestAcked) noexcept;

/// RFC 9000 appendix A.3: the packet number closest to largestPN + 1 whose
/// low 8 * length bits are `truncated`. length is 1 to 4.
std::uint64_t decode(std::uint64_t truncated, int length, std::uint64_t largestPN) noexcept;

}  // namespace PacketNumberEncoding

}  // namespace corvalis::quic

template <>
struct std::hash<corvalis::quic::PacketNumber> {
    std::size_t operator()(corvalis::quic::PacketNumber p) const noexcept { return std::hash<std::uint64_t>{}(p.rawValue); }
};
