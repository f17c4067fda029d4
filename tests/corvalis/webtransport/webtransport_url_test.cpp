// The URL forms a WebTransport client is given: what it dials and what it sends.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "corvalis/webtransport/webtransport_url.h"

namespace corvalis::webtransport {
namespace {

// Checks how URL text becomes the host and port to dial and the authority and path to send. A
// table covers accepted forms, a list covers refused ones, and the last test passes a parsed host
// to the system resolver to show that it can be used directly.
TEST(WebTransportURL, HostNamesAddressesAndPorts) {
    // An IPv6 host is dialled without brackets but sent with them, so host and authority cannot
    // stand in for each other.
    struct Case {
        std::string text;
        std::string host;       // dialled
        std::uint16_t dialPort;
        std::string authority;  // sent
        std::string path;
    };
    // With no port written, 443 is dialled and the authority leaves it out. The path stops before
    // "?" or "#" and becomes "/" when absent. In the last row "%65" decodes to "e" in both forms,
    // while "%2F" is a slash in the dialled zone and stays escaped in the authority.
    const std::vector<Case> cases = {
        {"https://example.com/wt", "example.com", 443, "example.com", "/wt"},
        {"https://example.com:4433/wt", "example.com", 4433, "example.com:4433", "/wt"},
        {"https://127.0.0.1/wt", "127.0.0.1", 443, "127.0.0.1", "/wt"},
        {"https://127.0.0.1:4433/wt", "127.0.0.1", 4433, "127.0.0.1:4433", "/wt"},
        {"https://[::1]/wt", "::1", 443, "[::1]", "/wt"},
        {"https://[::1]:4433/wt", "::1", 4433, "[::1]:4433", "/wt"},
        {"https://[2001:db8::7]:65535", "2001:db8::7", 65535, "[2001:db8::7]:65535", "/"},
        {"https://[::ffff:127.0.0.1]:8443/a/b?x=1#f", "::ffff:127.0.0.1", 8443, "[::ffff:127.0.0.1]:8443", "/a/b"},
        {"example.com:4433/wt?q", "example.com", 4433, "example.com:4433", "/wt"},
        {"https://:4433/wt", "localhost", 4433, "localhost:4433", "/wt"},
        // A zone identifier (RFC 6874): dialled after a "%", sent as written.
        {"https://[fe80::1%25eth0]:4433/wt", "fe80::1%eth0", 4433, "[fe80::1%25eth0]:4433", "/wt"},
        {"https://[fe80::1%25eth0]/wt", "fe80::1%eth0", 443, "[fe80::1%25eth0]", "/wt"},
        {"https://[FE80::a:B%25en0.7_x~y-z]:1", "FE80::a:B%en0.7_x~y-z", 1, "[FE80::a:B%25en0.7_x~y-z]:1", "/"},
        {"https://[fe80::1%25%65th%2F0]:9/", "fe80::1%eth/0", 9, "[fe80::1%25eth%2F0]:9", "/"},
    };
    for (const Case& c : cases) {
        const auto url = parseWebTransportURL(c.text);
        ASSERT_TRUE(url) << c.text;
        // This holds for the row without a scheme too.
        EXPECT_EQ(url->scheme, "https") << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->dialPort(), c.dialPort) << c.text;
        EXPECT_EQ(url->authority(), c.authority) << c.text;
        EXPECT_EQ(url->path, c.path) << c.text;
    }
}

TEST(WebTransportURL, TextThatIsNotSuchAURL) {
    // Ports must lie in 1 to 65535, so 0 and 65536 both fail. An IPv6 address without brackets is
    // refused, since its colons cannot be told from the one before a port. An escaped zero byte in
    // a zone would end the host early when it is read through c_str().
    for (const char* text : {"https://[::1:4433/wt", "https://[::1]x:4433/wt", "https://[::1]:/wt", "https://[]:443/",
                             "https://[::1]:65536/wt", "https://::1:4433/wt", "https://host:44a/wt",
                             "https://host:443:1/", "https://user@host/", "https://ho st/", "://host/",
                             "https://host]:443/", "https://[::1]:0/", "https://127.0.0.1:0/wt",
                             "https://host:00000/", "host:0",
                             // A zone not written as "%25" and an identifier, or holding what no URL writes.
                             "https://[fe80::1%eth0]/", "https://[fe80::1%25]/", "https://[fe80::1%]/",
                             "https://[fe80::1%2]/", "https://[fe80::1%25eth0%]/", "https://[fe80::1%25eth0%2]/",
                             "https://[fe80::1%25eth0%zz]/", "https://[fe80::1%25eth%000]/",
                             "https://[fe80::1%25eth:0]/", "https://[%25eth0]/", "https://fe80::1%25eth0/"}) {
        EXPECT_FALSE(parseWebTransportURL(text)) << text;
    }
}

// The host is handed to the dialler as is: the system's address parser takes the zone after "%".
TEST(WebTransportURL, AZonedHostIsAnAddressTheSystemReads) {
    const auto url = parseWebTransportURL("https://[fe80::1%25lo]:4433/wt");
    ASSERT_TRUE(url);
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    // Forbids name lookup, so the call succeeds only if the host is a numeric address.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    ASSERT_EQ(::getaddrinfo(url->host.c_str(), nullptr, &hints, &found), 0) << url->host;
    // The cast relies on the AF_INET6 hint, and the scope must be copied before the list is freed.
    const std::uint32_t scope = reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_scope_id;
    ::freeaddrinfo(found);
    // if_nametoindex returns 0 for an unknown interface, so without this check two zeros would
    // pass as a match.
    EXPECT_NE(scope, 0u);
    EXPECT_EQ(scope, ::if_nametoindex("lo"));
}

}  // namespace
}  // namespace corvalis::webtransport
