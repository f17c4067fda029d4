// Packet decoding with fixed keys: the packet codec with the Initial openers of both versions, a
// Handshake opener and a ChaCha20 1-RTT opener, and the in-place unprotect helpers. Nothing may
// crash, read out of bounds or throw; a packet that opens must open again to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "corvalis/quic/core/packet_codec.h"
#include "corvalis/quic/crypto/key_material.h"

using namespace corvalis;
using namespace corvalis::quic;

namespace {

struct Keys {
    std::vector<PacketProtectionPair> pairs;
    Keys() {
        const std::uint8_t dcid[] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
        for (QUICVersion v : {QUICVersion::v1(), QUICVersion::v2()}) {
            const auto s = InitialSecrets::derive(ConnectionID(dcid), v);
            pairs.push_back(KeyMaterial::derive(s.clientSecret, QUICCipherSuite::aes128GcmSha256, v).createCrypto());
            pairs.push_back(KeyMaterial::derive(s.serverSecret, QUICCipherSuite::aes128GcmSha256, v).createCrypto());
        }
        // RFC 9001 Appendix A.5's secret, so that its sample packet opens.
        const Bytes secret = {0x9a, 0xc3, 0x12, 0xa7, 0xf8, 0x77, 0x46, 0x8e, 0xbe, 0x69, 0x42, 0x27, 0x48, 0xad, 0x00, 0xa1,
                              0x54, 0x43, 0xf1, 0x82, 0x03, 0xa0, 0x7d, 0x60, 0x60, 0xf6, 0x88, 0xf3, 0x0f, 0x21, 0x63, 0x2b};
        pairs.push_back(KeyMaterial::derive(secret, QUICCipherSuite::chacha20Poly1305Sha256).createCrypto());
        pairs.push_back(KeyMaterial::derive(secret, QUICCipherSuite::aes128GcmSha256).createCrypto());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Keys keys;
    if (size == 0) return 0;
    const std::size_t which = data[0] % keys.pairs.size();
    const std::size_t dcidLength = (data[0] >> 4) % 21;
    Bytes packet(data + 1, data + size);
    PacketOpener& opener = *keys.pairs[which].opener;

    // The 1-RTT keys are used near the packet number of RFC 9001 Appendix A.5.
    const std::uint64_t largestPN = which >= 4 ? 654360563 : 0;
    Bytes copy = packet;
    PacketDecoder decoder;
    (void)decoder.decodePacket(copy, dcidLength, &opener, largestPN);
    Bytes noKeys = packet;
    (void)decoder.decodePacket(noKeys, dcidLength, nullptr, largestPN);

    // The in-place helpers on a short header of dcidLength.
    const std::size_t pnOffset = 1 + dcidLength;
    Bytes raw = packet;
    if (auto h = removePacketHeaderProtection(opener.headerProtection(), raw, pnOffset, largestPN)) {
        Bytes again = raw;
        if (openPacketPayload(opener, raw, pnOffset, *h)) {
            // Seal the plaintext again with the matching sealer: the ciphertext comes back.
            Bytes resealed = raw;
            auto& sealer = *keys.pairs[which].sealer;
            const std::size_t payloadStart = pnOffset + h->packetNumberLength;
            const std::size_t tagStart = resealed.size() - 16;
            if (!sealer.sealInPlace(h->packetNumber, std::span(resealed).first(payloadStart),
                                    std::span(resealed).subspan(payloadStart, tagStart - payloadStart),
                                    std::span(resealed).subspan(tagStart))) {
                __builtin_trap();
            }
            if (std::memcmp(resealed.data(), again.data(), again.size()) != 0) __builtin_trap();
        }
    }
    return 0;
}
