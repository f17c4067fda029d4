/*
 * Supplies ready-made HTTP/3 settings, combines one side's settings with its peer's into the
 * limits for sending, and renders and hashes them. The presets are values to start from;
 * effectiveSendLimits() builds a new object and changes neither input.
 */
#include "corvalis/http3/http3_settings.h"

#include <algorithm>

namespace corvalis::http3 {

const HTTP3Settings& HTTP3Settings::literalOnly() {
    // A function-local static is built once, on the first call, and later calls return a reference
    // to the same object.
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
    // Zero table capacity and zero blocked streams keep this literal-only. With maxSessions 0 the
    // result is not isWebTransportReady().
    return HTTP3Settings(0, noFieldSectionLimit, 0, true, true, maxSessions);
}

// With a capacity of 4096 here and 16384 at the peer the result is 4096; if either is 0,
// usesDynamicTable() is false. additionalSettings stays empty in the result.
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
    std::string out = "HTTP3Settings(";
    // Remembers the prefix length, so a longer string means an item was already written. This
    // decides both the commas and the "defaults" form.
    const std::size_t empty = out.size();
    const auto item = [&](std::string_view name) -> std::string& {
        if (out.size() > empty) out += ", ";
        out += name;
        return out;
    };
    if (maxTableCapacity != 0) item("maxTableCapacity=") += std::to_string(maxTableCapacity);
    if (maxFieldSectionSize != noFieldSectionLimit) item("maxFieldSectionSize=") += std::to_string(maxFieldSectionSize);
    if (qpackBlockedStreams != 0) item("qpackBlockedStreams=") += std::to_string(qpackBlockedStreams);
    if (enableConnectProtocol) item("enableConnectProtocol=true");
    if (enableH3Datagram) item("enableH3Datagram=true");
    // Tests presence rather than value, so an announced limit of 0 is still shown.
    if (webtransportMaxSessions) item("webtransportMaxSessions=") += std::to_string(*webtransportMaxSessions);
    if (!additionalSettings.empty()) item("+") += std::to_string(additionalSettings.size()) + " unknown";
    if (out.size() == empty) return "HTTP3Settings(defaults)";
    out += ')';
    return out;
}

}  // namespace corvalis::http3

// Skipping additionalSettings keeps equal objects at equal hashes; settings that differ only there
// collide and are told apart by operator==.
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
    // Presence is mixed in separately, so an unset limit and a limit of 0 feed different
    // sequences.
    mix(s.webtransportMaxSessions ? 1 : 0);
    if (s.webtransportMaxSessions) mix(*s.webtransportMaxSessions);
    return h;
}
