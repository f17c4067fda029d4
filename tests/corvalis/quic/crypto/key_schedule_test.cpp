/*
 * Tests 1-RTT key handling in three layers: KeySchedule derives secrets and keys per level and per
 * update, KeyPhaseManager holds the previous, current and next openers around the current phase,
 * and KeyUpdateManager counts key use against the AEAD limits. Packets from sealShort go through
 * Receiver, which confirms a phase change after the payload has opened. A phase manager needs
 * installApplicationKeys before it can start or follow an update, and enableKeyUpdate before the
 * same side may start another.
 */
#include <gtest/gtest.h>

#include "corvalis/quic/core/quic_error.h"
#include "corvalis/quic/crypto/key_schedule.h"
#include "test_hex.h"

using namespace corvalis::quic;
using corvalis::quic::test::hex;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

// Used as the server secret in applicationSchedule, which is why comparisons with published values
// look at the server side; the client secret is arbitrary.
const Bytes kA5Secret = hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
const Bytes kOtherSecret(32, 0x5c);

// Repeated calls with one suite give schedules with equal secrets, so a client and a server built
// from two calls can read each other's packets.
KeySchedule applicationSchedule(QUICCipherSuite suite = QUICCipherSuite::aes128GcmSha256) {
    KeySchedule s;
    s.setApplicationSecrets(kOtherSecret, kA5Secret, suite);
    return s;
}

/// A 1-RTT packet: first byte with the key phase bit, 2-byte packet number, 20 bytes of payload.
Bytes sealShort(PacketSealer& sealer, std::uint8_t keyPhase, std::uint64_t pn) {
    // 0x41 is a short header with the fixed bit set and low bits 01 for a 2-byte packet number;
    // phase 1 makes it 0x45. The packet carries the low 16 bits of pn, while protectPacket gets
    // the full number.
    Bytes packet = {static_cast<std::uint8_t>(0x41 | keyPhase << 2), static_cast<std::uint8_t>(pn >> 8),
                    static_cast<std::uint8_t>(pn)};
    for (int i = 0; i < 20; ++i) packet.push_back(static_cast<std::uint8_t>(i));
    // Room for the AEAD tag, which has to be there before the packet is sealed in place.
    packet.resize(packet.size() + 16);
    // The 1 is the offset of the packet number: these packets have no connection ID after the
    // first byte.
    EXPECT_TRUE(protectPacket(sealer, packet, 1, pn));
    return packet;
}

/// What a receiver does: remove header protection, pick the opener by phase bit and packet number,
/// open, and report success.
struct Receiver {
    // A reference, so receiving a packet changes the phase of the manager that the test itself
    // inspects.
    KeyPhaseManager& manager;
    std::uint64_t largest = 0;

    // The packet is taken by value because unmasking and opening rewrite it; callers can keep
    // their copy.
    bool receive(Bytes packet, KeyPhaseManager::TimePoint now) {
        const auto ctx = manager.context();
        // The phase bit is itself masked, so the header has to be unmasked before an opener can be
        // picked. The current opener will do for a packet of any phase, because header protection
        // keys survive key updates. The manager must have its keys installed, as ctx isn't
        // checked.
        const auto h = removePacketHeaderProtection(ctx->currentOpener->headerProtection(), packet, 1, largest);
        if (!h) return false;
        const std::uint8_t phase = (h->firstByte >> 2) & 1;
        auto opener = manager.handleReceivedKeyPhase(phase, h->packetNumber, now);
        // Header protection authenticates nothing, so the phase bit and packet number count as
        // claims until this open succeeds. Confirming the update or raising largest earlier would
        // let a damaged packet change the receiver's state.
        if (!opener || !openPacketPayload(*opener, packet, 1, *h)) return false;
        manager.confirmKeyUpdate(phase, h->packetNumber, now);
        largest = std::max(largest, h->packetNumber);
        return true;
    }
};

}  // namespace

// RFC 9001 Appendix A.5 gives the secret after a key update ("quic ku").
TEST(KeySchedule, Rfc9001_A5_KeyUpdateSecret) {
    KeySchedule s = applicationSchedule(QUICCipherSuite::chacha20Poly1305Sha256);
    // A copy from before the update; the header protection key is compared with it.
    const KeyMaterial before = *s.serverKeyMaterial(EncryptionLevel::application);
    const auto next = s.updateKeys();
    const Bytes ku = hex("1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");
    EXPECT_EQ(*s.serverSecret(EncryptionLevel::application), ku);
    // Deriving afresh from the new secret gives the expected key and IV. Its hp is left out of the
    // comparison, since an update keeps the old one.
    const KeyMaterial fromKu = KeyMaterial::derive(ku, QUICCipherSuite::chacha20Poly1305Sha256);
    EXPECT_EQ(next.server.key, fromKu.key);
    EXPECT_EQ(next.server.iv, fromKu.iv);
    EXPECT_EQ(next.server.hp, before.hp) << "header protection keys are not updated";
    EXPECT_EQ(next.server.cipherSuite, QUICCipherSuite::chacha20Poly1305Sha256);
    // The phase is one bit and follows the number of updates: 1 after the first, 0 again after the
    // second, while updateCount keeps counting.
    EXPECT_EQ(s.currentKeyPhase(), 1);
    s.updateKeys();
    EXPECT_EQ(s.currentKeyPhase(), 0);
    EXPECT_EQ(s.updateCount(), 2u);
}

// AES-256-GCM: every level and every key update runs on 48-byte secrets with SHA-384, and a
// key-phase manager moves both sides to the next phase with those keys.
TEST(KeySchedule, Aes256KeyUpdatesUseSha384) {
    const Bytes clientSecret(48, 0x11), serverSecret(48, 0x22);
    KeySchedule s;
    s.setHandshakeSecrets(clientSecret, serverSecret, QUICCipherSuite::aes256GcmSha384);
    // The secrets are as long as a SHA-384 hash, 48 bytes, but an AES-256 key is 32 bytes.
    EXPECT_EQ(s.clientKeyMaterial(EncryptionLevel::handshake)->key.size(), 32u);
    s.setApplicationSecrets(clientSecret, serverSecret, QUICCipherSuite::aes256GcmSha384);
    const KeyMaterial before = *s.clientKeyMaterial(EncryptionLevel::application);
    const auto next = s.updateKeys();
    const Bytes ku = nextTrafficSecret(clientSecret, QUICVersion::v1(), QUICCipherSuite::aes256GcmSha384);
    EXPECT_EQ(ku.size(), 48u);
    EXPECT_EQ(*s.clientSecret(EncryptionLevel::application), ku);
    EXPECT_EQ(next.client.key, KeyMaterial::derive(ku, QUICCipherSuite::aes256GcmSha384).key);
    EXPECT_EQ(next.client.hp, before.hp);
    EXPECT_EQ(next.client.cipherSuite, QUICCipherSuite::aes256GcmSha384);

    // A new schedule, because s has already moved on by one generation.
    KeySchedule fresh;
    fresh.setApplicationSecrets(clientSecret, serverSecret, QUICCipherSuite::aes256GcmSha384);
    // The same secrets with opposite roles: what the client seals with is what the server opens
    // with.
    KeyPhaseManager client(fresh, true), server(fresh, false);
    client.installApplicationKeys();
    server.installApplicationKeys();
    const KeyPhaseManager::TimePoint t0{};
    const auto updated = client.initiateKeyUpdate(t0);
    EXPECT_EQ(updated.currentSealer->cipherSuite(), QUICCipherSuite::aes256GcmSha384);
    Receiver receiver{server};
    // The server has made no update itself. It opens the packet by deriving the next generation on
    // its own, which works only if both sides use the same suite and hash.
    EXPECT_TRUE(receiver.receive(sealShort(*updated.currentSealer, 1, 7), t0));
    EXPECT_EQ(server.currentPhase(), 1);
}

// RFC 9369 Appendix A.5: version 2 derives every level with the "quicv2" labels.
TEST(KeySchedule, Rfc9369_A5_Version2LabelsAtEveryLevel) {
    KeySchedule s;
    // The version given here stays with the schedule: the later calls name no version, yet have to
    // produce version 2 keys.
    s.deriveInitialKeys(ConnectionID(hex("8394c8f03e515708")), QUICVersion::v2());
    EXPECT_EQ(s.clientKeyMaterial(EncryptionLevel::initial)->key, hex("8b1a0bc121284290a29e0971b5cd045d"));
    s.setApplicationSecrets(kOtherSecret, kA5Secret, QUICCipherSuite::chacha20Poly1305Sha256);
    EXPECT_EQ(s.serverKeyMaterial(EncryptionLevel::application)->key,
              hex("3bfcddd72bcf02541d7fa0dd1f5f9eeea817e09a6963a0e6c7df0f9a1bab90f2"));
    s.updateKeys();
    EXPECT_EQ(*s.serverSecret(EncryptionLevel::application),
              hex("c69374c49e3d2a9466fa689e49d476db5d0dfbc87d32ceeaa6343fd0ae4c7d88"));
}

TEST(KeySchedule, LevelsAndFailures) {
    KeySchedule s;
    EXPECT_THROW(s.updateKeys(), KeyScheduleError);
    // EXPECT_THROW above proves that the call throws; this second call is there to look at the
    // kind.
    try {
        s.updateKeys();
    } catch (const KeyScheduleError& e) {
        EXPECT_EQ(e.kind(), KeyScheduleError::Kind::applicationSecretsNotSet);
    }
    // A version without known keys throws, and the check after it shows that no half-made initial
    // keys remain.
    EXPECT_THROW(s.deriveInitialKeys(ConnectionID(hex("01")), QUICVersion(0xff00001d)), QUICError);
    EXPECT_FALSE(s.hasKeys(EncryptionLevel::initial));
    s.deriveInitialKeys(ConnectionID(hex("8394c8f03e515708")), QUICVersion::v1());
    EXPECT_EQ(s.serverKeyMaterial(EncryptionLevel::initial)->hp, hex("c206b8d9b9f0f37644430b490eeaa314"));
    s.setHandshakeSecrets(Bytes(32, 1), Bytes(32, 2));
    s.setApplicationSecrets(Bytes(32, 3), Bytes(32, 4));
    EXPECT_EQ(s.level(), EncryptionLevel::application);
    // Discarding takes both the secrets and the keys of this one level and doesn't lower level().
    s.discardKeys(EncryptionLevel::handshake);
    EXPECT_FALSE(s.hasKeys(EncryptionLevel::handshake));
    EXPECT_FALSE(s.clientSecret(EncryptionLevel::handshake).has_value());
    EXPECT_TRUE(s.hasKeys(EncryptionLevel::initial));
    EXPECT_TRUE(s.hasKeys(EncryptionLevel::application));
    EXPECT_EQ(s.level(), EncryptionLevel::application);
}

TEST(KeyPhaseManager, BothSidesFollowRepeatedUpdatesFromEitherSide) {
    auto now = corvalis::Instant(std::chrono::seconds(100));
    KeyPhaseManager client(applicationSchedule(), true);
    KeyPhaseManager server(applicationSchedule(), false);
    client.installApplicationKeys();
    server.installApplicationKeys();
    Receiver atServer{server};
    Receiver atClient{client};
    // Each sender numbers its own packets. The numbers must keep rising over all rounds, because
    // receivers use them to tell a delayed packet from a new phase.
    std::uint64_t clientPN = 0;
    std::uint64_t serverPN = 0;

    ASSERT_TRUE(atServer.receive(sealShort(*client.context()->currentSealer, 0, clientPN++), now));
    ASSERT_TRUE(atClient.receive(sealShort(*server.context()->currentSealer, 0, serverPN++), now));

    // Four updates, alternating who starts; each side follows the other's update.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // The references swap roles each round, so both sides get to start an update and to follow
        // one.
        KeyPhaseManager& initiator = round % 2 == 0 ? client : server;
        KeyPhaseManager& responder = round % 2 == 0 ? server : client;
        Receiver& atResponder = round % 2 == 0 ? atServer : atClient;
        Receiver& atInitiator = round % 2 == 0 ? atClient : atServer;
        std::uint64_t& initiatorPN = round % 2 == 0 ? clientPN : serverPN;
        std::uint64_t& responderPN = round % 2 == 0 ? serverPN : clientPN;
        now += 10s;
        initiator.enableKeyUpdate();
        const std::uint8_t oldPhase = initiator.currentPhase();
        // Sealed with the old keys before the update and delivered after the first packet of the
        // new phase, as happens when the network reorders packets.
        const Bytes delayed = sealShort(*initiator.context()->currentSealer, oldPhase, initiatorPN++);
        const KeyPhaseContext ctx = initiator.initiateKeyUpdate(now);
        EXPECT_EQ(ctx.currentPhase, 1 - oldPhase);
        // The count includes updates started by the other side, so it equals the number of rounds
        // so far on either side.
        EXPECT_EQ(ctx.updateCount, static_cast<std::uint64_t>(round + 1));
        ASSERT_TRUE(atResponder.receive(sealShort(*ctx.currentSealer, ctx.currentPhase, initiatorPN++), now));
        EXPECT_EQ(responder.currentPhase(), ctx.currentPhase);
        // Following an update blocks a side from starting one just as initiating does, until
        // enableKeyUpdate is called.
        EXPECT_FALSE(responder.canInitiateKeyUpdate());
        // A packet of the old phase that was delayed still opens with the previous keys, and
        // changes nothing.
        ASSERT_TRUE(atResponder.receive(delayed, now));
        EXPECT_EQ(responder.currentPhase(), ctx.currentPhase);
        // The responder now sends with the new keys, which the initiator reads with its current ones.
        ASSERT_TRUE(atInitiator.receive(sealShort(*responder.context()->currentSealer, ctx.currentPhase, responderPN++), now));
        responder.enableKeyUpdate();
    }
}

TEST(KeyPhaseManager, UnauthenticatedPhaseChangeIsNotCommittedAndNoGenerationIsSkipped) {
    const auto now = corvalis::Instant(std::chrono::seconds(100));
    KeyPhaseManager client(applicationSchedule(), true);
    KeyPhaseManager server(applicationSchedule(), false);
    client.installApplicationKeys();
    server.installApplicationKeys();
    Receiver atServer{server};
    Receiver atClient{client};

    // A forged packet with the other phase bit: the server prepares next keys but stays in phase 0.
    Bytes forged = sealShort(*client.context()->currentSealer, 1, 5);
    forged[10] ^= 1;
    EXPECT_FALSE(atServer.receive(forged, now));
    EXPECT_EQ(server.currentPhase(), 0);
    ASSERT_TRUE(server.context()->nextOpener);
    // A second such packet reuses the prepared keys.
    EXPECT_EQ(server.handleReceivedKeyPhase(1, 6, now), server.context()->nextOpener);

    // Now the server starts an update itself: it must move to generation 1, not 2.
    const auto ctx = server.initiateKeyUpdate(now);
    EXPECT_EQ(ctx.currentPhase, 1);
    // The client derives generation 1 by itself from the phase bit. Had the server derived twice,
    // its packet would carry keys of generation 2 and fail to open here.
    ASSERT_TRUE(atClient.receive(sealShort(*ctx.currentSealer, 1, 7), now));
    EXPECT_EQ(client.currentPhase(), 1);
    ASSERT_TRUE(atServer.receive(sealShort(*client.context()->currentSealer, 1, 8), now));
}

// The first update's keys are derived only when needed, not at installation: the first packet
// with the other phase bit has its header removed with the unchanged header protection keys, its
// packet number decoded, and opens with keys derived then. After an update the following
// generation is ready at once.
TEST(KeyPhaseManager, NextGenerationIsDerivedOnFirstUse) {
    const auto now = corvalis::Instant(std::chrono::seconds(100));
    KeyPhaseManager client(applicationSchedule(), true);
    KeyPhaseManager server(applicationSchedule(), false);
    client.installApplicationKeys();
    server.installApplicationKeys();
    EXPECT_FALSE(client.context()->nextOpener);
    EXPECT_FALSE(server.context()->nextOpener);
    Receiver atServer{server};
    Receiver atClient{client};
    // A packet of the current phase gives no reason to derive anything, as the next check shows.
    ASSERT_TRUE(atServer.receive(sealShort(*client.context()->currentSealer, 0, 0x1234), now));
    EXPECT_FALSE(server.context()->nextOpener);

    const auto updated = client.initiateKeyUpdate(now);
    // The update makes the first derived generation current and prepares the one after it as next.
    EXPECT_TRUE(updated.nextOpener);
    ASSERT_TRUE(atServer.receive(sealShort(*updated.currentSealer, 1, 0x1235), now));
    EXPECT_EQ(server.currentPhase(), 1);
    EXPECT_TRUE(server.context()->nextOpener);
    // The server answers in the new phase, and both sides can update again.
    ASSERT_TRUE(atClient.receive(sealShort(*server.context()->currentSealer, 1, 0x1236), now));
    client.enableKeyUpdate();
    server.enableKeyUpdate();
    const auto again = server.initiateKeyUpdate(now + 1s);
    // Phase bit 0 fits both the keys before the first update and those after the second. The
    // packet opens because its number is above those seen in phase 1, which points to the newer
    // generation.
    ASSERT_TRUE(atClient.receive(sealShort(*again.currentSealer, 0, 0x1237), now + 1s));
    EXPECT_EQ(client.currentPhase(), 0);
    EXPECT_EQ(client.context()->updateCount, 2u);
}

TEST(KeyPhaseManager, PreviousKeysAreRetiredAfterTheRetentionPeriod) {
    auto now = corvalis::Instant(std::chrono::seconds(100));
    KeyPhaseManager client(applicationSchedule(), true);
    KeyPhaseManager server(applicationSchedule(), false);
    client.installApplicationKeys();
    server.installApplicationKeys();
    server.setPreviousKeyRetention(900ms);
    Receiver atServer{server};
    // Sealed before the update and held back until the server has dropped the keys for it.
    const Bytes old = sealShort(*client.context()->currentSealer, 0, 1);
    const auto ctx = client.initiateKeyUpdate(now);
    ASSERT_TRUE(atServer.receive(sealShort(*ctx.currentSealer, 1, 2), now));
    ASSERT_TRUE(server.previousKeyDiscardTime().has_value());
    // The deadline runs from the moment the server confirmed the new phase, here now, plus the
    // retention set above.
    EXPECT_EQ(*server.previousKeyDiscardTime(), now + 900ms);
    EXPECT_TRUE(server.context()->previousOpener);
    // The deadline is inclusive: one millisecond before it the previous opener is still there, and
    // at exactly 900 ms it is gone.
    server.discardExpiredKeys(now + 899ms);
    EXPECT_TRUE(server.context()->previousOpener);
    now += 900ms;
    server.discardExpiredKeys(now);
    EXPECT_FALSE(server.context()->previousOpener);
    // The delayed old-phase packet is now taken for a further update and does not open.
    EXPECT_FALSE(atServer.receive(old, now));
    EXPECT_EQ(server.currentPhase(), 1);
}

TEST(KeyPhaseManager, RulesWithoutContextAndRepeatedInitiation) {
    const auto now = corvalis::Instant(std::chrono::seconds(100));
    KeyPhaseManager m(applicationSchedule(), true);
    EXPECT_THROW(m.initiateKeyUpdate(now), KeyPhaseError);
    EXPECT_THROW((void)m.handleReceivedKeyPhase(0, 0, now), KeyPhaseError);
    EXPECT_EQ(m.currentPhase(), 0);
    m.confirmKeyUpdate(1, 3, now);  // nothing to confirm, no failure
    // A schedule without application secrets has nothing to install, and installation reports this
    // by throwing.
    KeyPhaseManager empty(KeySchedule{}, true);
    EXPECT_THROW(empty.installApplicationKeys(), KeyPhaseError);

    m.installApplicationKeys();
    // A first update needs no enableKeyUpdate; without that call the second one below is refused.
    const auto first = m.initiateKeyUpdate(now);
    try {
        m.initiateKeyUpdate(now);
        // Reached if the second call doesn't throw, which would otherwise let the test pass
        // unnoticed.
        FAIL();
    } catch (const KeyPhaseError& e) {
        EXPECT_EQ(e.kind(), KeyPhaseError::Kind::keyUpdateNotAllowed);
    }
    // A refused update must leave the keys and the count alone, or this side would be a generation
    // ahead of its peer.
    EXPECT_EQ(m.context()->currentSealer, first.currentSealer);
    EXPECT_EQ(m.context()->updateCount, 1u);
    // The old phase bit gives the previous opener, the new one the current opener.
    EXPECT_EQ(m.handleReceivedKeyPhase(0, 0, now), first.previousOpener);
    EXPECT_EQ(m.handleReceivedKeyPhase(1, 0, now), first.currentOpener);
    // Confirming the current phase, or a phase without prepared keys, changes nothing.
    m.confirmKeyUpdate(1, 0, now);
    EXPECT_EQ(m.currentPhase(), 1);
    EXPECT_EQ(m.context()->opener(1), first.currentOpener);
    EXPECT_EQ(m.context()->opener(0), first.previousOpener);
}

TEST(KeyUpdateManager, AesGcmLimitsAndInterval) {
    const auto t0 = corvalis::Instant(std::chrono::seconds(100));
    KeyUpdateManager m(QUICCipherSuite::aes128GcmSha256);
    // The update becomes due at 6291456 packets, three quarters of the 2^23 that AES-GCM allows.
    // This loop stops one short, so the next packet crosses the threshold.
    for (std::uint64_t i = 0; i < 6291455; ++i) m.recordEncryption();
    EXPECT_FALSE(m.shouldInitiateKeyUpdate(t0));
    m.recordEncryption();
    EXPECT_TRUE(m.shouldInitiateKeyUpdate(t0));
    EXPECT_FALSE(m.isKeyUpdateRequired());
    // While an update is under way none is suggested, although the packet count is still above the
    // threshold; keyUpdateComplete resets that count.
    m.initiateKeyUpdate();
    EXPECT_EQ(m.updateState(), KeyUpdateState::initiated);
    EXPECT_FALSE(m.shouldInitiateKeyUpdate(t0));
    m.keyUpdateComplete(1, t0);
    EXPECT_EQ(m.updateState(), KeyUpdateState::idle);
    EXPECT_EQ(m.keyPhase(), 1);
    EXPECT_EQ(m.totalKeyUpdates(), 1u);
    EXPECT_EQ(m.packetsEncrypted(), 0u);
    // Goes all the way to 2^23. The update is then required, but the suggestion still waits until
    // one second after the last completed update at t0.
    for (std::uint64_t i = 0; i < (std::uint64_t{1} << 23); ++i) m.recordEncryption();
    EXPECT_FALSE(m.shouldInitiateKeyUpdate(t0 + 999ms)) << "within the minimum interval";
    EXPECT_TRUE(m.isKeyUpdateRequired());
    EXPECT_TRUE(m.shouldInitiateKeyUpdate(t0 + 1s));
    EXPECT_EQ(m.remainingEncryptions(), 0u);
    // One packet beyond the limit: the remaining count stops at zero and doesn't wrap around as an
    // unsigned subtraction would.
    m.recordEncryption();
    EXPECT_EQ(m.remainingEncryptions(), 0u);

    m.receiveKeyUpdate();
    EXPECT_EQ(m.updateState(), KeyUpdateState::received);
    // An update received from the peer takes precedence: starting one in this state leaves it at
    // received.
    m.initiateKeyUpdate();
    EXPECT_EQ(m.updateState(), KeyUpdateState::received);
}

TEST(KeyUpdateManager, DecryptionFailuresCountAcrossKeyUpdates) {
    KeyUpdateManager m(QUICCipherSuite::chacha20Poly1305Sha256);
    // For ChaCha20-Poly1305 the limit is the size of the packet number space, 2^62, so packet
    // numbers run out no later than the key does.
    EXPECT_EQ(m.remainingEncryptions(), std::uint64_t{1} << 62);
    m.recordDecryptionFailure();
    m.recordEncryption();
    // Completing an update clears the encryption count, which belongs to one key, but not the
    // failure count.
    m.keyUpdateComplete(1, corvalis::Instant(std::chrono::seconds(100)));
    EXPECT_EQ(m.packetsEncrypted(), 0u);
    EXPECT_EQ(m.decryptionFailures(), 1u) << "the integrity limit counts across every key of the connection";
    AEADKeyUsage usage(AEADLimits::chaCha20Poly1305());
    // Set directly, since counting up to 2^36 would take too long. The limit counts as exceeded on
    // reaching 2^36, not one past it.
    usage.decryptionFailures = (std::uint64_t{1} << 36) - 1;
    EXPECT_FALSE(usage.isIntegrityLimitExceeded());
    usage.recordDecryptionFailure();
    EXPECT_TRUE(usage.isIntegrityLimitExceeded());
    AEADKeyUsage aes(AEADLimits::aesGCM());
    // The same three-quarter threshold as above, checked on the usage counter itself: 6291455 is
    // below it and one more packet reaches it.
    aes.packetsEncrypted = 6291455;
    EXPECT_FALSE(aes.isConfidentialityLimitApproaching());
    aes.recordEncryption();
    EXPECT_TRUE(aes.isConfidentialityLimitApproaching());
}
