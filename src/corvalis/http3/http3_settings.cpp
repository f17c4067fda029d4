#include "corvalis/http3/http3_settings.h"

#include <algorithm>

namespace corvalis::http3 {

const HTTP3Settings& HTTP3Settings::literalOnly() {
    static const HTTP3Settings value;
    return value;
}

const HTTP3Settings& HTTP3Settings::smallDynamicTable() {
    static const HTTP3Settings value(4096, 65536, 100, false, false, std::nullopt);
    return value;
}

const HTTP3Settings& HTTP3Settings::largeDynamicTable() {
    static const HTTP3Settings value(16384, 262144, 200, false, false, std::nullopt);
    return value;
}

HTTP3Settings HTTP3Settings::webTransport(std::uint64_t maxSessions) {
    return HTTP3Settings(0, noFieldSectionLimit, 0, true, true, maxSessions);
}

HTTP3Settings HTTP3Settings::effectiveSendLimits(const HTTP3Settings& peerSettings) const {
    HTTP3Settings out;
    out.maxTableCapacity = std::min(maxTableCapacity, peerSettings.maxTableCapacity);
    out.qpackBlockedStreams = std::min(qpackBlockedStreams, peerSettings.qpackBlockedStreams);
    out.maxFieldSectionSize = peerSettings.maxFieldSectionSize;
    out.enableConnectProtocol = enableConnectProtocol && peerSettings.enableConnectProtocol;
    out.enableH3Datagram = enableH3Datagram && peerSettings.enableH3Datagram;
    out.webtransportMaxSessions = peerSettings.webtransportMaxSessions;
    return out;
}

std::string HTTP3Settings::description() const {
    std::vector<std::string> items;
    if (maxTableCapacity != 0)
        items.push_back("maxTableCapacity=" + std::to_string(maxTableCapacity));
    if (maxFieldSectionSize != noFieldSectionLimit) {
        items.push_back("maxFieldSectionSize=" + std::to_string(maxFieldSectionSize));
    }
    if (qpackBlockedStreams != 0)
        items.push_back("qpackBlockedStreams=" + std::to_string(qpackBlockedStreams));
    if (enableConnectProtocol) items.emplace_back("enableConnectProtocol=true");
    if (enableH3Datagram) items.emplace_back("enableH3Datagram=true");
    if (webtransportMaxSessions)
        items.push_back("webtransportMaxSessions=" + std::to_string(*webtransportMaxSessions));
    if (!additionalSettings.empty()) {
        std::string unknown(1, '+');
        unknown += std::to_string(additionalSettings.size());
        unknown += " unknown";
        items.push_back(std::move(unknown));
    }
    if (items.empty()) return "HTTP3Settings(defaults)";
    std::string out = "HTTP3Settings(";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += items[i];
    }
    return out + ")";
}

}  // namespace corvalis::http3

std::size_t std::hash<corvalis::http3::HTTP3Settings>::operator()(
    const corvalis::http3::HTTP3Settings& s) const noexcept {
    std::size_t h = 0;
    auto mix = [&h](std::uint64_t v) {
        h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    };
    mix(s.maxTableCapacity);
    mix(s.maxFieldSectionSize);
    mix(s.qpackBlockedStreams);
    mix(s.enableConnectProtocol ? 1 : 0);
    mix(s.enableH3Datagram ? 1 : 0);
    mix(s.webtransportMaxSessions ? 1 : 0);
    if (s.webtransportMaxSessions) mix(*s.webtransportMaxSessions);
    return h;
}
