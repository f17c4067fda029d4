// Our engine against GnuTLS 3.7 in memory, in both roles, through GnuTLS's QUIC handshake
// hooks: handshake messages travel as bytes per encryption level, secrets are compared as
// both sides report them, and the exporter values must agree.
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "corvalis/tls/client_hello.h"
#include "corvalis/tls/engine/replay_protection.h"
#include "corvalis/tls/engine/session_ticket_store.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/tls/server_hello.h"
#include "corvalis/x509/pem_loader.h"
#include "engine_test_pair.h"
#include "engine_test_pki.h"

namespace corvalis::tls {
namespace {

using quic::EncryptionLevel;
using testing::EnginePKI;

// Handshake bytes travel here without a record layer, so the compatibility mode, with its
// ChangeCipherSpec records, has no place. Tests build narrower strings by appending parts that
// begin with a colon, so this one must not end with a colon.
constexpr const char* kBasePriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// A plain numeric cast: it holds as long as both enums number the levels alike (GnuTLS counts
// initial, early, handshake, application from 0). Reordering our enum would compile and silently
// file messages and secrets under the wrong level.
EncryptionLevel toLevel(gnutls_record_encryption_level_t level) { return static_cast<EncryptionLevel>(level); }
gnutls_record_encryption_level_t toGnuLevel(EncryptionLevel level) {
    return static_cast<gnutls_record_encryption_level_t>(static_cast<int>(level));
}

/// One GnuTLS endpoint driven through the QUIC hooks.
class GnuPeer {
public:
    // Tests fill this with designated initializers, which C++ requires in declaration order:
    // {.server = false, .alpn = "hq", .earlyData = true} compiles because alpn is declared before
    // earlyData. Moving a field can break callers.
    struct Options {
        bool server = false;
        std::string priority = kBasePriority;
        // Read in the server role; a client ignores it. The server then demands a certificate
        // rather than merely asking for one.
        bool requestClientCertificate = false;
        // Read in the client role, since the constructor tests server first and loads the server
        // key pair in that case.
        bool presentClientCertificate = false;
        // Read in the server role. Tickets are sealed with a key common to the GnuTLS servers of
        // this program, so another GnuPeer can resume from them.
        bool issueTickets = false;
        // Client role: sent as the server name and also used as the name the server certificate
        // must carry.
        std::string verifyHost = "localhost";
        std::string alpn = "h3";
        /// Client: offer early data when resuming; server: accept it (QUIC's 0xffffffff limit) behind
        /// an anti-replay window shared by every GnuTLS server of the test program.
        bool earlyData = false;
        /// Client: resume with this session data (from ticketData() of an earlier connection).
        std::optional<Bytes> resumeWith;
    };

    // Configures one session completely, so that step() has nothing left to set up. Role and
    // feature flags are read from the argument, but strings whose address is handed to GnuTLS come
    // from the options_ copy, because the argument is often a temporary that is gone before the
    // handshake runs.
    explicit GnuPeer(const Options& options) : options_(options) {
        const EnginePKI& pki = EnginePKI::shared();
        gnutls_certificate_allocate_credentials(&credentials_);
        gnutls_certificate_set_x509_trust_file(credentials_, pki.caCert.c_str(), GNUTLS_X509_FMT_PEM);
        if (options.server) {
            gnutls_certificate_set_x509_key_file(credentials_, pki.serverCert.c_str(), pki.serverKey.c_str(),
                                                 GNUTLS_X509_FMT_PEM);
        } else if (options.presentClientCertificate) {
            gnutls_certificate_set_x509_key_file(credentials_, pki.clientCert.c_str(), pki.clientKey.c_str(),
                                                 GNUTLS_X509_FMT_PEM);
        }
        // QUIC has no EndOfEarlyData message, so GnuTLS must neither send one nor wait for one.
        // Early data has to be enabled here, as an init flag; it cannot be switched on later by a
        // setter.
        gnutls_init(&session_, (options.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA |
                                   (options.earlyData ? GNUTLS_ENABLE_EARLY_DATA : 0));
        // The static hooks receive just the session, and self() turns it back into this object
        // through this pointer. It therefore has to be set before anything can trigger a hook.
        gnutls_session_set_ptr(session_, this);
        const char* errorPosition = nullptr;
        priorityResult_ = gnutls_priority_set_direct(session_, options.priority.c_str(), &errorPosition);
        gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_);
        gnutls_handshake_set_read_function(session_, &GnuPeer::onHandshakeData);
        gnutls_handshake_set_secret_function(session_, &GnuPeer::onSecret);
        gnutls_alert_set_read_function(session_, &GnuPeer::onAlert);
        gnutls_transport_set_ptr(session_, this);
        // Input arrives through receive(), never through the transport. Reporting EAGAIN makes
        // gnutls_handshake return a non-fatal code when it runs out of messages, so step() comes
        // back with the handshake paused instead of failed.
        gnutls_transport_set_pull_function(session_, [](gnutls_transport_ptr_t p, void*, size_t) -> ssize_t {
            gnutls_transport_set_errno(static_cast<GnuPeer*>(p)->session_, EAGAIN);
            return -1;
        });
        // Claims that the whole buffer was written and drops it: the handshake messages that
        // matter have already been captured by onHandshakeData.
        gnutls_transport_set_push_function(session_,
                                           [](gnutls_transport_ptr_t, const void*, size_t n) -> ssize_t { return n; });
        // 57 is the registered extension number of quic_transport_parameters. The flags allow it
        // in ClientHello and EncryptedExtensions, the two messages in which QUIC endpoints carry
        // it, so the same pair of callbacks serves both roles.
        gnutls_session_ext_register(session_, "quic_transport_parameters", 57, GNUTLS_EXT_TLS, &GnuPeer::onParameters,
                                    &GnuPeer::sendParameters, nullptr, nullptr, nullptr,
                                    GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
        // Wraps the single protocol name without its length prefix. With flags 0 a mismatch is not
        // made mandatory to fail on the GnuTLS side, so the agreed protocol is checked through our
        // handler instead.
        gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(options_.alpn.data()),
                            static_cast<unsigned int>(options_.alpn.size())};
        gnutls_alpn_set_protocols(session_, &alpn, 1, 0);
        if (options.server) {
            // REQUIRE, unlike REQUEST, makes the handshake fail when the client answers with no
            // certificate, so a completed handshake already shows that one was sent.
            if (options.requestClientCertificate) gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
            if (options.issueTickets) gnutls_session_ticket_enable_server(session_, &sharedTicketKey());
            if (options.earlyData) {
                // QUIC tickets must carry 0xffffffff as their early data limit, because QUIC
                // bounds early data by its own flow control. The client test reads this value back
                // from the cached ticket.
                gnutls_record_set_max_early_data_size(session_, 0xFFFFFFFFu);
                gnutls_anti_replay_enable(session_, sharedAntiReplay());
            }
        } else {
            if (options.resumeWith)
                gnutls_session_set_data(session_, options.resumeWith->data(), options.resumeWith->size());
            // GnuTLS keeps the host name pointer: it must be the member's.
            gnutls_server_name_set(session_, GNUTLS_NAME_DNS, options_.verifyHost.data(), options_.verifyHost.size());
            // Makes GnuTLS check chain and host name inside the handshake. A bad certificate from
            // our server then shows up as a fatal code in fatal_, so tests need no separate
            // verification call in this role.
            gnutls_session_set_verify_cert(session_, options_.verifyHost.c_str(), 0);
        }
    }

    // The session refers to the credentials without owning them, so it has to go first.
    ~GnuPeer() {
        gnutls_deinit(session_);
        gnutls_certificate_free_credentials(credentials_);
    }

    /// The session data that resumes this (client) session with the last ticket it received.
    [[nodiscard]] Bytes ticketData() const {
        // GnuTLS allocates the buffer and the caller owns it, so the bytes are copied out before
        // gnutls_free. Since the data reflects the latest ticket, calling this again after another
        // ticket gives different session data.
        gnutls_datum_t data{nullptr, 0};
        EXPECT_EQ(gnutls_session_get_data2(session_, &data), 0);
        Bytes out(data.data, data.data + data.size);
        gnutls_free(data.data);
        return out;
    }
    [[nodiscard]] bool resumed() const { return gnutls_session_is_resumed(session_) != 0; }
    /// The handshake messages it sent at a level.
    [[nodiscard]] std::vector<Bytes> sentAt(EncryptionLevel level) const {
        // The hook adds one entry per message, so the size and the indexes of the result count
        // messages: after a HelloRetryRequest a client has two entries at the initial level, and
        // [1] is the second ClientHello.
        std::vector<Bytes> messages;
        for (const auto& [l, data] : outgoing)
            if (l == level) messages.push_back(data);
        return messages;
    }

    // The session stores this object's address and raw handles are freed in the destructor, so a
    // copy would leave hooks pointing at the wrong object and free twice. Code that returns a peer
    // holds it in a unique_ptr.
    GnuPeer(const GnuPeer&) = delete;
    GnuPeer& operator=(const GnuPeer&) = delete;

    /// Runs the handshake as far as the data given so far allows.
    void step() {
        // Both end states are final. receive() calls this after post-handshake messages too, and
        // those must not start the handshake function again.
        if (complete_ || fatal_) return;
        // Three outcomes: 0 completes, a fatal code is kept for the test's message, and a
        // non-fatal one, normally GNUTLS_E_AGAIN from the pull function, changes nothing, so the
        // next receive() carries on from here.
        const int rc = gnutls_handshake(session_);
        if (rc == 0) {
            complete_ = true;
        } else if (gnutls_error_is_fatal(rc)) {
            fatal_ = rc;
            // As a QUIC stack does: the alert GnuTLS would send arrives through the alert hook.
            gnutls_alert_send_appropriate(session_, rc);
        }
    }

    // Hands the bytes to GnuTLS and then lets the handshake advance. If the write fails fatally,
    // step() returns at once and the first error code survives. After completion step() does
    // nothing either, so a session ticket is dealt with by the write alone.
    void receive(EncryptionLevel level, const Bytes& data) {
        const int rc = gnutls_handshake_write(session_, toGnuLevel(level), data.data(), data.size());
        if (rc < 0 && gnutls_error_is_fatal(rc)) {
            fatal_ = rc;
            gnutls_alert_send_appropriate(session_, rc);
        }
        step();
    }

    // The null context of length 0 corresponds to the std::nullopt our side passes; both ends must
    // give the same label, context and length to get the same bytes.
    [[nodiscard]] Bytes exporter(const std::string& label, std::size_t length) {
        Bytes out(length);
        EXPECT_EQ(gnutls_prf_rfc5705(session_, label.size(), label.c_str(), 0, nullptr, length,
                                     reinterpret_cast<char*>(out.data())),
                  0);
        return out;
    }

    gnutls_session_t session_ = nullptr;
    Options options_;
    int priorityResult_ = 0;
    // Messages in the order GnuTLS produced them. Entries are never removed: delivered is the
    // index of the next one to hand over, so tests can still inspect the whole history after the
    // handshake.
    std::vector<std::pair<EncryptionLevel, Bytes>> outgoing;
    std::size_t delivered = 0;
    // Named from this peer's side, so the meaning depends on the role: a GnuTLS client writes with
    // the client secret, a GnuTLS server reads with it.
    std::map<EncryptionLevel, std::pair<Bytes, Bytes>> secrets;  // (read, write)
    // Set by the hook for alerts this peer would send, so it holds GnuTLS's own complaint about
    // our side, not an alert that came from us.
    std::optional<int> alertReceived;
    Bytes peerParameters;
    // Opaque bytes, deliberately different from the {1, 2, 3, 4} of Ours, so an endpoint that
    // reported its own value back as the peer's would fail the comparison.
    Bytes localParameters{9, 8, 7};
    bool complete_ = false;
    // GnuTLS error codes are negative, so 0 can stand for no failure.
    int fatal_ = 0;

private:
    static GnuPeer& self(gnutls_session_t session) { return *static_cast<GnuPeer*>(gnutls_session_get_ptr(session)); }

    // Runs inside a GnuTLS call, so it merely copies and queues. The buffer belongs to GnuTLS and
    // is not kept, and delivery waits for exchange(), which avoids calling back into a session
    // that is still busy.
    static int onHandshakeData(gnutls_session_t session, gnutls_record_encryption_level_t level,
                               gnutls_handshake_description_t, const void* data, size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        self(session).outgoing.emplace_back(toLevel(level), Bytes(bytes, bytes + size));
        return 0;
    }
    // GnuTLS may report the two directions in separate calls, with null for the one not yet known,
    // and 0-RTT has one direction only. Assigning just the non-null side keeps a later call from
    // wiping a secret stored earlier.
    static int onSecret(gnutls_session_t session, gnutls_record_encryption_level_t level, const void* readSecret,
                        const void* writeSecret, size_t size) {
        auto copy = [size](const void* p) {
            if (!p) return Bytes{};
            const auto* b = static_cast<const std::uint8_t*>(p);
            return Bytes(b, b + size);
        };
        auto& entry = self(session).secrets[toLevel(level)];
        if (readSecret) entry.first = copy(readSecret);
        if (writeSecret) entry.second = copy(writeSecret);
        return 0;
    }
    static int onAlert(gnutls_session_t session, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                       gnutls_alert_description_t description) {
        self(session).alertReceived = static_cast<int>(description);
        return 0;
    }
    static int onParameters(gnutls_session_t session, const unsigned char* data, size_t size) {
        self(session).peerParameters.assign(data, data + size);
        return 0;
    }
    // The return value tells GnuTLS how many bytes were appended, here 3 for the default
    // parameters; a negative value reports failure.
    static int sendParameters(gnutls_session_t session, gnutls_buffer_t buffer) {
        const Bytes& parameters = self(session).localParameters;
        if (gnutls_buffer_append_data(buffer, parameters.data(), parameters.size()) != 0) return -1;
        return static_cast<int>(parameters.size());
    }

    // Generated on first use and then kept for the program's life. One key for the GnuTLS servers
    // is what lets a second GnuPeer open a ticket that the first one issued.
    static gnutls_datum_t& sharedTicketKey() {
        static gnutls_datum_t key = [] {
            gnutls_datum_t k{nullptr, 0};
            gnutls_session_ticket_key_generate(&k);
            return k;
        }();
        return key;
    }
    /// GnuTLS's anti-replay window, with a store of seen ClientHellos that refuses a repeat.
    static gnutls_anti_replay_t sharedAntiReplay() {
        // Static storage lets the callback below use the set without a capture, which it must do
        // without to convert to a C function pointer. The set also outlives individual peers, so a
        // repeat is noticed by a different server object.
        static std::set<Bytes> seen;
        static gnutls_anti_replay_t antiReplay = [] {
            gnutls_anti_replay_t a = nullptr;
            gnutls_anti_replay_init(&a);
            gnutls_anti_replay_set_add_function(
                a, [](void*, time_t, const gnutls_datum_t* key, const gnutls_datum_t*) -> int {
                    // insert() reports whether the key was new: the first sighting gives true and
                    // returns 0, the same key again gives false and returns
                    // GNUTLS_E_DB_ENTRY_EXISTS, upon which GnuTLS refuses the early data.
                    return seen.insert(Bytes(key->data, key->data + key->size)).second ? 0 : GNUTLS_E_DB_ENTRY_EXISTS;
                });
            return a;
        }();
        return antiReplay;
    }

    gnutls_certificate_credentials_t credentials_ = nullptr;
};

// Our endpoint with the same delivery scheme as GnuPeer: outputs stay in place and delivered is
// the index of the first one exchange() has not looked at yet.
struct Ours : testing::Side {
    std::size_t delivered = 0;

    // The transport parameters travel in the first handshake flight, so they are set here, before
    // any test can call startHandshake.
    explicit Ours(TLSConfiguration configuration) {
        handler = std::make_unique<TLS13Handler>(std::move(configuration));
        handler->setLocalTransportParameters(Bytes{1, 2, 3, 4});
    }
};

/// Moves messages both ways until nothing moves (bounded). Our engine's failures propagate.
void exchange(Ours& ours, GnuPeer& peer) {
    // The bound turns an endless exchange into a failed assertion instead of a hang. With our
    // client, round 1 carries the ClientHello over and the server's reply back, round 2 carries
    // our Finished, and a later round in which nothing moves ends the loop.
    for (int round = 0; round < 20; ++round) {
        bool moved = false;
        // Walks by index because record() in the loop below can add outputs. Outputs that are not
        // handshake data are counted as delivered and skipped, without marking the round as
        // active.
        while (ours.delivered < ours.outputs.size()) {
            if (const auto* data = ours.outputs[ours.delivered++].get<HandshakeDataOutput>()) {
                peer.receive(data->level, data->data);
                moved = true;
            }
        }
        while (peer.delivered < peer.outgoing.size()) {
            const auto [level, data] = peer.outgoing[peer.delivered++];
            // A TLSHandshakeError thrown here leaves exchange() with the message already counted
            // as delivered. The tests for refused handshakes catch it around runClient or
            // runServer.
            ours.record(ours.handler->processHandshakeData(data, level));
            moved = true;
        }
        // The fatal check comes after the second loop, so messages GnuTLS produced before it
        // failed still reach our side.
        if (!moved || peer.fatal_) return;
    }
}

// The host name is also what the server certificate is checked against, so a name other than
// localhost provokes a mismatch. The test CA is the trust anchor; the pinning test builds its
// configuration without it.
TLSConfiguration ourClient(const std::string& host = "localhost") {
    TLSConfiguration configuration = TLSConfiguration::client(host, {"h3"});
    configuration.trustedRootCertificates = x509::PEMLoader::loadCACertificates(EnginePKI::shared().caCert);
    return configuration;
}

TLSConfiguration ourServer() {
    auto loaded = x509::PEMLoader::loadCertificateAndKey(EnginePKI::shared().serverCert, EnginePKI::shared().serverKey);
    return TLSConfiguration::server(std::move(loaded.signingKey), loaded.certificateChain, {"h3"});
}

// Our ClientHello must be among the outputs before exchange() starts. The step() call just starts
// the GnuTLS server, which finds no input and pauses.
void runClient(Ours& ours, GnuPeer& peer) {
    ours.record(ours.handler->startHandshake(true));
    peer.step();
    exchange(ours, peer);
}

// Here step() produces the first message, the GnuTLS ClientHello. Our handler is started as a
// server beforehand, so it is ready when exchange() delivers that message.
void runServer(Ours& ours, GnuPeer& peer) {
    ours.record(ours.handler->startHandshake(false));
    peer.step();
    exchange(ours, peer);
}

// Compares what both stacks derived independently. A failing ASSERT leaves this helper but not the
// calling test, which carries on with its next line.
void expectAgreement(Ours& ours, GnuPeer& peer, bool oursIsClient) {
    ASSERT_TRUE(ours.complete);
    ASSERT_TRUE(peer.complete_) << gnutls_strerror(peer.fatal_);
    // 0-RTT is left out because most connections have none and it has a single secret; the early
    // data tests compare it themselves.
    for (EncryptionLevel level : {EncryptionLevel::handshake, EncryptionLevel::application}) {
        ASSERT_TRUE(ours.keys.contains(level));
        const auto& [peerRead, peerWrite] = peer.secrets.at(level);
        const Bytes& ourClient = *ours.keys.at(level).clientSecret;
        const Bytes& ourServer = *ours.keys.at(level).serverSecret;
        // Translates between views. When we are the client GnuTLS is the server, so its read
        // secret is the client secret and its write secret the server secret; in the other role
        // the pair swaps.
        EXPECT_EQ(oursIsClient ? peerRead : peerWrite, ourClient);
        EXPECT_EQ(oursIsClient ? peerWrite : peerRead, ourServer);
    }
    // The exporter secret depends on the handshake transcript and the key schedule, so equal
    // values show agreement beyond the traffic secrets.
    EXPECT_EQ(ours.handler->exportKeyingMaterial("EXPORTER-marrowdale", std::nullopt, 32),
              peer.exporter("EXPORTER-marrowdale", 32));
    EXPECT_EQ(ours.handler->negotiatedALPN(), "h3");
    EXPECT_EQ(ours.handler->getPeerTransportParameters(), (Bytes{9, 8, 7}));
    EXPECT_EQ(peer.peerParameters, (Bytes{1, 2, 3, 4}));
}

TEST(GnuTLSInterop, OurClientFullHandshake) {
    Ours ours(ourClient());
    GnuPeer peer({.server = true});
    runClient(ours, peer);
    expectAgreement(ours, peer, true);
}

TEST(GnuTLSInterop, OurServerFullHandshake) {
    Ours ours(ourServer());
    GnuPeer peer({.server = false});
    runServer(ours, peer);
    expectAgreement(ours, peer, false);
}

TEST(GnuTLSInterop, HelloRetryRequestForcedByGroupPreference) {
    // The GnuTLS server accepts only P-256 while our client's first share is X25519.
    Ours ours(ourClient());
    GnuPeer peer({.server = true, .priority = std::string(kBasePriority) + ":-GROUP-ALL:+GROUP-SECP256R1"});
    runClient(ours, peer);
    expectAgreement(ours, peer, true);
    std::size_t clientHellos = 0;
    for (const TLSOutput& output : ours.outputs)
        if (const auto* data = output.get<HandshakeDataOutput>(); data && data->level == EncryptionLevel::initial)
            ++clientHellos;
    // ClientHello is the one message a client sends at the initial level, so a count of 2 means
    // the first offer plus the repeat after the retry request.
    EXPECT_EQ(clientHellos, 2u);
    // And our server, which accepts only P-256, asking a GnuTLS client whose shares are X25519 and P-384.
    TLSConfiguration server = ourServer();
    server.supportedGroups = {NamedGroup::secp256r1};
    Ours ourServerSide(server);
    GnuPeer client({.server = false, .priority = std::string(kBasePriority) + ":-GROUP-ALL:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP256R1"});
    runServer(ourServerSide, client);
    expectAgreement(ourServerSide, client, false);
    // The first output of a server that has to ask again is the HelloRetryRequest. It shares its
    // message type with ServerHello, hence the decode as one; subspan(4) drops the type byte and
    // the three length bytes.
    const auto* retry = ourServerSide.outputs.front().get<HandshakeDataOutput>();
    ASSERT_TRUE(retry);
    EXPECT_TRUE(ServerHello::decode(ByteSpan(retry->data).subspan(4)).value().isHelloRetryRequest());
}

// No root certificates are configured in either half, so acceptance in the first rests on the
// pinned key alone.
TEST(GnuTLSInterop, PinnedKeyAndWrongPin) {
    TLSConfiguration pinned = TLSConfiguration::client("localhost", {"h3"});
    pinned.expectedPeerPublicKey = x509::PEMLoader::loadPrivateKey(EnginePKI::shared().serverKey).publicKeyBytes();
    Ours ours(pinned);
    GnuPeer peer({.server = true});
    runClient(ours, peer);
    expectAgreement(ours, peer, true);

    TLSConfiguration wrong = TLSConfiguration::client("localhost", {"h3"});
    // The other key is on P-256 as well, so the refusal comes from a different key and not from a
    // different key type.
    wrong.expectedPeerPublicKey = x509::PEMLoader::loadPrivateKey(EnginePKI::shared().otherKey).publicKeyBytes();
    Ours bad(wrong);
    GnuPeer peer2({.server = true});
    try {
        runClient(bad, peer2);
        FAIL() << "wrong pin accepted";
    } catch (const TLSHandshakeError& e) {
        EXPECT_EQ(e.kind(), TLSHandshakeError::Kind::signatureVerificationFailed);
        // QUIC reports a TLS alert as 0x100 plus its number; 51 is decrypt_error, which makes
        // 0x133.
        EXPECT_EQ(alertFor(e).quicErrorCode(), 0x100u + 51);
    }
}

TEST(GnuTLSInterop, HostNameMismatchFailsWithItsText) {
    Ours ours(ourClient("wrong.example"));
    GnuPeer peer({.server = true});
    try {
        runClient(ours, peer);
        FAIL() << "host name mismatch accepted";
    } catch (const TLSHandshakeError& e) {
        // Compares the complete message, so a change to its wording, or to the names in the test
        // certificate, has to be repeated here.
        EXPECT_STREQ(e.what(), "Hostname mismatch: expected wrong.example, certificate has [\"localhost\"]");
        EXPECT_EQ(alertFor(e).alertDescription, AlertDescription::badCertificate);
    }
}

TEST(GnuTLSInterop, ClientAuthenticationBothWays) {
    TLSConfiguration client = ourClient();
    auto loaded = x509::PEMLoader::loadCertificateAndKey(EnginePKI::shared().clientCert, EnginePKI::shared().clientKey);
    client.signingKey = std::move(loaded.signingKey);
    client.certificateChain = loaded.certificateChain;
    Ours ours(client);
    GnuPeer peer({.server = true, .requestClientCertificate = true});
    runClient(ours, peer);
    expectAgreement(ours, peer, true);
    // Starts at 1 so that a call that leaves it untouched cannot pass. The return value says
    // whether verification could be carried out, while status holds its result, with 0 meaning no
    // objection.
    unsigned int status = 1;
    EXPECT_EQ(gnutls_certificate_verify_peers2(peer.session_, &status), 0);
    EXPECT_EQ(status, 0u);

    TLSConfiguration server = ourServer();
    server.requireClientCertificate = true;
    server.trustedRootCertificates = x509::PEMLoader::loadCACertificates(EnginePKI::shared().caCert);
    Ours ourServerSide(server);
    GnuPeer gnuClient({.server = false, .presentClientCertificate = true});
    runServer(ourServerSide, gnuClient);
    expectAgreement(ourServerSide, gnuClient, false);
    // Completion alone would not show that our server saw a certificate, so its presence is
    // checked as well.
    ASSERT_TRUE(ourServerSide.handler->peerCertificates());
}

TEST(GnuTLSInterop, GnuTLSServerTicketIsAccepted) {
    auto cache = std::make_shared<ClientSessionCache>(4);
    Ours ours(ourClient());
    // Has to come before the handshake: the ticket follows the server's processing of our Finished
    // and is already delivered within the same runClient call.
    ours.handler->setSessionCache(cache, "localhost:443");
    GnuPeer peer({.server = true, .issueTickets = true});
    runClient(ours, peer);
    expectAgreement(ours, peer, true);
    ASSERT_FALSE(ours.tickets.empty());
    EXPECT_EQ(ours.tickets.front().alpn, "h3");
    EXPECT_TRUE(cache->retrieve("localhost:443"));
}

TEST(GnuTLSInterop, RefusedCipherSuiteOfferGetsHandshakeFailure) {
    TLSConfiguration aes128Only = ourServer();
    aes128Only.cipherSuites = {CipherSuite::tls_aes_128_gcm_sha256};
    Ours ours(aes128Only);
    GnuPeer peer({.server = false, .priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-CIPHER-ALL:+AES-256-GCM"});
    try {
        runServer(ours, peer);
        FAIL() << "AES-256 only offer accepted";
    } catch (const TLSHandshakeError& e) {
        EXPECT_EQ(e.kind(), TLSHandshakeError::Kind::noCipherSuiteMatch);
        EXPECT_EQ(alertFor(e), TLSAlert(AlertLevel::fatal, AlertDescription::handshakeFailure));
        // handshake_failure is alert 40, that is 0x28, so the QUIC code is 0x128.
        EXPECT_EQ(alertFor(e).quicErrorCode(), 0x128u);
    }
}


// --- HelloRetryRequest, resumption and 0-RTT against GnuTLS ------------------------------------

constexpr std::uint16_t kCookie = 44;
const std::string kP256OnlyServer = std::string(kBasePriority) + ":-GROUP-ALL:+GROUP-SECP256R1";
// A GnuTLS client whose key shares are X25519 and P-384: our P-256-only server has to ask again.
const std::string kRetryClient =
    std::string(kBasePriority) + ":-GROUP-ALL:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP256R1";

// Our decoder leaves the cookie as an unknown extension, so it is found by its number. Absence
// gives nullopt, and two absent cookies therefore compare equal, which the GnuTLS server case
// relies on.
std::optional<Bytes> cookieIn(const std::vector<TLSExtension>& extensions) {
    for (const TLSExtension& extension : extensions)
        if (const auto* unknown = extension.get<UnknownExtension>(); unknown && unknown->type == kCookie)
            return unknown->data;
    return std::nullopt;
}

// Counterpart of GnuPeer::sentAt for our side, where handshake data sits among other kinds of
// output and has to be picked out.
std::vector<Bytes> ourMessagesAt(const Ours& ours, EncryptionLevel level) {
    std::vector<Bytes> messages;
    for (const TLSOutput& output : ours.outputs)
        if (const auto* data = output.get<HandshakeDataOutput>(); data && data->level == level)
            messages.push_back(data->data);
    return messages;
}

// Takes a whole handshake message: the four header bytes are cut off because decode() expects the
// body.
ClientHello clientHelloOf(const Bytes& message) { return ClientHello::decode(ByteSpan(message).subspan(4)).value(); }
ServerHello serverHelloOf(const Bytes& message) { return ServerHello::decode(ByteSpan(message).subspan(4)).value(); }

// Looks at the first byte of each element, the message type, so every element must hold a single
// handshake message. A resumed handshake sends no Certificate, which makes a false result a sign
// of PSK authentication.
bool sentCertificate(const std::vector<Bytes>& handshakeMessages) {
    for (const Bytes& message : handshakeMessages)
        if (message.size() >= 4 && message[0] == static_cast<std::uint8_t>(HandshakeType::certificate)) return true;
    return false;
}

/// A first connection of our server with a GnuTLS client; ticket() issues one more ticket on it and
/// returns the GnuTLS session data that resumes with that ticket.
struct OurTicketIssuer {
    // Shared by the servers that resume() creates, as each of them must recognise tickets issued
    // on the first connection.
    std::shared_ptr<SessionTicketStore> store = std::make_shared<SessionTicketStore>();
    TLSConfiguration configuration;
    std::unique_ptr<Ours> ours;
    std::unique_ptr<GnuPeer> peer;

    explicit OurTicketIssuer(TLSConfiguration serverConfiguration) : configuration(std::move(serverConfiguration)) {
        ours = std::make_unique<Ours>(configuration);
        ours->handler->setServerTicketStore(store);
        // Early data is enabled on the first connection too, so that the session data GnuTLS keeps
        // can later be used for 0-RTT.
        peer = std::make_unique<GnuPeer>(GnuPeer::Options{.server = false, .earlyData = true});
        runServer(*ours, *peer);
        expectAgreement(*ours, *peer, false);
    }
    Bytes ticket() {
        // The ticket is a post-handshake message, so it goes in at application level and bypasses
        // exchange(). The first connection has to be complete by then, which the constructor took
        // care of.
        peer->receive(EncryptionLevel::application, ours->handler->issueSessionTicket(0xFFFFFFFFu, 3600));
        return peer->ticketData();
    }
    /// Our server (with the shared store) against a GnuTLS client resuming with session data.
    std::pair<std::unique_ptr<Ours>, std::unique_ptr<GnuPeer>> resume(const Bytes& session, GnuPeer::Options client,
                                                                      std::optional<TLSConfiguration> server = {}) {
        // Without a server argument the issuing configuration is reused. Passing another one lets
        // a ticket meet a server with different settings, such as one limited to P-256.
        auto resumedOurs = std::make_unique<Ours>(server.value_or(configuration));
        resumedOurs->handler->setServerTicketStore(store);
        client.resumeWith = session;
        auto resumedPeer = std::make_unique<GnuPeer>(client);
        runServer(*resumedOurs, *resumedPeer);
        // Both ends are returned on the heap because the GnuTLS session holds the peer's address,
        // which must not change.
        return {std::move(resumedOurs), std::move(resumedPeer)};
    }
};

TEST(GnuTLSInterop, HelloRetryRequestCookieBothWays) {
    // Our server asks a GnuTLS client again, with a cookie; GnuTLS echoes it.
    TLSConfiguration server = ourServer();
    server.supportedGroups = {NamedGroup::secp256r1};
    Ours ours(server);
    GnuPeer client({.server = false, .priority = kRetryClient});
    runServer(ours, client);
    expectAgreement(ours, client, false);
    const ServerHello retry = serverHelloOf(ourMessagesAt(ours, EncryptionLevel::initial).at(0));
    ASSERT_TRUE(retry.isHelloRetryRequest());
    const auto sent = cookieIn(retry.extensions);
    ASSERT_TRUE(sent);
    const auto hellos = client.sentAt(EncryptionLevel::initial);
    ASSERT_EQ(hellos.size(), 2u);
    // Compares type and value of the optional together: GnuTLS must have returned the very bytes
    // our retry request contained.
    EXPECT_EQ(cookieIn(clientHelloOf(hellos[1]).extensions), sent);

    // A GnuTLS server asks our client again; the handshake completes through the retry.
    Ours ourSide(ourClient());
    GnuPeer gnuServer({.server = true, .priority = kP256OnlyServer});
    runClient(ourSide, gnuServer);
    expectAgreement(ourSide, gnuServer, true);
    const ServerHello gnuRetry = serverHelloOf(gnuServer.sentAt(EncryptionLevel::initial).at(0));
    ASSERT_TRUE(gnuRetry.isHelloRetryRequest());
    const auto ourHellos = ourMessagesAt(ourSide, EncryptionLevel::initial);
    ASSERT_EQ(ourHellos.size(), 2u);
    // (GnuTLS 3.7 sends no cookie; our second ClientHello then carries none. Our client echoing a
    // server's cookie is shown against our server and with a foreign cookie in the unit tests.)
    EXPECT_EQ(cookieIn(clientHelloOf(ourHellos[1]).extensions), cookieIn(gnuRetry.extensions));
}

TEST(GnuTLSInterop, ResumptionAfterHelloRetryRequestBothWays) {
    // Our client resumes a GnuTLS session through a HelloRetryRequest.
    auto cache = std::make_shared<ClientSessionCache>(4);
    Ours first(ourClient());
    first.handler->setSessionCache(cache, "localhost:443");
    GnuPeer firstServer({.server = true, .issueTickets = true});
    runClient(first, firstServer);
    expectAgreement(first, firstServer, true);
    ASSERT_TRUE(cache->retrieve("localhost:443"));
    Ours resumed(ourClient());
    // The second argument is false, so the session is resumed without attempting early data.
    resumed.handler->configureResumption(cache->retrieve("localhost:443")->sessionTicketData(), false);
    // Limited to P-256, unlike the server that issued the ticket, yet able to open it thanks to
    // the shared ticket key. That forces a retry on a connection that also offers a PSK.
    GnuPeer retryingServer({.server = true, .priority = kP256OnlyServer, .issueTickets = true});
    runClient(resumed, retryingServer);
    expectAgreement(resumed, retryingServer, true);
    EXPECT_TRUE(serverHelloOf(retryingServer.sentAt(EncryptionLevel::initial).at(0)).isHelloRetryRequest());
    EXPECT_TRUE(retryingServer.resumed());
    // With a PSK the server sends no certificate, so having none confirms from our side what
    // resumed() says for GnuTLS.
    EXPECT_FALSE(resumed.handler->peerCertificates());

    // A GnuTLS client resumes with our server through a HelloRetryRequest.
    OurTicketIssuer issuer(ourServer());
    TLSConfiguration p256Only = ourServer();
    p256Only.supportedGroups = {NamedGroup::secp256r1};
    auto [ours, client] = issuer.resume(issuer.ticket(), {.server = false, .priority = kRetryClient}, p256Only);
    expectAgreement(*ours, *client, false);
    EXPECT_TRUE(serverHelloOf(ourMessagesAt(*ours, EncryptionLevel::initial).at(0)).isHelloRetryRequest());
    EXPECT_TRUE(client->resumed());
    EXPECT_FALSE(sentCertificate(ourMessagesAt(*ours, EncryptionLevel::handshake)));
}

TEST(GnuTLSInterop, ZeroRttFromGnuTLSClientAcceptedOnceAndRefusedForAlpnAndRetry) {
    TLSConfiguration server = ourServer();
    // A second protocol is needed for the case in which the client comes back with hq: the
    // handshake must succeed while the ticket still belongs to h3.
    server.alpnProtocols = {"h3", "hq"};
    // Held by shared_ptr, so the copies of this configuration used below consult the same record.
    // Otherwise the replay case would meet a fresh server that had never seen the first attempt.
    server.replayProtection = std::make_shared<ReplayProtection>(std::chrono::seconds(60), 1000);
    OurTicketIssuer issuer(server);

    const Bytes session = issuer.ticket();
    {
        // First use of this ticket, the one attempt that is expected to get 0-RTT. It also sets
        // the stage for the replay case, which presents the same session data again.
        auto [ours, client] = issuer.resume(session, {.server = false, .earlyData = true});
        expectAgreement(*ours, *client, false);
        EXPECT_TRUE(client->resumed());
        EXPECT_TRUE(ours->handler->is0RTTAccepted());
        ASSERT_TRUE(ours->keys.contains(EncryptionLevel::zeroRTT));
        ASSERT_TRUE(client->secrets.contains(EncryptionLevel::zeroRTT));
        // Early data flows from client to server only, so GnuTLS's write secret is the one to
        // match with our client secret.
        EXPECT_EQ(client->secrets.at(EncryptionLevel::zeroRTT).second, ours->keys.at(EncryptionLevel::zeroRTT).clientSecret);
    }
    struct Case {
        const char* what;
        Bytes session;
        GnuPeer::Options client;
        TLSConfiguration server;
        std::string alpn;
    };
    TLSConfiguration p256Only = server;
    p256Only.supportedGroups = {NamedGroup::secp256r1};
    // The replay row reuses session, while the other two rows take a fresh ticket each, so that
    // their refusal cannot be put down to a repeated ticket.
    const Case cases[] = {
        {"the same ticket again (replay)", session, {.server = false, .earlyData = true}, server, "h3"},
        {"another ALPN than the ticket's", issuer.ticket(), {.server = false, .alpn = "hq", .earlyData = true}, server,
         "hq"},
        {"after a HelloRetryRequest", issuer.ticket(), {.server = false, .priority = kRetryClient, .earlyData = true},
         p256Only, "h3"},
    };
    for (const Case& c : cases) {
        Ours ours(c.server);
        ours.handler->setServerTicketStore(issuer.store);
        // The table entry is const, so a copy receives the session data.
        GnuPeer::Options options = c.client;
        options.resumeWith = c.session;
        GnuPeer client(options);
        runServer(ours, client);
        // Our side: the ticket resumes the session (pre_shared_key selected, no certificate) and
        // 0-RTT is refused.
        ASSERT_TRUE(ours.complete) << c.what;
        const auto serverHellos = ourMessagesAt(ours, EncryptionLevel::initial);
        // After a retry there are two messages at this level and the first is the
        // HelloRetryRequest, so back() picks the real ServerHello in every row.
        EXPECT_TRUE(serverHelloOf(serverHellos.back()).findExtension<PreSharedKeyExtension>()) << c.what;
        EXPECT_FALSE(sentCertificate(ourMessagesAt(ours, EncryptionLevel::handshake))) << c.what;
        EXPECT_EQ(ours.handler->negotiatedALPN(), c.alpn) << c.what;
        // Refusing early data must not cost the resumption: the checks above want the PSK
        // selected, while here neither acceptance nor 0-RTT keys may appear.
        EXPECT_FALSE(ours.handler->is0RTTAccepted()) << c.what;
        EXPECT_FALSE(ours.keys.contains(EncryptionLevel::zeroRTT)) << c.what;
        // GnuTLS 3.7 cannot finish a 0-RTT attempt that met a HelloRetryRequest, against GnuTLS
        // too: it fails setting up its own application keys after our Finished has verified.
        if (serverHellos.size() == 2) continue;
        ASSERT_TRUE(client.complete_) << c.what << ": " << gnutls_strerror(client.fatal_);
        EXPECT_TRUE(client.resumed()) << c.what;
    }
}

TEST(GnuTLSInterop, ZeroRttOfOurClientAcceptedByGnuTLS) {
    auto cache = std::make_shared<ClientSessionCache>(4);
    Ours first(ourClient());
    first.handler->setSessionCache(cache, "localhost:443");
    // The server must allow early data when it issues the ticket, since the limit is written into
    // the ticket and our client reads it from there.
    GnuPeer firstServer({.server = true, .issueTickets = true, .earlyData = true});
    runClient(first, firstServer);
    expectAgreement(first, firstServer, true);
    const auto cached = cache->retrieveForEarlyData("localhost:443");
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->maxEarlyDataSize(), 0xFFFFFFFFu);

    Ours resumed(ourClient());
    // True asks for 0-RTT. The ticket's limit and protocol come from the first connection, and
    // both servers use h3, so nothing stands in the way of acceptance.
    resumed.handler->configureResumption(cached->sessionTicketData(), true);
    GnuPeer server({.server = true, .issueTickets = true, .earlyData = true});
    runClient(resumed, server);
    expectAgreement(resumed, server, true);
    EXPECT_TRUE(server.resumed());
    EXPECT_TRUE(resumed.handler->is0RTTAttempted());
    EXPECT_TRUE(resumed.handler->is0RTTAccepted());
    ASSERT_TRUE(server.secrets.contains(EncryptionLevel::zeroRTT));
    // The server receives early data, so this time it is the read side of the pair that has to
    // equal our client secret.
    EXPECT_EQ(server.secrets.at(EncryptionLevel::zeroRTT).first, resumed.keys.at(EncryptionLevel::zeroRTT).clientSecret);
}

TEST(GnuTLSInterop, BadBinderIsRefusedWithDecryptError) {
    // A GnuTLS client's binder altered in flight: our server refuses with decrypt_error.
    OurTicketIssuer issuer(ourServer());
    Ours ours(ourServer());
    ours.handler->setServerTicketStore(issuer.store);
    GnuPeer client({.server = false, .resumeWith = issuer.ticket()});
    // The steps of runServer are done by hand, because the ClientHello has to be changed between
    // leaving GnuTLS and reaching our handler.
    ours.record(ours.handler->startHandshake(false));
    client.step();
    ASSERT_FALSE(client.outgoing.empty());
    Bytes hello = client.outgoing.front().second;
    // Makes sure a PSK is really offered; without one the changed byte below would fall into some
    // other extension and the test would prove nothing about binders.
    ASSERT_TRUE(clientHelloOf(hello).preSharedKey());
    hello.back() ^= 0x01;  // pre_shared_key is the last extension: its last byte is the binder's
    try {
        ours.record(ours.handler->processHandshakeData(hello, EncryptionLevel::initial));
        FAIL() << "altered binder accepted";
    } catch (const TLSHandshakeError& e) {
        EXPECT_EQ(e.kind(), TLSHandshakeError::Kind::decryptionFailed);
        EXPECT_EQ(alertFor(e).quicErrorCode(), 0x100u + 51);
    }

    // Our client offering a GnuTLS ticket with the wrong key: GnuTLS refuses the handshake (with the
    // alert of its own choice; GnuTLS 3.7 sends illegal_parameter where RFC 8446 names decrypt_error).
    auto cache = std::make_shared<ClientSessionCache>(4);
    Ours first(ourClient());
    first.handler->setSessionCache(cache, "localhost:443");
    GnuPeer firstServer({.server = true, .issueTickets = true});
    runClient(first, firstServer);
    ASSERT_TRUE(cache->retrieve("localhost:443"));
    SessionTicketData ticket = cache->retrieve("localhost:443")->sessionTicketData();
    // The ticket itself stays intact, so GnuTLS can open it and recover the true PSK, while our
    // binder is computed from the altered one and cannot match.
    ticket.resumptionPSK.front() ^= 0x80;
    Ours resumed(ourClient());
    resumed.handler->configureResumption(ticket, false);
    GnuPeer server({.server = true, .issueTickets = true});
    runClient(resumed, server);
    // The refusal happens inside GnuTLS, so it appears as a fatal code on the peer and not as an
    // exception from our handler.
    EXPECT_NE(server.fatal_, 0);
    EXPECT_FALSE(resumed.complete);
    EXPECT_TRUE(server.alertReceived);
}

// --- Every cipher suite against GnuTLS ---------------------------------------------------------

struct GnuSuite {
    // Spelled as in GnuTLS priority strings, since onlyCipher() appends it unchanged.
    const char* gnuName;
    CipherSuite suite;
};
const GnuSuite kGnuSuites[] = {
    {"AES-128-GCM", CipherSuite::tls_aes_128_gcm_sha256},
    {"AES-256-GCM", CipherSuite::tls_aes_256_gcm_sha384},
    {"CHACHA20-POLY1305", CipherSuite::tls_chacha20_poly1305_sha256},
};

// Order matters, as GnuTLS applies the parts from left to right: the ciphers are first cleared and
// then one is added. For AES-128-GCM the result ends in ":-CIPHER-ALL:+AES-128-GCM".
std::string onlyCipher(const std::string& priority, const char* gnuName) {
    return priority + ":-CIPHER-ALL:+" + gnuName;
}

TEST(GnuTLSInterop, EachSuiteBothRolesWithRetryAndResumption) {
    for (const GnuSuite& row : kGnuSuites) {
        // Adds the suite name to failures reported from here on, including those inside
        // expectAgreement, which does not know the row.
        SCOPED_TRACE(row.gnuName);
        const std::string only = onlyCipher(kBasePriority, row.gnuName);
        // Full handshakes: secrets of the suite's hash and exporter values agree with GnuTLS.
        {
            // Our client keeps its default suites; the choice is forced by GnuTLS accepting just
            // the one.
            Ours ours(ourClient());
            GnuPeer peer({.server = true, .priority = only});
            runClient(ours, peer);
            expectAgreement(ours, peer, true);
            EXPECT_EQ(ours.handler->negotiatedCipherSuite(), row.suite);
            // Traffic secrets are as long as the suite's hash output: 48 bytes for the SHA-384
            // suite and 32 for the two with SHA-256.
            EXPECT_EQ(ours.keys.at(EncryptionLevel::application).clientSecret->size(), hashLength(row.suite));
            EXPECT_EQ(ours.keys.at(EncryptionLevel::application).cipherSuite, toQUICCipherSuite(row.suite));
        }
        {
            Ours ours(ourServer());
            GnuPeer peer({.server = false, .priority = only});
            runServer(ours, peer);
            expectAgreement(ours, peer, false);
            EXPECT_EQ(ours.handler->negotiatedCipherSuite(), row.suite);
        }
        // HelloRetryRequest both ways: message_hash in the suite's hash.
        {
            Ours ours(ourClient());
            GnuPeer peer({.server = true, .priority = onlyCipher(kP256OnlyServer, row.gnuName)});
            runClient(ours, peer);
            expectAgreement(ours, peer, true);
            EXPECT_TRUE(serverHelloOf(peer.sentAt(EncryptionLevel::initial).at(0)).isHelloRetryRequest());
        }
        {
            TLSConfiguration server = ourServer();
            server.supportedGroups = {NamedGroup::secp256r1};
            Ours ours(server);
            GnuPeer peer({.server = false, .priority = onlyCipher(kRetryClient, row.gnuName)});
            runServer(ours, peer);
            expectAgreement(ours, peer, false);
            const ServerHello retry = serverHelloOf(ourMessagesAt(ours, EncryptionLevel::initial).at(0));
            EXPECT_TRUE(retry.isHelloRetryRequest());
            // The suite is already fixed in the retry request, because the first ClientHello is
            // replaced in the transcript by its hash under that suite's hash function.
            EXPECT_EQ(retry.cipherSuite, row.suite);
        }
        // Resumption both ways: binders and the resumption PSK in the suite's hash.
        {
            auto cache = std::make_shared<ClientSessionCache>(4);
            Ours first(ourClient());
            first.handler->setSessionCache(cache, "localhost:443");
            // Issuing and resuming servers are held to the same suite, since a PSK is bound to the
            // hash of the suite it was created under.
            GnuPeer firstServer({.server = true, .priority = only, .issueTickets = true});
            runClient(first, firstServer);
            expectAgreement(first, firstServer, true);
            ASSERT_TRUE(cache->retrieve("localhost:443"));
            Ours resumed(ourClient());
            resumed.handler->configureResumption(cache->retrieve("localhost:443")->sessionTicketData(), false);
            GnuPeer server({.server = true, .priority = only, .issueTickets = true});
            runClient(resumed, server);
            expectAgreement(resumed, server, true);
            EXPECT_TRUE(server.resumed());
            EXPECT_FALSE(resumed.handler->peerCertificates());
        }
        {
            TLSConfiguration server = ourServer();
            // Our server is restricted here, so the ticket from the first connection belongs to
            // this row's suite even though the issuer's GnuTLS client offers its default list.
            server.cipherSuites = {row.suite};
            OurTicketIssuer issuer(server);
            auto [ours, client] = issuer.resume(issuer.ticket(), {.server = false, .priority = only});
            expectAgreement(*ours, *client, false);
            EXPECT_TRUE(client->resumed());
            EXPECT_FALSE(sentCertificate(ourMessagesAt(*ours, EncryptionLevel::handshake)));
            EXPECT_EQ(ours->handler->negotiatedCipherSuite(), row.suite);
        }
    }
}

}  // namespace
}  // namespace corvalis::tls
