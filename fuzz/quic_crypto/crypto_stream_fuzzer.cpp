// CRYPTO stream reassembly against a simple reference model. The input is a list of operations
// on one level: frames that carry slices of one fixed byte stream (so repeated bytes agree), reads,
// handshake-message reads and discards. Whatever the order, the bytes read must be exactly the
// prefix of the stream that was received contiguously, and the buffer never exceeds its window.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvalis/quic/crypto/crypto_stream.h"

using namespace corvalis;
using namespace corvalis::quic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t window = 2048;
    static const Bytes truth = [] {
        Bytes t(8192);
        std::uint32_t x = 2463534242u;
        for (auto& b : t) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<std::uint8_t>(x);
        }
        return t;
    }();
    CryptoStream stream(window);
    std::vector<bool> have(truth.size(), false);
    std::uint64_t modelRead = 0;
    Bytes delivered;
    std::size_t i = 0;
    while (i + 4 <= size) {
        const std::uint8_t op = data[i];
        const std::uint64_t offset = (static_cast<std::uint64_t>(data[i + 1]) << 8 | data[i + 2]) % 6000;
        const std::size_t len = data[i + 3] * 8u % 1500;
        i += 4;
        switch (op % 3) {
            case 0:
            case 1: {
                const std::size_t n = std::min<std::size_t>(len, truth.size() - offset);
                const CryptoFrame f{offset, ByteView(truth.data() + offset, n)};
                const bool refused = n > 0 && offset + n > modelRead + window;
                const auto r = stream.receive(f);
                if (r.hasValue() == refused) __builtin_trap();
                if (!refused) {
                    for (std::size_t k = 0; k < n; ++k) have[offset + k] = true;
                }
                break;
            }
            default: {
                if (auto bytes = stream.read()) delivered.insert(delivered.end(), bytes->begin(), bytes->end());
                while (modelRead < truth.size() && have[modelRead]) ++modelRead;
                if (delivered.size() != modelRead) __builtin_trap();
                if (!std::equal(delivered.begin(), delivered.end(), truth.begin())) __builtin_trap();
                break;
            }
        }
        if (stream.bufferedBytes() > static_cast<std::int64_t>(window)) __builtin_trap();
        if (stream.currentOffset() != delivered.size()) __builtin_trap();
    }

    // The same input as raw handshake bytes, fed in pieces, through message reassembly.
    CryptoStreamManager manager;
    std::uint64_t offset = 0;
    std::size_t total = 0;
    for (std::size_t at = 0; at < size; at += 700) {
        const std::size_t n = std::min<std::size_t>(700, size - at);
        if (!manager.receive(CryptoFrame{offset, ByteView(data + at, n)}, EncryptionLevel::handshake)) break;
        offset += n;
        for (int k = 0; k < 64; ++k) {
            auto m = manager.readHandshakeMessage(EncryptionLevel::handshake);
            if (!m || !m->has_value()) break;
            const Bytes& msg = **m;
            const std::size_t body = static_cast<std::size_t>(msg[1]) << 16 | static_cast<std::size_t>(msg[2]) << 8 | msg[3];
            if (msg.size() != body + 4 || body > CryptoStreamManager::maxHandshakeMessageSize) __builtin_trap();
            total += msg.size();
        }
    }
    if (total > size) __builtin_trap();
    return 0;
}
