// The transcript hash and the key schedule against the RFC 8448 traces: the simple 1-RTT
// handshake (section 3), the resumed 0-RTT handshake (section 4) and the HelloRetryRequest
// handshake (section 5). Every secret the traces print is reproduced from the traces' own
// inputs (the ECDHE shared secrets and the handshake messages).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/common/crypto/hkdf.h"
#include "corvalis/tls/engine/session_ticket_store.h"
#include "corvalis/tls/engine/tls_key_schedule.h"
#include "corvalis/tls/engine/transcript_hash.h"
#include "rfc8448_trace_values.h"

namespace corvalis::tls {
namespace {

// Looks up printed trace values by section, step and field, feeds the traced messages to a running
// transcript hash and compares each derived secret with the printed one. Transcript and key
// schedule advance together: a secret depends on the messages hashed so far, and the schedule
// moves from early to handshake to master state and refuses calls made out of turn. Other tests
// use OpenSSL digests or hand-built bytes as the reference. A lookup without a match throws, so a
// misspelt name cannot pass as an empty value.
Bytes tv(int section, std::string_view step, std::string_view field, int occurrence = 0) {
    for (const auto& value : rfc8448_trace::kTraceValues) {
        // The counter is tested last, so it goes down only on a full match. Occurrence 1 therefore
        // passes over the first match and returns the second, as the section 5 test needs for its
        // second ClientHello.
        if (value.section == section && value.step == step && value.field == field && occurrence-- == 0)
            return bytesFromHex(value.hex);
    }
    throw std::runtime_error("no trace value " + std::string(step) + " / " + std::string(field));
}

// Comparing text instead of bytes makes a failed expectation print digits that can be held against
// the trace.
std::string hex(ByteSpan bytes) { return hexString(bytes); }

// Hashes the messages in the order given, with the default suite. Order matters, as the digest
// covers their plain concatenation.
Bytes hashOf(const std::vector<Bytes>& messages) {
    TranscriptHash transcript;
    for (const Bytes& message : messages) transcript.update(message);
    return transcript.currentHash();
}

// Section 3 inputs.
struct Section3 {
    // The members are filled from the table when the struct is built, each one a complete
    // handshake message with its header, which is the form the transcript hashes.
    Bytes clientHello = tv(3, "{client} construct a ClientHello handshake message", "ClientHello");
    Bytes serverHello = tv(3, "{server} construct a ServerHello handshake message", "ServerHello");
    Bytes encryptedExtensions =
        tv(3, "{server} construct a EncryptedExtensions handshake message", "EncryptedExtensions");
    Bytes certificate = tv(3, "{server} construct a Certificate handshake message", "Certificate");
    Bytes certificateVerify = tv(3, "{server} construct a CertificateVerify handshake message", "CertificateVerify");
    Bytes serverFinished = tv(3, "{server} construct a Finished handshake message", "Finished");
    Bytes clientFinished = tv(3, "{client} construct a Finished handshake message", "Finished");
    // The input keying material of the handshake extract step, which is the ECDHE shared secret.
    // The trace's key pairs are not needed.
    Bytes sharedSecret = tv(3, "{server} extract secret \"handshake\"", "IKM");
};

// Checks three points of one growing transcript: after ServerHello for the handshake secrets,
// after the server's Finished for the application secrets, and after the client's Finished for
// resumption.
TEST(Rfc8448Section3, TranscriptHashesMatchTheTrace) {
    Section3 s;
    EXPECT_EQ(hex(hashOf({s.clientHello, s.serverHello})),
              hex(tv(3, "{server} derive secret \"tls13 c hs traffic\"", "hash")));
    EXPECT_EQ(hex(hashOf({s.clientHello, s.serverHello, s.encryptedExtensions, s.certificate, s.certificateVerify,
                          s.serverFinished})),
              hex(tv(3, "{server} derive secret \"tls13 c ap traffic\"", "hash")));
    EXPECT_EQ(hex(hashOf({s.clientHello, s.serverHello, s.encryptedExtensions, s.certificate, s.certificateVerify,
                          s.serverFinished, s.clientFinished})),
              hex(tv(3, "{client} derive secret \"tls13 res master\"", "hash")));
}

// Takes one schedule and one transcript through the whole handshake. The position of each update
// between the derivations is part of the test, since moving one would change the hash that the
// next secret uses.
TEST(Rfc8448Section3, EveryScheduleSecret) {
    Section3 s;
    TLSKeySchedule schedule;
    // No pre-shared key: TLS 1.3 then extracts the early secret from a string of zeros as long as
    // the hash.
    schedule.deriveEarlySecret(std::nullopt);
    EXPECT_EQ(hex(schedule.currentEarlySecret()), hex(tv(3, "{server} extract secret \"early\"", "secret")));

    TranscriptHash transcript;
    transcript.update(s.clientHello);
    transcript.update(s.serverHello);
    // The transcript must hold exactly ClientHello and ServerHello here. The call returns the
    // client's secret first and then the server's, and it moves the schedule on to its handshake
    // state.
    auto [clientHs, serverHs] = schedule.deriveHandshakeSecrets(s.sharedSecret, transcript.currentHash());
    EXPECT_EQ(hex(clientHs), hex(tv(3, "{server} derive secret \"tls13 c hs traffic\"", "expanded")));
    EXPECT_EQ(hex(serverHs), hex(tv(3, "{server} derive secret \"tls13 s hs traffic\"", "expanded")));
    // The handshake secret itself is the PRK of both traffic derivations.
    EXPECT_EQ(hex(tv(3, "{server} derive secret \"tls13 c hs traffic\"", "PRK")),
              hex(tv(3, "{server} extract secret \"handshake\"", "secret")));

    // AES-128-GCM takes a 16-byte key and a 12-byte IV, both expanded from the same traffic
    // secret.
    const TrafficKeys serverHsKeys(serverHs, CipherSuite::tls_aes_128_gcm_sha256, 16, 12);
    EXPECT_EQ(hex(serverHsKeys.key), hex(tv(3, "{server} derive write traffic keys for handshake data", "key expanded")));
    EXPECT_EQ(hex(serverHsKeys.iv), hex(tv(3, "{server} derive write traffic keys for handshake data", "iv expanded")));

    transcript.update(s.encryptedExtensions);
    transcript.update(s.certificate);
    transcript.update(s.certificateVerify);
    // A Finished message is keyed from its sender's own handshake traffic secret, here the
    // server's.
    const Bytes serverFinishedKey = schedule.finishedKey(serverHs);
    EXPECT_EQ(hex(serverFinishedKey), hex(tv(3, "{server} calculate finished \"tls13 finished\"", "expanded")));
    // The server's Finished covers everything up to CertificateVerify but not itself, so the hash
    // is read before the Finished message is added below.
    EXPECT_EQ(hex(schedule.finishedVerifyData(serverFinishedKey, transcript.currentHash())),
              hex(tv(3, "{server} calculate finished \"tls13 finished\"", "finished")));

    transcript.update(s.serverFinished);
    // The application secrets cover the transcript up to the server's Finished. The client's
    // Finished must not be in it yet.
    auto [clientAp, serverAp] = schedule.deriveApplicationSecrets(transcript.currentHash());
    EXPECT_EQ(hex(tv(3, "{server} derive secret \"tls13 c ap traffic\"", "PRK")),
              hex(tv(3, "{server} extract secret \"master\"", "secret")));
    EXPECT_EQ(hex(clientAp), hex(tv(3, "{server} derive secret \"tls13 c ap traffic\"", "expanded")));
    EXPECT_EQ(hex(serverAp), hex(tv(3, "{server} derive secret \"tls13 s ap traffic\"", "expanded")));
    // The exporter secret uses the same transcript point as the application secrets and needs the
    // master state that the previous derivation reached.
    EXPECT_EQ(hex(schedule.deriveExporterMasterSecret(transcript.currentHash())),
              hex(tv(3, "{server} derive secret \"tls13 exp master\"", "expanded")));

    // The client's handshake secret is still needed after the schedule has moved on, which is why
    // it was kept from the earlier call.
    const Bytes clientFinishedKey = schedule.finishedKey(clientHs);
    EXPECT_EQ(hex(clientFinishedKey), hex(tv(3, "{client} calculate finished \"tls13 finished\"", "expanded")));
    // The client's Finished covers the transcript including the server's Finished, so the hash is
    // the same one the application secrets used.
    EXPECT_EQ(hex(schedule.finishedVerifyData(clientFinishedKey, transcript.currentHash())),
              hex(tv(3, "{client} calculate finished \"tls13 finished\"", "finished")));

    // Only the resumption master secret covers the client's Finished, so this update comes after
    // all other derivations.
    transcript.update(s.clientFinished);
    const Bytes resumptionMaster = schedule.deriveResumptionMasterSecret(transcript.currentHash());
    EXPECT_EQ(hex(resumptionMaster), hex(tv(3, "{client} derive secret \"tls13 res master\"", "expanded")));
    // The trace lists the ticket nonce under the field "hash", because it takes the place of the
    // context in this expansion.
    const Bytes nonce = tv(3, "{server} generate resumption secret \"tls13 resumption\"", "hash");
    EXPECT_EQ(hex(schedule.deriveResumptionPSK(resumptionMaster, nonce)),
              hex(tv(3, "{server} generate resumption secret \"tls13 resumption\"", "expanded")));
}

TEST(Rfc8448Section4, ResumedZeroRttSecretsAndBinder) {
    // The trace's "construct" step prints the ClientHello before its binder is filled in; the
    // first handshake record carries the complete message.
    const Bytes clientHello = tv(4, "{client} send handshake record", "payload", 0);
    const Bytes serverHello = tv(4, "{server} construct a ServerHello handshake message", "ServerHello");
    const Bytes encryptedExtensions =
        tv(4, "{server} construct a EncryptedExtensions handshake message", "EncryptedExtensions");
    const Bytes serverFinished = tv(4, "{server} construct a Finished handshake message", "Finished");
    const Bytes endOfEarlyData = tv(4, "{client} construct a EndOfEarlyData handshake message", "EndOfEarlyData");
    const Bytes clientFinished = tv(4, "{client} construct a Finished handshake message", "Finished");
    // The pre-shared key comes out of the section 3 trace: this handshake resumes the session that
    // the earlier one set up.
    const Bytes psk = tv(3, "{server} generate resumption secret \"tls13 resumption\"", "expanded");
    // Ties the two traces together before anything is derived. If the keys differed, every later
    // comparison would fail without showing why.
    ASSERT_EQ(hex(psk), hex(tv(4, "{client} extract secret \"early\"", "IKM")));

    TLSKeySchedule schedule;
    schedule.deriveEarlySecret(psk);
    EXPECT_EQ(hex(schedule.currentEarlySecret()), hex(tv(4, "{client} extract secret \"early\"", "secret")));

    // Binder over the ClientHello truncated before the binders list.
    const Bytes prefix = tv(4, "{client} calculate PSK binder", "ClientHello prefix");
    // Shows that the printed prefix really is the start of the message that is hashed in full
    // further down.
    ASSERT_TRUE(std::equal(prefix.begin(), prefix.end(), clientHello.begin()));
    // The binder has a transcript of its own, because the prefix stops before the binders while
    // the main transcript covers the complete ClientHello.
    TranscriptHash prefixHash;
    prefixHash.update(prefix);
    EXPECT_EQ(hex(prefixHash.currentHash()), hex(tv(4, "{client} calculate PSK binder", "binder hash")));
    // The argument selects the binder key for a resumed session. TLS uses a different label for
    // keys agreed outside the protocol, and that would give another key.
    const Bytes binderKey = schedule.deriveBinderKey(true);
    EXPECT_EQ(hex(binderKey), hex(tv(4, "{client} calculate PSK binder", "PRK")));
    const Bytes binderFinishedKey = schedule.finishedKey(binderKey);
    EXPECT_EQ(hex(binderFinishedKey), hex(tv(4, "{client} calculate PSK binder", "expanded")));
    // A binder is computed like a Finished value: a finished key expanded from the binder key,
    // applied to the hash of the truncated ClientHello.
    const Bytes binder = schedule.finishedVerifyData(binderFinishedKey, prefixHash.currentHash());
    EXPECT_EQ(hex(binder), hex(tv(4, "{client} calculate PSK binder", "finished")));
    // The pre_shared_key extension must come last in a ClientHello and its binders come last
    // within it, so the single SHA-256 binder is the final 32 bytes.
    EXPECT_EQ(hex(Bytes(clientHello.end() - 32, clientHello.end())), hex(binder));

    TranscriptHash transcript;
    transcript.update(clientHello);
    EXPECT_EQ(hex(transcript.currentHash()), hex(tv(4, "{client} derive secret \"tls13 c e traffic\"", "hash")));
    // The early secrets depend on the ClientHello alone and need the early state, so they are
    // derived before the handshake secrets move the schedule on.
    const Bytes clientEarly = schedule.deriveClientEarlyTrafficSecret(transcript.currentHash());
    EXPECT_EQ(hex(clientEarly), hex(tv(4, "{client} derive secret \"tls13 c e traffic\"", "expanded")));
    EXPECT_EQ(hex(schedule.deriveEarlyExporterMasterSecret(transcript.currentHash())),
              hex(tv(4, "{client} derive secret \"tls13 e exp master\"", "expanded")));
    // The client's early data has its own key and IV, expanded in the same way as the handshake
    // keys.
    const TrafficKeys earlyKeys(clientEarly, CipherSuite::tls_aes_128_gcm_sha256, 16, 12);
    EXPECT_EQ(hex(earlyKeys.key),
              hex(tv(4, "{client} derive write traffic keys for early application data", "key expanded")));
    EXPECT_EQ(hex(earlyKeys.iv),
              hex(tv(4, "{client} derive write traffic keys for early application data", "iv expanded")));

    transcript.update(serverHello);
    // The handshake step mixes a fresh shared secret into the early secret, so these secrets
    // depend on both the pre-shared key and the new key exchange.
    auto [clientHs, serverHs] =
        schedule.deriveHandshakeSecrets(tv(4, "{server} extract secret \"handshake\"", "IKM"), transcript.currentHash());
    EXPECT_EQ(hex(clientHs), hex(tv(4, "{server} derive secret \"tls13 c hs traffic\"", "expanded")));
    EXPECT_EQ(hex(serverHs), hex(tv(4, "{server} derive secret \"tls13 s hs traffic\"", "expanded")));
    EXPECT_EQ(hex(tv(4, "{server} derive secret \"tls13 c hs traffic\"", "PRK")),
              hex(tv(4, "{server} extract secret \"handshake\"", "secret")));

    // A resumed handshake has no Certificate or CertificateVerify, so the server's Finished
    // follows directly on EncryptedExtensions.
    transcript.update(encryptedExtensions);
    EXPECT_EQ(hex(schedule.finishedVerifyData(schedule.finishedKey(serverHs), transcript.currentHash())),
              hex(tv(4, "{server} calculate finished \"tls13 finished\"", "finished")));
    transcript.update(serverFinished);
    // Derived at the server's Finished, before EndOfEarlyData enters the transcript. Adding that
    // message first would change both secrets.
    auto [clientAp, serverAp] = schedule.deriveApplicationSecrets(transcript.currentHash());
    EXPECT_EQ(hex(clientAp), hex(tv(4, "{server} derive secret \"tls13 c ap traffic\"", "expanded")));
    EXPECT_EQ(hex(serverAp), hex(tv(4, "{server} derive secret \"tls13 s ap traffic\"", "expanded")));
    EXPECT_EQ(hex(schedule.deriveExporterMasterSecret(transcript.currentHash())),
              hex(tv(4, "{server} derive secret \"tls13 exp master\"", "expanded")));
    EXPECT_EQ(hex(tv(4, "{server} derive secret \"tls13 c ap traffic\"", "PRK")),
              hex(tv(4, "{server} extract secret \"master\"", "secret")));

    // EndOfEarlyData is part of what the client's Finished covers, so it is added between the
    // application secrets and this check.
    transcript.update(endOfEarlyData);
    EXPECT_EQ(hex(schedule.finishedVerifyData(schedule.finishedKey(clientHs), transcript.currentHash())),
              hex(tv(4, "{client} calculate finished \"tls13 finished\"", "finished")));
    transcript.update(clientFinished);
    EXPECT_EQ(hex(schedule.deriveResumptionMasterSecret(transcript.currentHash())),
              hex(tv(4, "{client} derive secret \"tls13 res master\"", "expanded")));
}

// The ticket store checks the trace's binder from the section 3 resumption master secret and
// ticket nonce, and refuses it for a changed ClientHello prefix or the other hash.
TEST(Rfc8448Section4, TicketStoreChecksTheTraceBinder) {
    // The session holds the resumption master secret, not the pre-shared key. The store has to
    // derive that key from this secret and the ticket's nonce, as the test with the wrong nonce
    // below confirms.
    StoredSession session;
    session.resumptionMasterSecret = tv(3, "{server} generate resumption secret \"tls13 resumption\"", "PRK");
    const Bytes nonce = tv(3, "{server} generate resumption secret \"tls13 resumption\"", "hash");
    const Bytes prefix = tv(4, "{client} calculate PSK binder", "ClientHello prefix");
    const Bytes binder = tv(4, "{client} calculate PSK binder", "finished");
    const auto aes128 = CipherSuite::tls_aes_128_gcm_sha256;

    EXPECT_EQ(hex(SessionTicketStore::computeTranscriptHash(prefix, aes128)),
              hex(tv(4, "{client} calculate PSK binder", "binder hash")));
    // One call covers the whole chain: pre-shared key, early secret, binder key, finished key and
    // the value over the prefix. It can match only when each step is right.
    EXPECT_TRUE(SessionTicketStore::validateBinder(session, nonce, prefix, binder, aes128));

    Bytes changed = prefix;
    // Flips a single bit in the middle of the prefix, with its length unchanged.
    changed[changed.size() / 2] ^= 0x01;
    EXPECT_FALSE(SessionTicketStore::validateBinder(session, nonce, changed, binder, aes128));
    // Each refusal changes one input and leaves the others as they were: first the prefix, here
    // the nonce, and then the suite. A mismatch is reported as false, not as an exception.
    EXPECT_FALSE(SessionTicketStore::validateBinder(session, Bytes{0, 1}, prefix, binder, aes128));
    // The suite selects the hash for every step. With SHA-384 the expected binder would be 48
    // bytes long, while the trace's is 32.
    EXPECT_FALSE(SessionTicketStore::validateBinder(session, nonce, prefix, binder, CipherSuite::tls_aes_256_gcm_sha384));
}

TEST(TranscriptHash, BinderTranscriptHashFollowsTheSuite) {
    const Bytes prefix = tv(4, "{client} calculate PSK binder", "ClientHello prefix");
    // The independent reference. The buffer starts at the largest digest size and is cut to the
    // length that OpenSSL reports, so one helper serves both hashes.
    auto openssl = [&](const EVP_MD* md) {
        Bytes out(EVP_MAX_MD_SIZE);
        unsigned int length = 0;
        EXPECT_EQ(EVP_Digest(prefix.data(), prefix.size(), out.data(), &length, md, nullptr), 1);
        out.resize(length);
        return out;
    };
    struct Case {
        CipherSuite suite;
        const EVP_MD* md;
    };
    // Both 128-bit AES and ChaCha20 go with SHA-256; only the 256-bit AES suite here goes with
    // SHA-384.
    for (const Case& c : {Case{CipherSuite::tls_aes_128_gcm_sha256, EVP_sha256()},
                          Case{CipherSuite::tls_chacha20_poly1305_sha256, EVP_sha256()},
                          Case{CipherSuite::tls_aes_256_gcm_sha384, EVP_sha384()}}) {
        SCOPED_TRACE(static_cast<int>(c.suite));
        EXPECT_EQ(hex(SessionTicketStore::computeTranscriptHash(prefix, c.suite)), hex(openssl(c.md)));
    }
    // An empty prefix is hashed like any other input and gives the well-known SHA-256 digest of no
    // bytes.
    EXPECT_EQ(hex(SessionTicketStore::computeTranscriptHash({}, CipherSuite::tls_aes_128_gcm_sha256)),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The SHA-384-only transcript reads the same digest as OpenSSL over the same bytes, counts only
// whole messages, is not consumed by reading, and its copies go their own ways.
TEST(TranscriptHashSHA384, DigestCountAndCopiesMatchOpenSSL) {
    const Section3 in;
    auto openssl = [](const Bytes& bytes) {
        Bytes out(EVP_MAX_MD_SIZE);
        unsigned int length = 0;
        EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha384(), nullptr), 1);
        out.resize(length);
        return out;
    };
    // SHA-384 gives 384 / 8 = 48 bytes. The length is a compile-time constant, so it is checked at
    // build time.
    static_assert(TranscriptHashSHA384::hashLength == 48);

    TranscriptHashSHA384 transcript;
    EXPECT_EQ(transcript.count(), 0u);
    // Reading before any update must work and give the digest of empty input.
    EXPECT_EQ(hex(transcript.currentHash()), hex(openssl({})));

    // Mirrors every byte given to the transcript, so that OpenSSL can hash in one call what the
    // transcript took in pieces.
    Bytes all;
    for (const Bytes* message : {&in.clientHello, &in.serverHello, &in.encryptedExtensions}) {
        transcript.update(*message);
        all.insert(all.end(), message->begin(), message->end());
    }
    const ByteSpan rawText = asBytes("not a message");
    const Bytes raw(rawText.begin(), rawText.end());
    // Raw bytes enter the digest but are not counted as a message: after three messages and this
    // call the count is still 3.
    transcript.updateRaw(raw);
    all.insert(all.end(), raw.begin(), raw.end());
    EXPECT_EQ(transcript.count(), 3u);
    const Bytes digest = transcript.currentHash();
    ASSERT_EQ(digest.size(), 48u);
    EXPECT_EQ(hex(digest), hex(openssl(all)));
    EXPECT_EQ(hex(transcript.currentHash()), hex(digest)) << "reading twice gives the same digest";

    // The general transcript with the SHA-384 suite agrees message for message.
    TranscriptHash general(CipherSuite::tls_aes_256_gcm_sha384);
    general.update(in.clientHello);
    general.update(in.serverHello);
    general.update(in.encryptedExtensions);
    general.updateRaw(raw);
    EXPECT_EQ(hex(general.currentHash()), hex(digest));

    // The copy starts with the digest state and the count of the original. After one more message
    // it stands at 4 while the original stays at 3.
    TranscriptHashSHA384 branch = transcript.copy();
    branch.update(in.certificate);
    EXPECT_EQ(branch.count(), 4u);
    EXPECT_EQ(transcript.count(), 3u);
    EXPECT_EQ(hex(transcript.currentHash()), hex(digest)) << "the copy's update leaves the original as it was";
    all.insert(all.end(), in.certificate.begin(), in.certificate.end());
    EXPECT_EQ(hex(branch.currentHash()), hex(openssl(all)));
    // The original now gets the same message as the copy, so both have hashed the same bytes and
    // must agree again.
    transcript.update(in.certificate);
    EXPECT_EQ(hex(transcript.currentHash()), hex(branch.currentHash())) << "the original goes on after being read";

    // Assignment into an object that already has a state of its own must replace both its digest
    // state and its count.
    TranscriptHashSHA384 assigned;
    assigned = branch;
    EXPECT_EQ(assigned.count(), 4u);
    EXPECT_EQ(hex(assigned.currentHash()), hex(branch.currentHash()));
}

// After a retry the transcript no longer begins with the first ClientHello but with a short
// synthetic message that holds its hash. The rest of the handshake then follows the usual order.
TEST(Rfc8448Section5, HelloRetryRequestTranscriptAndSecrets) {
    const Bytes clientHello1 = tv(5, "{client} construct a ClientHello handshake message", "ClientHello", 0);
    const Bytes helloRetryRequest = tv(5, "{server} construct a ServerHello handshake message", "ServerHello", 0);
    const Bytes clientHello2 = tv(5, "{client} construct a ClientHello handshake message", "ClientHello", 1);
    const Bytes serverHello = tv(5, "{server} construct a ServerHello handshake message", "ServerHello", 1);

    // The first ClientHello is hashed on its own, as only its digest goes into the real
    // transcript.
    TranscriptHash first;
    first.update(clientHello1);
    TranscriptHash transcript =
        TranscriptHash::fromMessageHash(first.currentHash(), CipherSuite::tls_aes_128_gcm_sha256);
    // The synthetic message counts as one message.
    EXPECT_EQ(transcript.count(), 1u);
    // The retry request and the second ClientHello are added whole. Leaving out either would
    // change every secret from here on.
    transcript.update(helloRetryRequest);
    transcript.update(clientHello2);
    transcript.update(serverHello);
    EXPECT_EQ(hex(transcript.currentHash()), hex(tv(5, "{server} derive secret \"tls13 c hs traffic\"", "hash")));

    // The early secret is not derived explicitly here. A new schedule then acts as it does without
    // a pre-shared key, which the StateRules test below checks.
    TLSKeySchedule schedule;
    auto [clientHs, serverHs] =
        schedule.deriveHandshakeSecrets(tv(5, "{server} extract secret \"handshake\"", "IKM"), transcript.currentHash());
    EXPECT_EQ(hex(clientHs), hex(tv(5, "{server} derive secret \"tls13 c hs traffic\"", "expanded")));
    EXPECT_EQ(hex(serverHs), hex(tv(5, "{server} derive secret \"tls13 s hs traffic\"", "expanded")));

    transcript.update(tv(5, "{server} construct a EncryptedExtensions handshake message", "EncryptedExtensions"));
    transcript.update(tv(5, "{server} construct a Certificate handshake message", "Certificate"));
    transcript.update(tv(5, "{server} construct a CertificateVerify handshake message", "CertificateVerify"));
    // Read before the server's Finished is added, because a Finished never covers itself.
    EXPECT_EQ(hex(schedule.finishedVerifyData(schedule.finishedKey(serverHs), transcript.currentHash())),
              hex(tv(5, "{server} calculate finished \"tls13 finished\"", "finished")));
    transcript.update(tv(5, "{server} construct a Finished handshake message", "Finished"));
    // From here to the client's Finished the transcript stays the same: the application secrets,
    // the exporter secret and the client's verify data share one hash.
    auto [clientAp, serverAp] = schedule.deriveApplicationSecrets(transcript.currentHash());
    EXPECT_EQ(hex(clientAp), hex(tv(5, "{server} derive secret \"tls13 c ap traffic\"", "expanded")));
    EXPECT_EQ(hex(serverAp), hex(tv(5, "{server} derive secret \"tls13 s ap traffic\"", "expanded")));
    EXPECT_EQ(hex(schedule.deriveExporterMasterSecret(transcript.currentHash())),
              hex(tv(5, "{server} derive secret \"tls13 exp master\"", "expanded")));
    EXPECT_EQ(hex(schedule.finishedVerifyData(schedule.finishedKey(clientHs), transcript.currentHash())),
              hex(tv(5, "{client} calculate finished \"tls13 finished\"", "finished")));
    // Added last, since the resumption master secret is the one value that covers the complete
    // handshake.
    transcript.update(tv(5, "{client} construct a Finished handshake message", "Finished"));
    EXPECT_EQ(hex(schedule.deriveResumptionMasterSecret(transcript.currentHash())),
              hex(tv(5, "{client} derive secret \"tls13 res master\"", "expanded")));
}

// Checks which derivations each state allows. Every refusal must be an invalidState error with its
// exact text.
TEST(TLSKeySchedule, StateRules) {
    TLSKeySchedule fresh;
    TLSKeySchedule explicitEarly;
    explicitEarly.deriveEarlySecret(std::nullopt);
    const Bytes shared(32, 7), hash(32, 9);
    // Besides comparing the results, this moves both schedules to the handshake state, and the
    // refusals below rely on that for the first one.
    EXPECT_EQ(fresh.deriveHandshakeSecrets(shared, hash), explicitEarly.deriveHandshakeSecrets(shared, hash));
    auto expectState = [](auto&& call, const char* text) {
        try {
            call();
            // A call that does not throw is recorded as a failure, but the checks after it still
            // run.
            ADD_FAILURE() << "no error, expected " << text;
        } catch (const TLSKeyScheduleError& e) {
            EXPECT_EQ(e.kind(), TLSKeyScheduleError::Kind::invalidState);
            EXPECT_STREQ(e.what(), text);
        }
    };
    // The schedule now stands between early and master, so it refuses to repeat this step, to go
    // back for a binder key and to skip ahead to the exporter secret.
    expectState([&] { (void)fresh.deriveHandshakeSecrets(shared, hash); }, "Already past early secret");
    expectState([&] { (void)fresh.deriveBinderKey(true); }, "Expected early secret state");
    expectState([&] { (void)fresh.deriveExporterMasterSecret(hash); }, "Expected master secret state");
    TLSKeySchedule early;
    early.deriveEarlySecret(std::nullopt);
    // The other direction: from the early state the application secrets cannot be reached without
    // the handshake step.
    expectState([&] { (void)early.deriveApplicationSecrets(hash); }, "Expected handshake secret state");

    // With this suite each length follows SHA-384: the hash, the digest of empty input and the
    // derived secrets are 48 bytes long.
    TLSKeySchedule sha384(CipherSuite::tls_aes_256_gcm_sha384);
    EXPECT_EQ(sha384.hashLength(), 48u);
    EXPECT_EQ(hex(sha384.emptyHash()),
              "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b");
    auto [c, s] = sha384.deriveHandshakeSecrets(Bytes(48, 1), Bytes(48, 2));
    EXPECT_EQ(c.size(), 48u);
}

TEST(TLSKeySchedule, HkdfLabelOfKeyFromTableAndBuilt) {
    const Bytes built = hkdfLabel("key", {}, 16);
    // The label spelt out: length 0x0010 = 16, then 09 for the nine characters of "tls13 key" (six
    // of prefix, three of label), the characters themselves, and 00 for an empty context.
    EXPECT_EQ(hex(built), "0010" "09" + hex(asBytes("tls13 key")) + "00");
    const Bytes secret(32, 0x42);
    // Expanding with the hand-checked label must equal the convenience call, so both build the
    // same label bytes.
    EXPECT_EQ(hkdfExpandLabel(CipherSuite::tls_aes_128_gcm_sha256, secret, "key", {}, 16),
              crypto::hkdfExpand(crypto::DigestAlgorithm::sha256, secret, built, 16));
}

TEST(TranscriptHash, ReadingDoesNotConsumeAndMessageHashShape) {
    TranscriptHash transcript;
    transcript.update(asBytes("abc"));
    const Bytes first = transcript.currentHash();
    // A second read must match the first. If reading finished the digest for good, later messages
    // could not be added.
    EXPECT_EQ(first, transcript.currentHash());
    transcript.update(asBytes("def"));
    EXPECT_NE(first, transcript.currentHash());
    // Two updates count as two messages; the reads in between do not count.
    EXPECT_EQ(transcript.count(), 2u);

    const Bytes h(32, 0xAB);
    TranscriptHash viaMessageHash = TranscriptHash::fromMessageHash(h, CipherSuite::tls_aes_128_gcm_sha256);
    TranscriptHash manual;
    // The message_hash header by hand: type 0xFE, then the 24-bit length 0x000020 = 32. With the
    // 32-byte digest that makes 36 bytes.
    Bytes synthetic{0xFE, 0x00, 0x00, 0x20};
    synthetic.insert(synthetic.end(), h.begin(), h.end());
    ASSERT_EQ(synthetic.size(), 36u);
    manual.update(synthetic);
    // Hashing these bytes as an ordinary message must give the same digest, which fixes the exact
    // form that fromMessageHash feeds in.
    EXPECT_EQ(viaMessageHash.currentHash(), manual.currentHash());
}

}  // namespace
}  // namespace corvalis::tls
