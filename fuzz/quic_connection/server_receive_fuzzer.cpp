// The receive path of a server connection core with real Initial keys: the
// harness seals fuzzer-chosen frame bytes into Initial or 1-RTT packets so
// that the input gets past the AEAD, opens them as a receiver would, and
// hands the frames to the connection handler, then lets it build packets and
// run its timers. Nothing may crash; every refusal must carry a transport
// error code; bounded queues stay bounded.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "corvalis/quic/connection/quic_connection_handler.h"
#include "corvalis/quic/core/packet_codec.h"
#include "corvalis/quic/crypto/key_material.h"

using namespace corvalis;
using namespace corvalis::quic;

namespace {

const Bytes kDcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
const Bytes kScid = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

struct Keys {
    PacketProtectionPair initialClient;
    PacketProtectionPair application;
    Keys() {
        const auto secrets = InitialSecrets::derive(ConnectionID(kDcid), QUICVersion::v1());
        initialClient = KeyMaterial::derive(secrets.clientSecret).createCrypto();
        application = KeyMaterial::derive(Bytes(32, 0x42)).createCrypto();
    }
};

const Keys& keys() {
    static const Keys k;
    return k;
}

/// A protected packet carrying `payload` (padded to at least 20 bytes) at the level.
Bytes seal(bool initial, ByteSpan payload, std::uint64_t pn) {
    Bytes packet;
    Bytes body(payload.begin(), payload.end());
    if (body.size() < 20) body.resize(20, 0);
    std::size_t pnOffset = 0;
    if (initial) {
        packet = {0xc3, 0, 0, 0, 1, static_cast<std::uint8_t>(kDcid.size())};
        packet.insert(packet.end(), kDcid.begin(), kDcid.end());
        packet.push_back(static_cast<std::uint8_t>(kScid.size()));
        packet.insert(packet.end(), kScid.begin(), kScid.end());
        packet.push_back(0);  // token length
        const std::size_t length = 4 + body.size() + 16;
        packet.push_back(static_cast<std::uint8_t>(0x40 | (length >> 8)));
        packet.push_back(static_cast<std::uint8_t>(length));
    } else {
        packet = {0x43};
        packet.insert(packet.end(), kScid.begin(), kScid.end());
    }
    pnOffset = packet.size();
    for (int i = 3; i >= 0; --i) packet.push_back(static_cast<std::uint8_t>(pn >> (8 * i)));
    packet.insert(packet.end(), body.begin(), body.end());
    packet.resize(packet.size() + 16);
    const auto& sealer = initial ? *keys().initialClient.sealer : *keys().application.sealer;
    if (!protectPacket(sealer, packet, pnOffset, pn)) std::abort();
    return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TransportParameters local;
    local.initialMaxData = 4096;
    local.initialMaxStreamDataBidiRemote = 2048;
    local.initialMaxStreamsBidi = 4;
    local.initialMaxStreamsUni = 2;
    local.maxDatagramFrameSize = size > 0 && (data[0] & 1) ? std::optional<std::uint64_t>(200) : std::nullopt;
    QUICConnectionHandler handler(ConnectionRole::server, QUICVersion::v1(), ConnectionID(kScid), ConnectionID(kDcid), local);
    handler.deriveInitialKeys(ConnectionID(kDcid));
    tls::KeysAvailableInfo app;
    app.level = EncryptionLevel::application;
    app.clientSecret = Bytes(32, 0x42);
    app.serverSecret = Bytes(32, 0x43);
    handler.installKeys(app);
    TransportParameters peer;
    peer.initialMaxData = 8192;
    peer.initialMaxStreamDataBidiLocal = 4096;
    peer.initialMaxStreamDataBidiRemote = 4096;
    peer.initialMaxStreamDataUni = 4096;
    handler.setPeerTransportParameters(peer);
    handler.markHandshakeComplete();

    PacketDecoder decoder;
    ParsedPacket parsed;
    Instant now = Instant{} + std::chrono::seconds(10);
    std::size_t at = 1;
    std::uint64_t pn[2] = {0, 0};
    for (int round = 0; round < 8 && at < size; ++round) {
        const bool initial = (data[at] & 0x80) != 0;
        const std::size_t length = std::min<std::size_t>(data[at] & 0x7f, size - at - 1);
        ++at;
        Bytes packet = seal(initial, ByteSpan(data + at, length), pn[initial ? 0 : 1]++);
        at += length;
        PacketOpener& opener = initial ? *keys().initialClient.opener : *keys().application.opener;
        // The receiver side: server keys open what the client keys sealed.
        auto r = decoder.decodePacket(packet, kScid.size(), &opener, 0, parsed);
        if (!r) continue;  // undecodable frames: the connection would close; nothing else to check
        const EncryptionLevel level = parsed.encryptionLevel;
        const bool eliciting = std::any_of(parsed.frames.begin(), parsed.frames.end(),
                                           [](const Frame& f) { return f.isAckEliciting(); });
        if (!handler.recordReceivedPacket(parsed.packetNumber, level, eliciting, now)) continue;
        try {
            handler.processFrames(parsed.frames, level, now);
        } catch (const TransportError& e) {
            if (e.code() == 0 || (e.code() > 0x10 && (e.code() < 0x100 || e.code() > 0x1ff))) std::abort();
            handler.closeWithError(e);
        }
        if (handler.queuedDatagramCount() > QUICConnectionHandler::maxQueuedDatagrams) std::abort();
        // Let the handler answer: a few packets per level, recorded as sent.
        for (EncryptionLevel l : {EncryptionLevel::initial, EncryptionLevel::application}) {
            for (int k = 0; k < 3; ++k) {
                auto& frames = handler.nextPacketFrames(l, 1100, true, now);
                if (frames.empty()) break;
                const bool e = std::any_of(frames.begin(), frames.end(), [](const Frame& f) { return f.isAckEliciting(); });
                handler.recordSentPacket(SentPacket(handler.getNextPacketNumber(l), l, now, e, e, 1200), frames);
            }
        }
        now += std::chrono::milliseconds(data[at - 1] % 200);
        if (auto deadline = handler.nextTimerDeadline(now); deadline && *deadline <= now) handler.onTimerExpired(now);
    }
    return 0;
}
