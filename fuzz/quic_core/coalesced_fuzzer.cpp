// Splits a datagram into packets: the packets must tile the datagram from
// its start, and only the last may be a short-header packet.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvalis/quic/core/coalesced_packets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvalis;
    using namespace corvalis::quic;
    std::vector<CoalescedPacketParser::PacketInfo> packets;
    if (!CoalescedPacketParser::parse(ByteSpan(data, size), 8, packets)) return 0;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto& p = packets[i];
        if (p.offset != offset || p.data.data() != data + offset || p.data.empty()) __builtin_trap();
        if (!p.isLongHeader && i + 1 != packets.size()) __builtin_trap();
        offset += p.data.size();
    }
    if (offset != size) __builtin_trap();
    return 0;
}
