#pragma once
// The QUIC-specific options of the UDP socket with each platform's own
// numbers: don't-fragment for path MTU discovery (RFC 9000 section 14) and
// the options that report the ECN bits of received datagrams and set them on
// sent ones. Also the interface-MTU queries and the TOS-byte helpers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalis::quic {

/// One socket option to set: level, name, value, and a label for people.
struct SocketOptionDescriptor {
    std::int32_t level = 0;
    std::int32_t name = 0;
    std::int32_t value = 0;
    std::string label;

    /// The label, then "(level=", level, ", name=", name, ", value=", value, ")".
    [[nodiscard]] std::string description() const;
    friend bool operator==(const SocketOptionDescriptor&, const SocketOptionDescriptor&) = default;
};

struct PlatformSocketOptions {
    enum class AddressFamily : std::uint8_t { ipv4, ipv6 };

    /// In the order in which they are to be set.
    std::vector<SocketOptionDescriptor> options;
    bool dfEnabled = false;
    bool ecnEnabled = false;
    AddressFamily addressFamily = AddressFamily::ipv4;

    /// Don't-fragment first (when asked), then the option that reports the
    /// received TOS / traffic class and the one that sets it on every sent
    /// datagram to the two ECN bits of `ecnValue` (when ECN is asked).
    static PlatformSocketOptions forQUIC(AddressFamily addressFamily, bool enableECN, bool enableDF,
                                         std::uint8_t ecnValue);
};

/// The platform's numbers behind the options above.
namespace PlatformSocketConstants {
extern const std::int32_t ipv4DFLevel;
extern const std::int32_t ipv4DFOption;
extern const std::int32_t ipv4DFValue;
extern const std::int32_t ipv6DFLevel;
extern const std::int32_t ipv6DFOption;
extern const std::int32_t ipv6DFValue;
extern const bool isDFSupported;
extern const std::int32_t ipv4ECNLevel;
extern const std::int32_t ipv6ECNLevel;
extern const std::int32_t ipv4RecvTOS;
extern const std::int32_t ipv6RecvTClass;
extern const std::int32_t ipv4TOS;
extern const std::int32_t ipv6TClass;
extern const bool isECNSupported;
extern const std::int32_t udpGRO;
extern const bool isGROSupported;
extern const std::int32_t udpSegment;
extern const bool isGSOSupported;
extern const std::int32_t solUDP;
extern const unsigned long siocgifmtu;
extern const bool isMTUQuerySupported;
}  // namespace PlatformSocketConstants

/// The MTU of the named interface; nothing when it cannot be read (also for
/// a name of 16 bytes or more, which no interface can have).
std::optional<int> queryInterfaceMTU(std::string_view interfaceName);
/// The MTU of the first interface that is up, not loopback, and has an IPv4 or IPv6 address.
std::optional<int> queryDefaultInterfaceMTU();

/// The ECN bits of a TOS byte.
constexpr std::uint8_t ecnFromTOS(std::uint8_t tos) noexcept { return tos & 0x03u; }
/// A TOS byte whose two low bits are replaced by the ECN bits (the first argument is not shifted).
constexpr std::uint8_t tosWithECN(std::uint8_t dscp, std::uint8_t ecn) noexcept {
    return static_cast<std::uint8_t>((dscp & 0xFCu) | (ecn & 0x03u));
}

}  // namespace corvalis::quic
