/*
 * Maps the QUIC socket settings to each platform's option numbers and reads interface MTUs. The
 * constants are chosen at compile time; forQUIC only assembles them into an ordered list and
 * touches no socket, leaving QUICDatagramSocket::start to apply the list after the bind. The MTU
 * queries stand apart from that list: the default query walks the system's interfaces and hands
 * each candidate's name to the named one.
 */
#include "corvalis/quic/transport/platform_socket_options.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace corvalis::quic {

namespace PlatformSocketConstants {
#if defined(__APPLE__)
const std::int32_t ipv4DFLevel = 0;    // IPPROTO_IP
const std::int32_t ipv4DFOption = 28;  // IP_DONTFRAG
const std::int32_t ipv4DFValue = 1;
const std::int32_t ipv6DFLevel = 41;   // IPPROTO_IPV6
const std::int32_t ipv6DFOption = 62;  // IPV6_DONTFRAG
const std::int32_t ipv6DFValue = 1;
const std::int32_t ipv4RecvTOS = 27;   // IP_RECVTOS
const std::int32_t ipv6RecvTClass = 35;  // IPV6_RECVTCLASS
const std::int32_t ipv4TOS = 3;        // IP_TOS
const std::int32_t ipv6TClass = 36;    // IPV6_TCLASS
// This branch offers neither receive nor segmentation offload; the zeros only fill the names, so
// test the two flags before using the numbers.
const std::int32_t udpGRO = 0;
const bool isGROSupported = false;
const std::int32_t udpSegment = 0;
const bool isGSOSupported = false;
const unsigned long siocgifmtu = 0xC0206933ul;
#else
// Linux: "don't fragment" is path-MTU discovery in probe mode: DF set, the
// kernel's own path-MTU estimate ignored, so probes larger than it go out.
const std::int32_t ipv4DFLevel = IPPROTO_IP;
const std::int32_t ipv4DFOption = IP_MTU_DISCOVER;
const std::int32_t ipv4DFValue = IP_PMTUDISC_PROBE;
const std::int32_t ipv6DFLevel = IPPROTO_IPV6;
const std::int32_t ipv6DFOption = IPV6_MTU_DISCOVER;
const std::int32_t ipv6DFValue = IPV6_PMTUDISC_PROBE;
const std::int32_t ipv4RecvTOS = IP_RECVTOS;
const std::int32_t ipv6RecvTClass = IPV6_RECVTCLASS;
const std::int32_t ipv4TOS = IP_TOS;
const std::int32_t ipv6TClass = IPV6_TCLASS;
#ifndef UDP_GRO
// Fallback for C library headers that lack the name. The running kernel may still refuse the
// option.
#define UDP_GRO 104
#endif
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
const std::int32_t udpGRO = UDP_GRO;
const bool isGROSupported = true;
const std::int32_t udpSegment = UDP_SEGMENT;
const bool isGSOSupported = true;
const unsigned long siocgifmtu = SIOCGIFMTU;
#endif
const bool isDFSupported = true;
const std::int32_t ipv4ECNLevel = IPPROTO_IP;
const std::int32_t ipv6ECNLevel = IPPROTO_IPV6;
const bool isECNSupported = true;
const std::int32_t solUDP = IPPROTO_UDP;
const bool isMTUQuerySupported = true;
}  // namespace PlatformSocketConstants

std::string SocketOptionDescriptor::description() const {
    return label + "(level=" + std::to_string(level) + ", name=" + std::to_string(name) +
           ", value=" + std::to_string(value) + ")";
}

PlatformSocketOptions PlatformSocketOptions::forQUIC(AddressFamily addressFamily, bool enableECN, bool enableDF,
                                                     std::uint8_t ecnValue) {
    namespace C = PlatformSocketConstants;
    PlatformSocketOptions result;
    result.dfEnabled = enableDF;
    result.ecnEnabled = enableECN;
    result.addressFamily = addressFamily;
    // Only the two ECN bits survive: 0xB9 becomes 1. This value is written as the whole TOS or
    // traffic-class byte, so the upper six bits are set to 0.
    const std::int32_t ecn = ecnValue & 0x03;
    const bool v4 = addressFamily == AddressFamily::ipv4;
    if (enableDF) {
        // The label is for people; level, name and value are what reach the system.
        result.options.push_back(v4 ? SocketOptionDescriptor{C::ipv4DFLevel, C::ipv4DFOption, C::ipv4DFValue, "IPv4-DF"}
                                    : SocketOptionDescriptor{C::ipv6DFLevel, C::ipv6DFOption, C::ipv6DFValue, "IPv6-DF"});
    }
    if (enableECN && v4) {
        result.options.push_back({C::ipv4ECNLevel, C::ipv4RecvTOS, 1, "IPv4-RECVTOS"});
        result.options.push_back({C::ipv4ECNLevel, C::ipv4TOS, ecn, "IPv4-TOS"});
    }
    if (enableECN && !v4) {
        result.options.push_back({C::ipv6ECNLevel, C::ipv6RecvTClass, 1, "IPv6-RECVTCLASS"});
        result.options.push_back({C::ipv6ECNLevel, C::ipv6TClass, ecn, "IPv6-TCLASS"});
    }
    return result;
}

std::optional<int> queryInterfaceMTU(std::string_view interfaceName) {
    ifreq request;
    // Zeroing the request also supplies the name's terminating zero, because only the text itself
    // is copied in below. A 15-character name just fits the 16-byte field.
    std::memset(&request, 0, sizeof request);
    // The name and its terminating zero byte must fit the name field.
    if (interfaceName.size() + 1 > sizeof request.ifr_name) return std::nullopt;
    // The kernel reads the name up to its first zero byte, so text with one inside would silently
    // query another, shorter name.
    if (interfaceName.find('\0') != std::string_view::npos) return std::nullopt;
    // The socket is only a handle for the ioctl; it is never bound and carries no traffic.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::memcpy(request.ifr_name, interfaceName.data(), interfaceName.size());
    // The result is kept so that the descriptor is closed on success and failure alike before it
    // is examined.
    const int rc = ::ioctl(fd, PlatformSocketConstants::siocgifmtu, &request);
    ::close(fd);
    if (rc != 0) return std::nullopt;
    return request.ifr_mtu;
}

std::optional<int> queryDefaultInterfaceMTU() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0 || list == nullptr) return std::nullopt;
    std::optional<int> result;
    // Stops at the first MTU that could be read; an interface whose query fails leaves the result
    // empty and the walk goes on. There is no return inside the loop, so the list is always freed.
    for (ifaddrs* entry = list; entry != nullptr && !result; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address, and the family check below would
        // then dereference null.
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        result = queryInterfaceMTU(entry->ifa_name);
    }
    ::freeifaddrs(list);
    return result;
}

}  // namespace corvalis::quic
