/*
 * Seals and opens QUIC packets with the keys of their encryption level, and reads the few header
 * fields that can be had without keys. Keys arrive through the install methods; Initial, 0-RTT and
 * Handshake packets use the per-level contexts, while 1-RTT packets use the key phase manager
 * whenever there is one. Sending records packet numbers and key usage, and acknowledgements and
 * usage then decide when the next key update may start. Receiving keeps the largest packet number
 * of each number space and remembers whether the last packet authenticated, which tells a broken
 * packet from one to skip. A per-thread spare lets a client prepare its Initial keys before it
 * dials.
 */
#include "corvalis/quic/endpoint/packet_processor.h"

#include <algorithm>

#include "corvalis/common/crypto/random.h"
#include "corvalis/quic/connection/connection_state.h"
#include "corvalis/quic/connection/level_keys.h"
#include "corvalis/quic/core/coalesced_packets.h"
#include "corvalis/quic/core/packet_type.h"

namespace corvalis::quic {

namespace {

// Keeps the time since the epoch and changes only the clock type and resolution, so instants keep
// their order.
KeyPhaseManager::TimePoint keyTime(Instant now) {
    return KeyPhaseManager::TimePoint(std::chrono::duration_cast<KeyPhaseManager::Duration>(now.time_since_epoch()));
}

// QUIC versions 1 and 2 limit connection IDs to 20 bytes: 25 becomes 20 and -1 becomes 0, which
// makes the later casts to size_t valid.
int clampDCID(int length) { return std::clamp(length, 0, 20); }

// 1-RTT packets carry their packet numbers in full four bytes.
constexpr int shortHeaderPacketNumberLength = 4;

}  // namespace

/// Opens with the level's opener; for 1-RTT packets the key phase bit, known once header
/// protection is off, picks the generation of keys.
class PacketProcessor::LevelOpener final : public PacketOpenerProtocol {
public:
    // With phases set, opener may be null, because both overrides then take their keys from the
    // phase manager.
    LevelOpener(PacketOpener* opener, KeyPhaseManager* phases, Instant now)
        : opener_(opener), phases_(phases), now_(now) {}

    Result<void, WireError> removeHeaderProtection(ByteSpan sample, std::uint8_t& firstByte,
                                                   MutableByteSpan packetNumberBytes) override {
        // A key update leaves the header protection key unchanged, so the current opener can
        // unmask packets of any phase. This has to happen first, since the key phase bit is itself
        // masked.
        if (phases_) {
            const KeyPhaseContext* context = phases_->currentContext();
            if (!context || !context->currentOpener) return fail(PacketCodecError::of(PacketCodecError::Kind::noOpener));
            return context->currentOpener->removeHeaderProtection(sample, firstByte, packetNumberBytes);
        }
        return opener_->removeHeaderProtection(sample, firstByte, packetNumberBytes);
    }

    Result<void, WireError> open(std::uint64_t packetNumber, ByteSpan header, MutableByteSpan ciphertext) override {
        if (!phases_) {
            auto r = opener_->open(packetNumber, header, ciphertext);
            authenticated = r.hasValue();
            return r;
        }
        // Bit 0x04 of the unmasked first byte is the key phase: 0x44 gives 1 and 0x40 gives 0.
        const std::uint8_t bit = (header[0] & 0x04) ? 1 : 0;
        std::shared_ptr<PacketOpener> opener;
        try {
            opener = phases_->handleReceivedKeyPhase(bit, packetNumber, keyTime(now_));
        } catch (const std::exception&) {
            // A phase the manager refuses is reported as a missing key, and authenticated stays
            // false.
            return fail(PacketCodecError::of(PacketCodecError::Kind::noOpener));
        }
        if (!opener) return fail(PacketCodecError::of(PacketCodecError::Kind::noOpener));
        auto r = opener->open(packetNumber, header, ciphertext);
        // The phase is confirmed only after the packet opened under its keys. A damaged packet
        // with a flipped bit therefore cannot move the connection to new keys.
        if (r) {
            authenticated = true;
            phases_->confirmKeyUpdate(bit, packetNumber, keyTime(now_));
        }
        return r;
    }

    // Kept apart from the result of decoding, which can still fail after the packet has opened,
    // for instance on malformed contents.
    bool authenticated = false;

private:
    PacketOpener* opener_;
    KeyPhaseManager* phases_;
    Instant now_;
};

PacketProcessor::PacketProcessor(int dcidLength, int maxDatagramSize)
    : dcidLength_(clampDCID(dcidLength)), maxDatagramSize_(maxDatagramSize) {}

void PacketProcessor::setDCIDLength(int length) { dcidLength_ = clampDCID(length); }

// Replaces the context of the level but not the phase manager, which keeps precedence for 1-RTT
// packets if it exists.
void PacketProcessor::installContext(CryptoContext context, EncryptionLevel level) { contexts_[idx(level)] = std::move(context); }

const CryptoContext* PacketProcessor::context(EncryptionLevel level) const {
    const auto& c = contexts_[idx(level)];
    return c ? &*c : nullptr;
}

// The application level also drops its phase manager and usage counts; otherwise 1-RTT packets
// would still be sealed and opened through the manager.
void PacketProcessor::discardKeys(EncryptionLevel level) {
    contexts_[idx(level)].reset();
    if (level == EncryptionLevel::application) {
        keyPhases_.reset();
        keyUsage_.reset();
    }
}

// Levels below application get one fixed context. The application level gets a key schedule
// instead, because its keys can be updated during the connection.
void PacketProcessor::installKeys(const tls::KeysAvailableInfo& info, bool isClient, QUICVersion version) {
    if (info.level != EncryptionLevel::application) {
        contexts_[idx(info.level)] = deriveLevelContext(info, isClient, version);
        return;
    }
    // Must come before the two secrets are dereferenced below.
    requireBothSecrets(info);
    KeySchedule schedule;
    schedule.setVersion(version);
    schedule.setApplicationSecrets(*info.clientSecret, *info.serverSecret, info.cipherSuite);
    auto phases = std::make_unique<KeyPhaseManager>(std::move(schedule), isClient);
    phases->installApplicationKeys();
    const auto ctx = phases->context();
    CryptoContext context;
    context.opener = ctx->currentOpener;
    context.sealer = ctx->currentSealer;
    // This context shares the first generation's opener and sealer with the phase manager. It is
    // not refreshed by key updates; the manager supplies the current keys.
    contexts_[idx(info.level)] = context;
    keyPhases_ = std::move(phases);
    keyUsage_ = std::make_unique<KeyUpdateManager>(info.cipherSuite);
    // The next 1-RTT packet sent becomes the one whose acknowledgement permits a key update.
    firstPacketInPhase_.reset();
}

namespace {

// Both sides can compute these keys from the connection ID alone, before any handshake data.
// Initial packets use AES-128-GCM with SHA-256 whatever suite TLS negotiates later.
KeyMaterialPair initialKeyMaterial(const ConnectionID& connectionID, QUICVersion version) {
    const InitialSecrets secrets = InitialSecrets::derive(connectionID, version);
    return {KeyMaterial::derive(secrets.clientSecret, QUICCipherSuite::aes128GcmSha256, version),
            KeyMaterial::derive(secrets.serverSecret, QUICCipherSuite::aes128GcmSha256, version)};
}

// Each side opens with the peer's keys and seals with its own: a client opens with the server's
// material and seals with the client's.
CryptoContext protectionOf(const KeyMaterialPair& pair, bool isClient) {
    CryptoContext context;
    context.opener = (isClient ? pair.server : pair.client).createOpener();
    context.sealer = (isClient ? pair.client : pair.server).createSealer();
    return context;
}

}  // namespace

// Returns the key material as well as installing its opener and sealer. Calling it again with
// another connection ID replaces the Initial context.
KeyMaterialPair PacketProcessor::deriveAndInstallInitialKeys(const ConnectionID& connectionID, bool isClient,
                                                              QUICVersion version) {
    KeyMaterialPair pair = initialKeyMaterial(connectionID, version);
    contexts_[idx(EncryptionLevel::initial)] = protectionOf(pair, isClient);
    return pair;
}

// Static counterpart of the install above: it touches no processor, so protection can be prepared
// before a connection exists.
CryptoContext PacketProcessor::initialProtection(const ConnectionID& connectionID, bool isClient, QUICVersion version) {
    return protectionOf(initialKeyMaterial(connectionID, version), isClient);
}

namespace {

/// The thread's spare client Initial, and the version of the last one a dial took.
struct SpareClientInitial {
    std::optional<PreparedClientInitial> spare;
    std::optional<QUICVersion> wanted;
    std::uint64_t forkGeneration = crypto::detail::forkGeneration();

    static SpareClientInitial& ofThisThread() {
        thread_local SpareClientInitial initial;
        // A forked child inherits the parent's memory. Dropping the spare keeps both processes
        // from dialing with the same connection ID and keys.
        if (crypto::detail::forkedSince(initial.forkGeneration)) initial.spare.reset();
        return initial;
    }
};

}  // namespace

std::optional<PreparedClientInitial> takeSpareClientInitial(QUICVersion version) {
    SpareClientInitial& initial = SpareClientInitial::ofThisThread();
    // Recorded even when no spare fits, so the next refill prepares the version this dial asked
    // for.
    initial.wanted = version;
    if (!initial.spare || initial.spare->version != version) return std::nullopt;
    std::optional<PreparedClientInitial> taken = std::move(initial.spare);
    // Moving from an optional leaves it engaged, so it has to be reset or the same spare would
    // seem available again.
    initial.spare.reset();
    return taken;
}

void refillSpareClientInitial() noexcept {
    SpareClientInitial& initial = SpareClientInitial::ofThisThread();
    // Nothing is prepared until a first dial has named a version. A spare of that version is kept;
    // one of another version is replaced.
    if (!initial.wanted || (initial.spare && initial.spare->version == *initial.wanted)) return;
    try {
        const std::optional<ConnectionID> dcid = ConnectionID::random(8);
        // Without a random ID the state stays as it was, and the next dial finds no matching
        // spare.
        if (!dcid) return;
        initial.spare = PreparedClientInitial{*dcid, *initial.wanted,
                                              PacketProcessor::initialProtection(*dcid, true, *initial.wanted)};
    } catch (...) {
        // The next dial derives its own.
    }
}

Result<void, WireError> PacketProcessor::encryptLongHeaderPacket(std::span<const Frame> frames, const LongHeader& header,
                                                                 std::uint64_t packetNumber, bool padToMinimum, Bytes& out) {
    // The packet type alone selects the keys, so the header must carry the type of the level
    // meant.
    const EncryptionLevel level = encryptionLevel(header.packetType());
    const CryptoContext* c = context(level);
    if (!c || !c->sealer) return fail(PacketCodecError::of(PacketCodecError::Kind::noSealer));
    return encoder_.encodeLongHeaderPacket(frames, header, packetNumber, *c->sealer,
                                           static_cast<std::size_t>(maxDatagramSize_), padToMinimum, out);
}

Result<void, WireError> PacketProcessor::encryptShortHeaderPacket(std::span<const Frame> frames, const ConnectionID& dcid,
                                                                  std::uint64_t packetNumber,
                                                                  std::optional<std::size_t> maxPacketSize, Bytes& out) {
    // The final true asks for header protection at once, giving a packet ready to send. Without a
    // size limit from the caller, the maximum datagram size applies.
    CORVALIS_CHECK(appendShortHeaderPacket(frames, dcid, packetNumber,
                                           maxPacketSize.value_or(static_cast<std::size_t>(maxDatagramSize_)), out, true));
    return {};
}

// Seals the payload but leaves the header unmasked, and returns what the caller needs to mask it
// later. With an 8-byte connection ID the packet number starts at offset 9 and takes 4 bytes. The
// header protection pointer is borrowed from the sealer and must not outlive it.
Result<PacketProcessor::UnmaskedHeader, WireError> PacketProcessor::sealShortHeaderPacket(std::span<const Frame> frames,
                                                                                          const ConnectionID& dcid,
                                                                                          std::uint64_t packetNumber,
                                                                                          Bytes& out) {
    CORVALIS_TRY(const PacketSealer* sealer,
                 appendShortHeaderPacket(frames, dcid, packetNumber, static_cast<std::size_t>(maxDatagramSize_), out, false));
    return UnmaskedHeader{&sealer->headerProtection(), 1 + dcid.length(), shortHeaderPacketNumberLength};
}

Result<const PacketSealer*, WireError> PacketProcessor::appendShortHeaderPacket(std::span<const Frame> frames,
                                                                                const ConnectionID& dcid,
                                                                                std::uint64_t packetNumber,
                                                                                std::size_t maxPacketSize, Bytes& out,
                                                                                bool maskHeader) {
    PacketSealer* sealer = nullptr;
    std::uint8_t phase = 0;
    // If a manager exists but has no current context, the sealer stays null and the call fails; it
    // does not fall back to the level context.
    if (keyPhases_) {
        if (const KeyPhaseContext* ctx = keyPhases_->currentContext()) {
            sealer = ctx->currentSealer.get();
            phase = ctx->currentPhase;
        }
    } else if (const CryptoContext* c = context(EncryptionLevel::application)) {
        sealer = c->sealer.get();
    }
    if (!sealer) return fail(PacketCodecError::of(PacketCodecError::Kind::noSealer));
    const ShortHeader header(dcid, packetNumber, shortHeaderPacketNumberLength, false, phase != 0);
    CORVALIS_CHECK(maskHeader ? encoder_.encodeShortHeaderPacket(frames, header, packetNumber, *sealer, maxPacketSize, out)
                              : encoder_.sealShortHeaderPacket(frames, header, packetNumber, *sealer, maxPacketSize, out));
    // The bookkeeping runs only once encoding has succeeded, so a failed packet neither counts as
    // key usage nor advances the next packet number.
    if (keyUsage_) keyUsage_->recordEncryption();
    if (!firstPacketInPhase_) firstPacketInPhase_ = packetNumber;
    nextApplicationPacket_ = packetNumber + 1;
    return sealer;
}

// Works in place on the packet's bytes. The level comes from the header, the level gives the keys,
// and the decoder calls back into LevelOpener to unmask and open.
Result<void, WireError> PacketProcessor::decryptPacket(MutableByteSpan packet, Instant now, ParsedPacket& out) {
    // Cleared first, so an early return cannot leave the previous packet's answer behind.
    lastAuthenticated_ = false;
    if (packet.empty()) return fail(PacketCodecError::of(PacketCodecError::Kind::insufficientData));
    EncryptionLevel level = EncryptionLevel::application;
    // The top bit marks a long header. Short headers carry no type and are 1-RTT.
    if (packet[0] & 0x80) {
        CORVALIS_TRY(auto parsed, ProtectedLongHeader::parse(packet));
        level = encryptionLevel(parsed.first.packetType());
    }
    const CryptoContext* c = context(level);
    KeyPhaseManager* phases = level == EncryptionLevel::application ? keyPhases_.get() : nullptr;
    // After this test c and its opener are known to be set whenever phases is null, which the next
    // line relies on.
    if (!phases && (!c || !c->opener)) return fail(PacketCodecError::of(PacketCodecError::Kind::noOpener));
    LevelOpener opener(phases ? nullptr : c->opener.get(), phases, now);
    // 0-RTT and 1-RTT packets share one packet number space, so they share one largest number.
    const std::size_t space = idx(packetNumberSpace(level));
    auto r = decoder_.decodePacket(packet, static_cast<std::size_t>(dcidLength_), &opener, largestReceivedPN_[space], out);
    lastAuthenticated_ = opener.authenticated;
    if (!r) {
        // Only packets that did not open count here, since AEAD limits concern failed
        // authentications. One that opened and then failed to decode is left out.
        if (!opener.authenticated && keyUsage_ && level == EncryptionLevel::application) keyUsage_->recordDecryptionFailure();
        return r;
    }
    // Runs after success only, because the largest number is the reference for expanding truncated
    // ones. A late packet, say 7 after 9, leaves it at 9.
    if (out.packetNumber > largestReceivedPN_[space]) largestReceivedPN_[space] = out.packetNumber;
    return {};
}

std::uint8_t PacketProcessor::keyPhase() const { return keyPhases_ ? keyPhases_->currentPhase() : 0; }

// The phase bit merely alternates between 0 and 1, while this count tells the generations apart.
std::uint64_t PacketProcessor::keyUpdateCount() const {
    if (!keyPhases_) return 0;
    const auto ctx = keyPhases_->context();
    return ctx ? ctx->updateCount : 0;
}

bool PacketProcessor::initiateKeyUpdate(Instant now) {
    if (!keyPhases_ || !keyPhases_->canInitiateKeyUpdate()) return false;
    try {
        // The phase manager goes first because it may refuse by throwing; usage counts and the
        // packet mark are then still untouched.
        keyPhases_->initiateKeyUpdate(keyTime(now));
    } catch (const std::exception&) {
        return false;
    }
    if (keyUsage_) {
        keyUsage_->initiateKeyUpdate();
        // Start and completion are recorded together, as the manager has already switched keys by
        // now.
        keyUsage_->keyUpdateComplete(keyPhases_->currentPhase(), KeyUpdateManager::TimePoint(keyTime(now).time_since_epoch()));
    }
    firstPacketInPhase_.reset();
    return true;
}

// QUIC allows a further update only after a packet sent under the current keys is acknowledged. If
// the mark is 100, an acknowledgement up to 99 changes nothing and one of 100 enables the update.
void PacketProcessor::onApplicationPacketAcknowledged(std::uint64_t largestAcknowledged) {
    if (!keyPhases_ || keyPhases_->canInitiateKeyUpdate()) return;
    if (firstPacketInPhase_ && largestAcknowledged >= *firstPacketInPhase_) keyPhases_->enableKeyUpdate();
}

// Usage alone is not enough: the answer stays false until the phase manager permits another
// update.
bool PacketProcessor::keyUpdateDue(Instant now) const {
    return keyUsage_ && keyPhases_ && keyPhases_->canInitiateKeyUpdate() &&
           keyUsage_->shouldInitiateKeyUpdate(KeyUpdateManager::TimePoint(keyTime(now).time_since_epoch()));
}

Result<PacketProcessor::HeaderInfo, WireError> PacketProcessor::extractHeaderInfo(ByteSpan packet, int dcidLength) {
    if (packet.empty()) return fail(PacketCodecError::of(PacketCodecError::Kind::insufficientData));
    HeaderInfo info;
    if (!(packet[0] & 0x80)) {
        // A short header does not state the length of its connection ID, so the caller has to
        // supply the length it issued.
        const auto len = static_cast<std::size_t>(clampDCID(dcidLength));
        if (packet.size() < 1 + len) return fail(PacketCodecError::of(PacketCodecError::Kind::insufficientData));
        info.dcid = ConnectionID(packet.subspan(1, len));
        info.packetType = PacketType::oneRTT;
        return info;
    }
    // The fixed start of a long header is one byte of flags, four of version and one of connection
    // ID length.
    if (packet.size() < 6) return fail(PacketCodecError::of(PacketCodecError::Kind::insufficientData));
    const QUICVersion version((std::uint32_t{packet[1]} << 24) | (std::uint32_t{packet[2]} << 16) |
                              (std::uint32_t{packet[3]} << 8) | std::uint32_t{packet[4]});
    const std::size_t dcidLen = packet[5];
    if (dcidLen > 20) return fail(PacketCodecError::invalidPacketFormat("DCID length exceeds maximum (20)"));
    // The version is read first because the type bits mean different things in versions 1 and 2.
    info.packetType = toPacketType(longPacketTypeFromFirstByte(packet[0], version));
    if (packet.size() < 6 + dcidLen) return fail(PacketCodecError::of(PacketCodecError::Kind::insufficientData));
    info.dcid = ConnectionID(packet.subspan(6, dcidLen));
    if (info.packetType == PacketType::initial) {
        // With an 8-byte destination ID, the source ID's length sits at index 14, so 15 bytes are
        // needed. A 4-byte source ID then raises that to 19.
        if (packet.size() < 7 + dcidLen) return fail(PacketCodecError::of(PacketCodecError::Kind::insufficientData));
        const std::size_t scidLen = packet[6 + dcidLen];
        if (scidLen > 20) return fail(PacketCodecError::invalidPacketFormat("SCID length exceeds maximum (20)"));
        if (packet.size() < 7 + dcidLen + scidLen) return fail(PacketCodecError::of(PacketCodecError::Kind::insufficientData));
        info.scid = ConnectionID(packet.subspan(7 + dcidLen, scidLen));
    }
    return info;
}

Result<ConnectionID, WireError> PacketProcessor::extractDestinationConnectionID(ByteSpan packet, int dcidLength) {
    CORVALIS_TRY(HeaderInfo info, extractHeaderInfo(packet, dcidLength));
    return info.dcid;
}

Result<PacketType, WireError> PacketProcessor::extractPacketType(ByteSpan packet) {
    if (packet.empty()) return fail(PacketCodecError::of(PacketCodecError::Kind::insufficientData));
    if (!(packet[0] & 0x80)) return PacketType::oneRTT;
    // Five bytes suffice for flags and version, as no connection ID is read.
    if (packet.size() < 5) return fail(PacketCodecError::of(PacketCodecError::Kind::insufficientData));
    const QUICVersion version((std::uint32_t{packet[1]} << 24) | (std::uint32_t{packet[2]} << 16) |
                              (std::uint32_t{packet[3]} << 8) | std::uint32_t{packet[4]});
    return toPacketType(longPacketTypeFromFirstByte(packet[0], version));
}

// Splits the datagram and opens its packets in place, in order. A datagram that cannot be split
// fails as a whole, and an empty result means that no packet could be opened.
Result<std::vector<ParsedPacket>, WireError> PacketProcessor::decryptDatagram(MutableByteSpan datagram, Instant now) {
    std::vector<CoalescedPacketParser::PacketInfo> infos;
    CORVALIS_CHECK(CoalescedPacketParser::parse(datagram, static_cast<std::size_t>(dcidLength_), infos));
    std::vector<ParsedPacket> packets;
    for (const auto& info : infos) {
        ParsedPacket parsed;
        if (auto r = decryptPacket(MutableByteSpan(datagram.data() + info.offset, info.data.size()), now, parsed); !r) {
            // An authentic packet that fails to decode was really sent by the peer, so its error
            // ends the call. Others are skipped, and the packets behind them still get their turn.
            if (lastAuthenticated_) return ::corvalis::fail(std::move(r).error());
            continue;  // not openable yet (no keys) or not authentic
        }
        packets.push_back(std::move(parsed));
    }
    return packets;
}

Result<Bytes, WireError> PacketProcessor::buildCoalescedPacket(std::span<const CoalescedEntry> packets,
                                                               std::optional<std::size_t> maxSize) {
    std::vector<const CoalescedEntry*> order;
    for (const CoalescedEntry& entry : packets) order.push_back(&entry);
    // Short header packets have no length field, so nothing can follow one in a datagram. The
    // stable sort keeps packets of equal rank in the caller's order, and sorting pointers avoids
    // copying their frames.
    std::stable_sort(order.begin(), order.end(), [&](const CoalescedEntry* a, const CoalescedEntry* b) {
        using CoalescedPacketOrder::sortOrder;
        return sortOrder(a->header.packetType()) < sortOrder(b->header.packetType());
    });
    CoalescedPacketBuilder builder(maxSize.value_or(static_cast<std::size_t>(maxDatagramSize_)));
    Bytes packet;
    for (const CoalescedEntry* entry : order) {
        // One buffer serves all the packets, so the previous one must be cleared out first.
        packet.clear();
        if (const LongHeader* header = entry->header.longHeader()) {
            CORVALIS_CHECK(encryptLongHeaderPacket(entry->frames, *header, entry->packetNumber,
                                                   header->packetType() == PacketType::initial, packet));
        } else {
            CORVALIS_CHECK(encryptShortHeaderPacket(entry->frames, entry->header.destinationConnectionID(),
                                                    entry->packetNumber, static_cast<std::size_t>(maxDatagramSize_), packet));
        }
        // The first packet that does not fit ends the datagram; later ones are not tried, even if
        // smaller.
        if (!builder.addPacket(packet)) break;
    }
    return builder.build();
}

}  // namespace corvalis::quic
