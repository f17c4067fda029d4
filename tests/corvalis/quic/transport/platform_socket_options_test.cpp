/*
 * Checks how the socket options for QUIC are chosen from address family, ECN and don't-fragment
 * settings, and the helpers around them. Option lists are compared whole, so order, numbers,
 * values and labels all count. Other tests pin the Linux constants, the descriptor's text form and
 * the bit arithmetic on the TOS byte. The MTU tests ask the running machine, so their results
 * depend on its network interfaces.
 */
#include "corvalis/quic/transport/platform_socket_options.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

namespace corvalis::quic {
namespace {

using Family = PlatformSocketOptions::AddressFamily;

TEST(PlatformSocketOptionsTest, ForQUICListsTheOptionsInOrder) {
    struct Case {
        Family family;
        bool ecn;
        bool df;
        std::uint8_t ecnValue;
        std::vector<SocketOptionDescriptor> expected;
    };
    // The don't-fragment option comes first, then receiving the ECN bits, then marking what is
    // sent. Only the low two bits of the ECN value are kept: 7 becomes 3 and 0xFE becomes 2. With
    // ECN off the value is ignored.
    const Case cases[] = {
        {Family::ipv4, true, true, 2,
         {{IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE, "IPv4-DF"},
          {IPPROTO_IP, IP_RECVTOS, 1, "IPv4-RECVTOS"},
          {IPPROTO_IP, IP_TOS, 2, "IPv4-TOS"}}},
        {Family::ipv6, true, false, 7,
         {{IPPROTO_IPV6, IPV6_RECVTCLASS, 1, "IPv6-RECVTCLASS"}, {IPPROTO_IPV6, IPV6_TCLASS, 3, "IPv6-TCLASS"}}},
        {Family::ipv6, true, true, 0xFE,
         {{IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE, "IPv6-DF"},
          {IPPROTO_IPV6, IPV6_RECVTCLASS, 1, "IPv6-RECVTCLASS"},
          {IPPROTO_IPV6, IPV6_TCLASS, 2, "IPv6-TCLASS"}}},
        {Family::ipv4, false, true, 2, {{IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE, "IPv4-DF"}}},
        {Family::ipv4, false, false, 2, {}},
        {Family::ipv6, false, false, 2, {}},
    };
    for (const Case& c : cases) {
        const auto options = PlatformSocketOptions::forQUIC(c.family, c.ecn, c.df, c.ecnValue);
        EXPECT_EQ(options.options, c.expected);
        // The flags and the family are kept even when the list is empty, so a caller can still
        // tell what was asked for.
        EXPECT_EQ(options.ecnEnabled, c.ecn);
        EXPECT_EQ(options.dfEnabled, c.df);
        EXPECT_EQ(options.addressFamily, c.family);
    }
}

TEST(PlatformSocketOptionsTest, LinuxNumbers) {
    // The Linux constants (include/uapi/linux/in.h, in6.h, udp.h, sockios.h).
    EXPECT_EQ(PlatformSocketConstants::ipv4DFLevel, 0);
    EXPECT_EQ(PlatformSocketConstants::ipv4DFOption, 10);
    EXPECT_EQ(PlatformSocketConstants::ipv4DFValue, 3);
    EXPECT_EQ(PlatformSocketConstants::ipv6DFLevel, 41);
    EXPECT_EQ(PlatformSocketConstants::ipv6DFOption, 23);
    EXPECT_EQ(PlatformSocketConstants::ipv6DFValue, 3);
    EXPECT_EQ(PlatformSocketConstants::ipv4RecvTOS, 13);
    EXPECT_EQ(PlatformSocketConstants::ipv4TOS, 1);
    EXPECT_EQ(PlatformSocketConstants::ipv6RecvTClass, 66);
    EXPECT_EQ(PlatformSocketConstants::ipv6TClass, 67);
    EXPECT_EQ(PlatformSocketConstants::udpSegment, 103);
    EXPECT_EQ(PlatformSocketConstants::udpGRO, 104);
    EXPECT_EQ(PlatformSocketConstants::solUDP, 17);
    EXPECT_EQ(PlatformSocketConstants::siocgifmtu, 0x8921ul);
}

TEST(PlatformSocketOptionsTest, Description) {
    const SocketOptionDescriptor d{0, 10, 3, "IPv4-DF"};
    EXPECT_EQ(d.description(), "IPv4-DF(level=0, name=10, value=3)");
    // An empty label leaves just the parenthesis, and negative numbers keep their sign.
    EXPECT_EQ((SocketOptionDescriptor{-1, 0, -7, ""}).description(), "(level=-1, name=0, value=-7)");
}

TEST(PlatformSocketOptionsTest, TOSBytes) {
    // The low two bits of the byte are ECN and the upper six must survive: 0xB8 with 1 gives 0xB9,
    // and 0xBB with 0 clears both bits to 0xB8. An oversized mark such as 0xFF is cut to 3 so that
    // it cannot spill into the upper bits.
    EXPECT_EQ(tosWithECN(0xB8, 1), 0xB9);
    EXPECT_EQ(tosWithECN(0xBB, 0), 0xB8);
    EXPECT_EQ(tosWithECN(0x00, 0xFF), 0x03);
    EXPECT_EQ(ecnFromTOS(0xBB), 3);
    EXPECT_EQ(ecnFromTOS(0xFC), 0);
}

// 65536 is the usual MTU of the Linux loopback interface; a machine where it was changed fails
// here.
TEST(PlatformSocketOptionsTest, LoopbackMTUIs65536) { EXPECT_EQ(queryInterfaceMTU("lo"), 65536); }

TEST(PlatformSocketOptionsTest, InterfaceNamesThatCannotExist) {
    EXPECT_EQ(queryInterfaceMTU("abcdefghijklmnop"), std::nullopt);  // 16 characters: no room for the zero byte
    EXPECT_EQ(queryInterfaceMTU("no-such-if0"), std::nullopt);
    EXPECT_EQ(queryInterfaceMTU(""), std::nullopt);
    // The view holds a zero byte in the middle. Read as a C string it would be "lo" and find the
    // loopback interface, so the whole view has to be judged.
    EXPECT_EQ(queryInterfaceMTU(std::string_view("lo\0x", 4)), std::nullopt);
}

TEST(PlatformSocketOptionsTest, DefaultInterfaceMTUIsPlausibleWhenThereIsOne) {
    // Machines without a non-loopback interface (a bare namespace) have none.
    if (auto mtu = queryDefaultInterfaceMTU()) {
        // 68 is the smallest MTU that IPv4 allows a link.
        EXPECT_GE(*mtu, 68);
        EXPECT_LE(*mtu, 65536);
    }
}

}  // namespace
}  // namespace corvalis::quic
