// Multicast membership and host-and-port texts. Multicast delivery runs only
// inside a network namespace that the test makes for itself (a user and
// network namespace with nothing but its own loopback interface), never on
// the machine's interfaces.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "corvalis/quic/transport/address_utilities.h"
#include "corvalis/quic/transport/udp_datagram_transport.h"
#include "socket_test_support.h"

namespace corvalis::quic {
namespace {

using testing::loopbackConfiguration;
using testing::runCoroutine;
using testing::runUntil;

// Turns the outcome of a call into text, so that tests can compare exact messages. A call that
// does not throw yields a marker that matches no expected message. The text is copied into the
// returned string, since what() is not valid once the exception is gone.
std::string errorText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(AddressUtilitiesTest, HostPortTexts) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: invalidAddress
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:443", "127.0.0.1", 443},
        {"[::1]:8443", "::1", 8443},
        {"127.0.0.1:65535", "127.0.0.1", 65535},
        {"127.0.0.1:0", "127.0.0.1", 0},
        {"127.0.0.1:+80", "127.0.0.1", 80},
        {"127.0.0.1::80", "127.0.0.1", 80},  // empty pieces are dropped
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:-1", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {":443", nullptr, 0},
        {"127.0.0.1", nullptr, 0},
        {"127.0.0.1:8x", nullptr, 0},
        {"127.0.0.1:99999999999999999999", nullptr, 0},
        {"2001:db8::1:443", nullptr, 0},  // an unbracketed IPv6 literal has too many pieces
        {"[::1]", nullptr, 0},
        {"[::1]:", nullptr, 0},
        {"[::1]x443", nullptr, 0},
        {"[::1:443", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.host) {
            const auto endpoint = endpointFromHostPort(c.text);
            EXPECT_EQ(endpoint.address(), asio::ip::make_address(c.host));
            EXPECT_EQ(endpoint.port(), c.port);
        } else {
            // A catch block is used in place of EXPECT_THROW because the kind and the message are
            // checked too. Another exception type would escape and fail the test.
            try {
                endpointFromHostPort(c.text);
                ADD_FAILURE() << "accepted";
            } catch (const UDPError& e) {
                EXPECT_EQ(e.kind(), UDPError::Kind::invalidAddress);
                // The message quotes the whole input, not just the part that was refused.
                EXPECT_EQ(std::string(e.what()), std::string("Invalid address: ") + c.text);
            }
        }
    }
    // A host name is no IP literal: the address parser's own error, not invalidAddress.
    EXPECT_THROW(endpointFromHostPort("localhost:443"), std::system_error);
    // "::1:443" has two non-empty pieces, "1" and "443": the host "1" is no IP literal.
    EXPECT_THROW(endpointFromHostPort("::1:443"), std::system_error);
}

TEST(AddressUtilitiesTest, PrintedForms) {
    EXPECT_EQ(hostPortString(endpointFromHostPort("[::1]:443")), "[::1]:443");
    EXPECT_EQ(hostPortString(endpointFromHostPort("10.1.2.3:80")), "10.1.2.3:80");
    // Brackets belong only to the form with a port, where they keep the colons of the address
    // apart from the one before the port.
    EXPECT_EQ(hostText(endpointFromHostPort("[::1]:443")), "::1");
}

TEST(AddressUtilitiesTest, CacheHoldsAtMost1000Texts) {
    // The cache outlives a single call and is shared by its callers, so it is emptied first to
    // make the sizes below exact.
    clearEndpointCache();
    for (int i = 0; i < 1000; ++i) cachedEndpoint("127.0.0.1:" + std::to_string(i));
    EXPECT_EQ(endpointCacheSize(), 1000u);
    EXPECT_EQ(cachedEndpoint("127.0.0.1:5").port(), 5);  // a hit changes nothing
    EXPECT_EQ(endpointCacheSize(), 1000u);
    // The 1001st distinct text takes the size from 1000 to 1: a full cache is emptied as a whole
    // and then holds just the new entry, instead of giving up one old entry.
    EXPECT_EQ(cachedEndpoint("127.0.0.1:1000").port(), 1000);
    EXPECT_EQ(endpointCacheSize(), 1u);
    EXPECT_THROW(cachedEndpoint("nope"), UDPError);
    EXPECT_EQ(endpointCacheSize(), 1u);  // failures are not cached
    clearEndpointCache();
    EXPECT_EQ(endpointCacheSize(), 0u);
}

class MulticastTest : public ::testing::Test {
protected:
    // Used by the tests that stay in this process. The bodies run by inPrivateNetwork create their
    // own context in the child, as an asio context made before a fork needs special handling
    // afterwards.
    asio::io_context io;
};

TEST_F(MulticastTest, ErrorsOutsideANamespace) {
    UDPDatagramTransport transport(io.get_executor(), loopbackConfiguration(false));
    EXPECT_EQ(errorText([&] { transport.joinMulticastGroup("239.1.2.3"); }), "UDP transport not started");
    EXPECT_EQ(errorText([&] { transport.leaveMulticastGroup("239.1.2.3"); }), "UDP transport not started");
    const Bytes payload(4, 1);
    EXPECT_EQ(errorText([&] { runCoroutine(io, transport.sendMulticast(payload, "239.1.2.3", 9)); }),
              "UDP transport not started");
    // A malformed group is expected to give the same std::system_error before start as after it,
    // whereas a valid group before start reports that the transport is not started.
    EXPECT_THROW(runCoroutine(io, transport.sendMulticast(payload, "not-a-group", 9)), std::system_error);
    transport.start();
    EXPECT_THROW(runCoroutine(io, transport.sendMulticast(payload, "not-a-group", 9)), std::system_error);
    EXPECT_EQ(errorText([&] { transport.joinMulticastGroup("239.1.2.3", std::string("no-such-if9")); }),
              "Multicast error: Interface not found: no-such-if9");
    // Unlike sendMulticast, joining wraps a malformed group in a multicast error that names it.
    // Only the start of the text is compared (rfind at position 0 is a prefix test), as the rest
    // is the underlying error's wording.
    const std::string text = errorText([&] { transport.joinMulticastGroup("not-a-group"); });
    EXPECT_EQ(text.rfind("Multicast error: Failed to join group not-a-group: ", 0), 0u) << text;
    EXPECT_TRUE(transport.joinedGroups().empty());
}

// Runs `body` in a child process inside fresh user and network namespaces
// with only their own loopback interface, up. Returns the child's report
// ("" = success), or nothing when namespaces are not permitted here.
std::optional<std::string> inPrivateNetwork(const std::function<std::string()>& body) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "pipe failed";
    // unshare changes only the calling process, so the fork keeps the test runner in its own
    // namespaces. The child also has a single thread, which creating a user namespace requires.
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string report;
        // The first attempt can work without privileges, because a new user namespace grants them
        // inside itself. The second serves a privileged process on a system that refuses user
        // namespaces.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWNET) != 0) {
            report = "\x01";  // not permitted
        } else {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            ifreq request{};
            std::strcpy(request.ifr_name, "lo");
            // Setting the flags replaces the whole word, so the current ones are read first and
            // IFF_UP is added to them. Loopback in a new network namespace starts out down.
            if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
                report = "cannot read the flags of lo";
            } else {
                request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
                if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) report = "cannot bring lo up";
            }
            if (fd >= 0) ::close(fd);
            if (report.empty()) {
                // An exception must not leave this block: it would unwind into the child's copy of
                // the test runner, which would then carry on with the tests a second time.
                try {
                    report = body();
                } catch (const std::exception& e) {
                    report = std::string("exception: ") + e.what();
                }
            }
        }
        (void)!::write(pipeFds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string report;
    char buffer[512];
    // The read ends when no write end of the pipe is open, which is why the parent closes its own
    // copy first; otherwise it would block forever. Reading comes before waitpid, so a report
    // larger than the pipe's buffer cannot leave both processes waiting for each other.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A crashed child may have written nothing, and an empty report means success, so the exit
    // status has to be checked before the report is believed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child did not exit cleanly";
    if (report == "\x01") return std::nullopt;
    return report;
}

TEST_F(MulticastTest, JoinDeliveryAndLeaveInAPrivateNetwork) {
    // The body runs in the child, where a failed gtest expectation would not reach the parent.
    // Each check therefore returns a text, and the parent makes the only assertion on it.
    const auto report = inPrivateNetwork([]() -> std::string {
        asio::io_context io;
        UDPDatagramTransport transport(io.get_executor(),
                                       UDPConfiguration(BindAddress::any(0), true, true, 65536, 65536, 1200,
                                                        std::string("lo"), 10, false));
        transport.start();
        // No other interface is up in the namespace: multicast sends would have no default interface.
        if (transport.socketOption(IPPROTO_IP, IP_MULTICAST_IF).value_or(-1) != 0) return "IP_MULTICAST_IF not 0.0.0.0";
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        if (::setsockopt(transport.nativeHandle(), IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) != 0) {
            return "cannot send multicast through lo";
        }
        // The transport is bound to port 0, so the real port is known only after start. The same
        // socket sends to the group and receives from it.
        const std::uint16_t port = transport.localAddress()->port();
        const std::string group = "239.1.2.3";
        transport.joinMulticastGroup(group);
        if (transport.joinedGroups().count(group) != 1) return "group not recorded";
        const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
        runCoroutine(io, transport.sendMulticast(hello, group, port));
        if (!runUntil(io, [&] { return transport.incomingDatagrams().size() == 1; })) return "no multicast delivery";
        // Popping also empties the queue, so the wait after leaving sees only datagrams sent
        // later.
        if (transport.incomingDatagrams().tryPop()->data() != hello) return "wrong multicast payload";

        transport.leaveMulticastGroup(group);
        if (!transport.joinedGroups().empty()) return "group still recorded";
        // After leaving, the group's datagram is not delivered: the unicast marker sent after it comes first.
        const Bytes after = {'a'}, marker = {'m'};
        runCoroutine(io, transport.sendMulticast(after, group, port));
        runCoroutine(io, transport.send(marker, UDPEndpoint(asio::ip::make_address("127.0.0.1"), port)));
        // The wait accepts more than one datagram, because what matters is which one is first in
        // the queue: "a" there means the group was still being received.
        if (!runUntil(io, [&] { return transport.incomingDatagrams().size() >= 1; })) return "no marker";
        if (transport.incomingDatagrams().tryPop()->data() != marker) return "delivered after leaving";
        // Leaving again goes to the kernel, which refuses it.
        try {
            transport.leaveMulticastGroup(group);
            return "second leave accepted";
        } catch (const UDPError& e) {
            if (std::string(e.what()).rfind("Multicast error: Failed to leave group 239.1.2.3: ", 0) != 0) return e.what();
        }
        // Joins once more so that stop has a membership to drop; the list was already empty after
        // the leave above.
        transport.joinMulticastGroup(group);
        transport.stop();
        if (!transport.joinedGroups().empty()) return "groups kept after stop";
        return "";
    });
    // Missing permission counts as a skip, not as a pass or a failure.
    if (!report) GTEST_SKIP() << "user and network namespaces (unshare) are not permitted here";
    EXPECT_EQ(*report, "");
}

TEST_F(MulticastTest, IPv6GroupInAPrivateNetwork) {
    const auto report = inPrivateNetwork([]() -> std::string {
        asio::io_context io;
        UDPDatagramTransport transport(io.get_executor(), UDPConfiguration(BindAddress::ipv6Any(0), true, false, 65536,
                                                                           65536, 1200, std::nullopt, 10, false));
        transport.start();
        // ff02:: addresses are link-local, so the interface is named here and again when leaving.
        // The group is recorded under its text alone, without the interface.
        transport.joinMulticastGroup("ff02::1:3", std::string("lo"));
        if (transport.joinedGroups().count("ff02::1:3") != 1) return "group not recorded";
        transport.leaveMulticastGroup("ff02::1:3", std::string("lo"));
        // An IPv6 group on an IPv4 socket: the kernel refuses it, and the text says which group.
        UDPDatagramTransport v4(io.get_executor(), loopbackConfiguration(false));
        // Started first, so that the join reaches the socket instead of ending with the
        // not-started error.
        v4.start();
        try {
            v4.joinMulticastGroup("ff02::1:3");
            return "an IPv6 group joined on an IPv4 socket";
        } catch (const UDPError& e) {
            if (std::string(e.what()).rfind("Multicast error: Failed to join group ff02::1:3: ", 0) != 0) return e.what();
        }
        return "";
    });
    if (!report) GTEST_SKIP() << "user and network namespaces (unshare) are not permitted here";
    EXPECT_EQ(*report, "");
}

}  // namespace
}  // namespace corvalis::quic
