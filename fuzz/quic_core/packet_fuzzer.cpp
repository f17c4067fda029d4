// Reads a protected packet header, then runs the whole packet decoder with
// a protection that masks and encrypts nothing, so that header validation,
// the Length checks and the frame decoder all see fuzzed bytes.
#include <cstddef>
#include <cstdint>

#include "corvalis/quic/core/packet_codec.h"
#include "corvalis/quic/core/packet_number.h"

namespace {

using namespace corvalis;
using namespace corvalis::quic;

class ClearOpener final : public PacketOpenerProtocol {
public:
    Result<void, WireError> removeHeaderProtection(ByteSpan sample, std::uint8_t&, MutableByteSpan) override {
        if (sample.size() != 16) __builtin_trap();
        return {};
    }
    Result<void, WireError> open(std::uint64_t, ByteSpan, MutableByteSpan ciphertext) override {
        if (ciphertext.size() < 16) return fail(QUICError(QUICError::Kind::decryptionFailed));
        return {};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t dcidLength = data[0] % 21;
    const std::uint64_t largestPN = static_cast<std::uint64_t>(data[1]) << (data[1] % 40);
    ByteSpan input(data + 2, size - 2);

    auto header = ProtectedPacketHeader::parse(input, dcidLength);
    if (header) {
        if (header->second > input.size()) __builtin_trap();
        (void)header->first.encryptionLevel();
    }

    Bytes buffer(input.begin(), input.end());
    ClearOpener opener;
    ParsedPacket packet;
    auto decoded = PacketDecoder().decodePacket(buffer, dcidLength, &opener, largestPN, packet);
    if (decoded) {
        if (packet.packetSize > buffer.size()) __builtin_trap();
        if (packet.packetNumber > PacketNumber::maxValue + 0x100000000ull) __builtin_trap();
        if (!header) __builtin_trap();  // a packet that decodes has a readable header
    }
    return 0;
}
