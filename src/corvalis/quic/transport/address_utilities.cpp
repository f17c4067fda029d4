/*
 * Turns host-and-port text into UDP endpoints and formats endpoints back into text. Parsing splits
 * off the host, checks the port by hand and leaves the host to asio's address parser, so names are
 * not resolved. The cached variant puts a mutex-guarded map, shared by the whole process, in front
 * of that parser and stores only successful results.
 */
#include "corvalis/quic/transport/address_utilities.h"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "corvalis/quic/transport/udp_error.h"

namespace corvalis::quic {

namespace {

constexpr std::size_t cacheLimit = 1000;

// Keys are the exact input texts, so two spellings of one endpoint, such as ports 80 and +80, take
// two entries.
struct EndpointCache {
    std::mutex mutex;
    std::unordered_map<std::string, asio::ip::udp::endpoint> entries;
};

EndpointCache& cache() {
    // Never destroyed: an event loop may still read it while the program ends.
    static EndpointCache& instance = *new EndpointCache();
    return instance;
}

// A decimal port with an optional sign, within 0...65535.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps the arithmetic in range: value is at most 65535 before
        // the next step, so it never exceeds 655359.
        if (value > 65535) return std::nullopt;
    }
    // "-0" passes as port 0, while "-1" is rejected.
    if (negative && value != 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

asio::ip::udp::endpoint endpointFromHostPort(std::string_view hostPort) {
    const auto invalid = [&] { return UDPError::invalidAddress(std::string(hostPort)); };
    std::string_view host;
    std::string_view portText;
    if (!hostPort.empty() && hostPort.front() == '[') {
        const std::size_t close = hostPort.find(']');
        if (close == std::string_view::npos) throw invalid();
        // For "[::1]:443" the bracket closes at index 4, so the host is the 3 characters from
        // index 1 and the port starts at index 6.
        host = hostPort.substr(1, close - 1);
        if (close + 1 >= hostPort.size() || hostPort[close + 1] != ':') throw invalid();
        portText = hostPort.substr(close + 2);
    } else {
        // Split at every colon, dropping empty pieces: exactly two must remain.
        std::vector<std::string_view> pieces;
        std::size_t start = 0;
        while (start <= hostPort.size()) {
            const std::size_t colon = hostPort.find(':', start);
            const std::size_t end = colon == std::string_view::npos ? hostPort.size() : colon;
            if (end > start) pieces.push_back(hostPort.substr(start, end - start));
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
        if (pieces.size() != 2) throw invalid();
        host = pieces[0];
        portText = pieces[1];
    }
    const auto port = parsePort(portText);
    if (!port) throw invalid();
    return {asio::ip::make_address(std::string(host)), *port};
}

asio::ip::udp::endpoint cachedEndpoint(std::string_view hostPort) {
    EndpointCache& c = cache();
    const std::string key(hostPort);
    {
        std::lock_guard lock(c.mutex);
        if (auto it = c.entries.find(key); it != c.entries.end()) return it->second;
    }
    // Parsed without holding the lock, so a slow or throwing parse blocks nobody. Two threads may
    // parse the same text at once; the later insert_or_assign just overwrites an equal endpoint.
    const asio::ip::udp::endpoint endpoint = endpointFromHostPort(hostPort);
    std::lock_guard lock(c.mutex);
    // The whole map is dropped instead of evicting single entries, so storing a text when 1000 are
    // held leaves just that one.
    if (c.entries.size() >= cacheLimit) c.entries.clear();
    c.entries.insert_or_assign(key, endpoint);
    return endpoint;
}

void clearEndpointCache() {
    EndpointCache& c = cache();
    std::lock_guard lock(c.mutex);
    c.entries.clear();
}

std::size_t endpointCacheSize() {
    EndpointCache& c = cache();
    std::lock_guard lock(c.mutex);
    return c.entries.size();
}

std::string hostText(const asio::ip::udp::endpoint& endpoint) { return endpoint.address().to_string(); }

std::string hostPortString(const asio::ip::udp::endpoint& endpoint) {
    const std::string port = std::to_string(endpoint.port());
    // The brackets keep the address's own colons apart from the one before the port, the form
    // endpointFromHostPort expects.
    if (endpoint.address().is_v6()) return "[" + hostText(endpoint) + "]:" + port;
    return hostText(endpoint) + ":" + port;
}

}  // namespace corvalis::quic
