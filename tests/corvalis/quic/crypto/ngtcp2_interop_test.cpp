// Real traffic: a gtlsclient <-> gtlsserver session (ngtcp2 with GnuTLS) on 127.0.0.1, recorded
// by a UDP relay of this test. Every Initial must open with keys derived from the client's
// observed Destination Connection ID; with the TLS secrets from SSLKEYLOGFILE, every Handshake and
// 1-RTT packet must open too, across the client's key updates; a Retry of `gtlsserver -V` must
// verify; and the transport parameters in the ClientHello and EncryptedExtensions must decode.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <memory>
#include <vector>

#include "corvalis/quic/core/frame_codec.h"
#include "corvalis/quic/crypto/crypto_stream.h"
#include "corvalis/quic/crypto/key_schedule.h"
#include "corvalis/quic/crypto/retry_integrity_tag.h"
#include "corvalis/quic/crypto/transport_parameter_codec.h"
#include "ngtcp2_peer.h"
#include "test_hex.h"

using namespace corvalis;
using namespace corvalis::quic;
using DeadlineClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using corvalis::testing::kGtlsClient;
using corvalis::testing::kGtlsServer;

// True only when the program ends with exit status 0; the wait is limited to 20 seconds, so a hung
// tool cannot stall the test run.
bool runToEnd(const std::vector<std::string>& args, const fs::path& output) {
    corvalis::testing::PeerProcess c(args, output);
    return c.wait(std::chrono::seconds(20)) == 0;
}

/// gtlsserver with `args` (the port last but two), on a free port of 127.0.0.1; returns once it
/// has bound that port. One that ends first (the port was taken meanwhile) is started again on
/// another port, a few times at most.
std::unique_ptr<corvalis::testing::PeerProcess> startServer(std::vector<std::string> args, std::size_t portAt,
                                                            const fs::path& log, std::uint16_t& port) {
    // freeUDPPort only names a port and does not hold it, so another process can bind it before
    // the server does. Three tries cover that, and nullptr tells the caller that none of them led
    // to a bound port.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = corvalis::testing::freeUDPPort();
        args[portAt] = std::to_string(port);
        auto server = std::make_unique<corvalis::testing::PeerProcess>(args, log);
        const auto deadline = DeadlineClock::now() + std::chrono::seconds(10);
        // The bind is awaited in slices of 50 ms so that a server which has already exited is
        // noticed between them, and the next attempt starts without using up the full 10 seconds.
        while (server->started() && !server->exitStatus() && DeadlineClock::now() < deadline) {
            if (corvalis::testing::waitForBoundUDPPort(port, std::chrono::milliseconds(50))) return server;
        }
    }
    return nullptr;
}

// ---- the relay ------------------------------------------------------------------------------

struct Datagram {
    bool fromClient;
    Bytes bytes;
};

// A file that cannot be opened gives an empty string, so this can be used in a failure message
// whether or not the log exists.
std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns a loopback UDP socket which the caller must close, or -1 with `port` left unchanged. The
// zeroed address asks for port 0, so the kernel picks a free one and getsockname reads back which.
int boundSocket(std::uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// The tests fill this by position, as in {"AES-128-GCM", false, true} for a session with key
// updates and no Retry, so the order of the fields matters.
struct SessionOptions {
    std::string cipher;  // GnuTLS priority name of the one suite allowed
    bool retry = false;
    bool keyUpdate = false;
};

// What recordSession hands to analyse: the raw traffic and the secrets needed to open it. After an
// early setup failure the recording comes back empty, with the failure already reported.
struct Recording {
    // In the order in which the relay received them. analyse depends on that order to learn
    // connection IDs and keys before the packets that need them.
    std::vector<Datagram> datagrams;
    std::map<std::string, Bytes> secrets;  // key log label -> secret
    // Stays false when the client is still running at the moment the relay loop gives up.
    bool clientSucceeded = false;
};

// Sets up a certificate, a server and a client in `dir`, places the relay between the two and
// copies datagrams unchanged until shortly after the client exits. The key log is read last, when
// the client has finished with it.
Recording recordSession(const SessionOptions& options, const fs::path& dir) {
    Recording rec;
    fs::create_directories(dir / "htdocs");
    {
        std::ofstream data(dir / "htdocs" / "data.bin", std::ios::binary);
        std::mt19937 rng(7);
        // The fixed seed makes the same file on each run. At 1500 bytes a datagram, 300000 bytes
        // need at least 200 packets from the server, well above the 10 that expectCommon asks for.
        for (int i = 0; i < 300000; ++i) data.put(static_cast<char>(rng()));
    }
    // A self-signed P-256 certificate, with the key left unencrypted by -nodes because the server
    // starts with nobody there to type a passphrase.
    if (!runToEnd({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "1", "-subj",
                   "/CN=localhost"},
                  dir / "openssl.log")) {
        ADD_FAILURE() << "openssl could not make a key and certificate";
        return rec;
    }
    std::uint16_t relayPort = 0;
    const int relay = boundSocket(relayPort);
    if (relay < 0) {
        ADD_FAILURE() << "no loopback socket";
        return rec;
    }
    // Both peers get this same string, which leaves TLS 1.3 and one cipher to negotiate. That is
    // why the tests can pass analyse a fixed suite instead of reading it from the ServerHello.
    const std::string priority =
        "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+" + options.cipher;
    std::vector<std::string> serverArgs = {kGtlsServer, "-q", "--ciphers=" + priority, "-d", (dir / "htdocs").string()};
    if (options.retry) serverArgs.push_back("-V");
    // The second of these four arguments is a slot which startServer overwrites with the port on
    // each attempt. It sits at size - 3: without -V there are 9 arguments and the slot is index 6,
    // with -V there are 10 and it is index 7. Adding arguments after it means changing that
    // offset.
    serverArgs.insert(serverArgs.end(), {"127.0.0.1", "", (dir / "key.pem").string(), (dir / "cert.pem").string()});
    std::uint16_t serverPort = 0;
    // The client dials only once the server listens.
    const auto server = startServer(serverArgs, serverArgs.size() - 3, dir / "server.log", serverPort);
    if (!server) {
        close(relay);
        ADD_FAILURE() << "gtlsserver did not start listening: " << readText(dir / "server.log");
        return rec;
    }

    // The URL and the client's peer address both name the relay's port, not the server's, so the
    // session runs through the recorder.
    const std::string url = "https://127.0.0.1:" + std::to_string(relayPort) + "/data.bin";
    // --exit-on-all-streams-close makes the client end by itself after the download, and the relay
    // loop takes that exit as its signal to finish.
    std::vector<std::string> clientArgs = {kGtlsClient, "-q", "--exit-on-all-streams-close", "--ciphers=" + priority};
    if (options.keyUpdate) {
        // The client updates its keys 5 ms after the handshake and sends its request only 200 ms
        // after it (both timers of its own loop, in that order), so the request and the whole
        // response travel under the new keys: the server has to follow the update however fast
        // or slow the transfer is.
        clientArgs.insert(clientArgs.end(), {"--key-update=5ms", "--delay-stream=200ms"});
    }
    clientArgs.insert(clientArgs.end(), {"127.0.0.1", std::to_string(relayPort), url});
    const fs::path keylog = dir / "keys.log";
    // Only the client writes a key log. Its handshake and traffic secrets cover both directions,
    // so the server does not need one.
    corvalis::testing::PeerProcess client(clientArgs, dir / "client.log", {"SSLKEYLOGFILE=" + keylog.string()});

    sockaddr_in serverAddr{};
    serverAddr.sin_family = AF_INET;
    serverAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    serverAddr.sin_port = htons(serverPort);
    // Unknown until the client's first datagram arrives, because the client picks its own source
    // port.
    std::optional<sockaddr_in> clientAddr;
    const auto deadline = DeadlineClock::now() + std::chrono::seconds(25);
    // Set once, when the client's exit is first seen. From then on the loop runs for another 300
    // ms.
    std::optional<DeadlineClock::time_point> clientEnded;
    std::uint8_t buffer[65536];
    while (DeadlineClock::now() < deadline && rec.datagrams.size() < 20000) {
        if (!clientEnded) {
            if (auto rc = client.exitStatus()) {
                rec.clientSucceeded = *rc == 0;
                clientEnded = DeadlineClock::now();
            }
        } else if (DeadlineClock::now() - *clientEnded > std::chrono::milliseconds(300)) {
            break;  // the closing packets have been relayed
        }
        // The 50 ms limit brings the loop back to the exit check and the deadline even while no
        // traffic flows.
        pollfd p{relay, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = recvfrom(relay, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0) continue;
        // One socket serves both sides, so the source address alone tells them apart: whatever
        // does not come from the server's address and port counts as the client.
        const bool fromServer = from.sin_port == serverAddr.sin_port && from.sin_addr.s_addr == serverAddr.sin_addr.s_addr;
        if (!fromServer) clientAddr = from;
        // Recorded before it is forwarded, so a reply cannot appear in the recording ahead of the
        // datagram that caused it.
        rec.datagrams.push_back({!fromServer, Bytes(buffer, buffer + n)});
        if (fromServer && clientAddr) {
            sendto(relay, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&*clientAddr), sizeof *clientAddr);
        } else if (!fromServer) {
            sendto(relay, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&serverAddr), sizeof serverAddr);
        }
    }
    close(relay);
    client.terminate();
    server->terminate();
    client.wait(std::chrono::seconds(2));
    server->wait(std::chrono::seconds(2));

    std::ifstream keys(keylog);
    std::string line;
    while (std::getline(keys, line)) {
        // A key log line has three fields: label, client random, secret. The random is dropped
        // because the log holds a single session, and lines with fewer fields are skipped.
        std::istringstream fields(line);
        std::string label, random, secret;
        if (fields >> label >> random >> secret) rec.secrets[label] = corvalis::quic::test::hex(secret);
    }
    return rec;
}

// ---- reading the recording ------------------------------------------------------------------

struct Packet {
    bool fromClient;
    bool isLong;
    std::uint8_t type = 0;  // long-header type bits (version 1)
    std::uint32_t version = 0;
    ConnectionID dcid;
    ConnectionID scid;
    // Counted from the start of this packet, not of the datagram. Stays 0 for a Retry, which has
    // no packet number.
    std::size_t pnOffset = 0;
    // Its own copy, because openPacketPayload decrypts in place: analyse reads the plaintext from
    // this same buffer afterwards while the recording stays as it was received.
    Bytes bytes;  // this packet only
};

// Moves `at` past the integer only when decoding succeeds. An offset beyond the end is clamped to
// an empty span, since subspan must not start outside the buffer.
std::optional<std::uint64_t> readVarint(const Bytes& b, std::size_t& at) {
    auto v = Varint::decode(ByteSpan(b).subspan(std::min(at, b.size())));
    if (!v) return std::nullopt;
    at += v->second;
    return v->first.value();
}

/// Splits a datagram into its packets; short headers take the rest of the datagram.
std::vector<Packet> splitDatagram(const Datagram& d, std::size_t shortDcidLength) {
    std::vector<Packet> out;
    std::size_t at = 0;
    const Bytes& b = d.bytes;
    // One datagram can carry several long-header packets in a row, for example an Initial followed
    // by a Handshake packet. A break on a malformed header drops the rest of the datagram but
    // keeps the packets already split off.
    while (at < b.size()) {
        Packet p;
        p.fromClient = d.fromClient;
        const std::size_t start = at;
        p.isLong = (b[at] & 0x80) != 0;
        if (!p.isLong) {
            // A short header does not state the length of its connection ID, so the caller has to
            // supply it. With 8 bytes, the packet number starts at offset 9.
            p.dcid = ConnectionID(ByteSpan(b).subspan(at + 1, shortDcidLength));
            p.pnOffset = 1 + shortDcidLength;
            p.bytes.assign(b.begin() + static_cast<long>(at), b.end());
            out.push_back(std::move(p));
            break;
        }
        // Seven bytes are the fixed part of a long header: first byte, four version bytes and the
        // two connection ID length bytes.
        if (b.size() - at < 7) break;
        // Header protection hides only the low four bits of a long header's first byte, so the
        // type can be read before any key is known. 0xC3 gives 0 (Initial), 0xE3 gives 2
        // (Handshake) and 0xF0 gives 3 (Retry).
        p.type = (b[at] >> 4) & 3;
        p.version = static_cast<std::uint32_t>(b[at + 1]) << 24 | b[at + 2] << 16 | b[at + 3] << 8 | b[at + 4];
        std::size_t i = at + 5;
        const std::size_t dl = b[i++];
        p.dcid = ConnectionID(ByteSpan(b).subspan(i, dl));
        i += dl;
        const std::size_t sl = b[i++];
        p.scid = ConnectionID(ByteSpan(b).subspan(i, sl));
        i += sl;
        // A Retry has neither a Length field nor a packet number, so nothing can follow it in the
        // datagram.
        if (p.type == 3) {  // Retry: the rest of the datagram
            p.bytes.assign(b.begin() + static_cast<long>(start), b.end());
            out.push_back(std::move(p));
            break;
        }
        // Only an Initial carries a token, and it comes before the Length field; skipping it for
        // the other types would misread their Length.
        if (p.type == 0) {
            const auto tokenLength = readVarint(b, i);
            if (!tokenLength) break;
            i += static_cast<std::size_t>(*tokenLength);
        }
        // Length counts the packet number, the payload and the tag, so it also marks where the
        // next packet begins. With two 8-byte connection IDs, an empty token and a 2-byte Length,
        // the header takes 23 + 1 + 2 bytes and pnOffset is 26.
        const auto length = readVarint(b, i);
        if (!length || i + *length > b.size()) break;
        p.pnOffset = i - start;
        p.bytes.assign(b.begin() + static_cast<long>(start), b.begin() + static_cast<long>(i + *length));
        at = i + static_cast<std::size_t>(*length);
        out.push_back(std::move(p));
    }
    return out;
}

/// The extension 0x39 body of a ClientHello (type 1) or EncryptedExtensions (type 8) message.
std::optional<Bytes> transportParametersExtension(const Bytes& message) {
    // Skips the handshake header, which is one type byte and a three-byte length.
    std::size_t i = 4;
    auto need = [&](std::size_t n) { return i + n <= message.size(); };
    // A ClientHello has variable fields ahead of its extensions, and each must be stepped over by
    // its own length. With an empty session ID, one cipher suite and one compression method, i
    // goes 38, 39, 43, 45, and the extensions length is at 45. EncryptedExtensions starts with
    // that length directly, at 4.
    if (message[0] == 1) {
        i += 2 + 32;  // legacy_version, random
        if (!need(1)) return std::nullopt;
        i += 1 + message[i];  // legacy_session_id
        if (!need(2)) return std::nullopt;
        i += 2 + (message[i] << 8 | message[i + 1]);  // cipher_suites
        if (!need(1)) return std::nullopt;
        i += 1 + message[i];  // legacy_compression_methods
    } else if (message[0] != 8) {
        return std::nullopt;
    }
    if (!need(2)) return std::nullopt;
    // The absolute end of the extension list. If it lies beyond the message the loop below does
    // not run and the result is nullopt.
    const std::size_t end = i + 2 + (message[i] << 8 | message[i + 1]);
    i += 2;
    while (i + 4 <= end && end <= message.size()) {
        const int type = message[i] << 8 | message[i + 1];
        const std::size_t len = message[i + 2] << 8 | message[i + 3];
        i += 4;
        if (i + len > end) return std::nullopt;
        if (type == 0x39) return Bytes(message.begin() + static_cast<long>(i), message.begin() + static_cast<long>(i + len));
        i += len;
    }
    return std::nullopt;
}

// The result of one pass over a recording. The two-element arrays are indexed by direction: 0 for
// packets sent by the server, 1 for packets sent by the client.
struct Analysis {
    int initialOpened[2] = {0, 0};  // [fromClient]
    int handshakeOpened[2] = {0, 0};
    int oneRttOpened[2] = {0, 0};
    int oneRttPhaseOne[2] = {0, 0};
    std::uint64_t maxKeyUpdates[2] = {0, 0};
    // Counts all failures, while failureNotes keeps only the first ten texts, so one broken key
    // does not flood the test output.
    int failures = 0;
    std::vector<std::string> failureNotes;
    std::optional<TransportParameters> clientParameters;
    std::optional<TransportParameters> serverParameters;
    std::optional<RetryPacket> retry;
    bool retryVerified = false;
    // Taken from the first client Initial and kept through a Retry, because both the Retry tag and
    // the server's original_destination_connection_id refer to it.
    ConnectionID firstClientDcid;
    // Equal to firstClientDcid until a Retry; the next client Initial after the Retry replaces it.
    ConnectionID initialKeyDcid;
    ConnectionID clientScid;
    ConnectionID serverScid;
};

// Replays the recording in order as a passive observer, opening packets with keys derived from the
// connection ID and the logged secrets. Problems are noted and the pass goes on, so a single run
// shows how far decryption got.
Analysis analyse(const Recording& rec, QUICCipherSuite suite) {
    Analysis a;
    std::optional<InitialSecrets> initial;
    bool retrySeen = false;
    bool rederiveAfterRetry = false;
    std::optional<PacketProtectionPair> handshake[2];
    // Without both secrets the pairs stay empty and Handshake packets are passed over without a
    // note. The zero counters then make expectCommon fail.
    if (rec.secrets.count("CLIENT_HANDSHAKE_TRAFFIC_SECRET") && rec.secrets.count("SERVER_HANDSHAKE_TRAFFIC_SECRET")) {
        handshake[1] = KeyMaterial::derive(rec.secrets.at("CLIENT_HANDSHAKE_TRAFFIC_SECRET"), suite).createCrypto();
        handshake[0] = KeyMaterial::derive(rec.secrets.at("SERVER_HANDSHAKE_TRAFFIC_SECRET"), suite).createCrypto();
    }
    // A separate manager for each direction lets each side's key phase be followed on its own,
    // since the two sides do not switch keys at the same packet.
    std::optional<KeyPhaseManager> oneRtt[2];  // [fromClient]: the receiver of that direction
    if (rec.secrets.count("CLIENT_TRAFFIC_SECRET_0") && rec.secrets.count("SERVER_TRAFFIC_SECRET_0")) {
        KeySchedule schedule;
        schedule.setApplicationSecrets(rec.secrets.at("CLIENT_TRAFFIC_SECRET_0"), rec.secrets.at("SERVER_TRAFFIC_SECRET_0"),
                                       suite);
        oneRtt[1].emplace(schedule, false);  // opens the client's packets
        oneRtt[0].emplace(schedule, true);   // opens the server's packets
        oneRtt[0]->installApplicationKeys();
        oneRtt[1]->installApplicationKeys();
    }
    // One per direction, because the client's and the server's CRYPTO streams both start at offset
    // 0 and would collide in a shared buffer.
    CryptoStreamManager crypto[2];
    // Indexed by direction, then by 0 for Initial, 2 for Handshake and 3 for 1-RTT, as these
    // number their packets separately. The largest number is needed to expand a shortened one:
    // after 300, a one-byte 0x2E stands for 302 (0x12E), not 46.
    std::uint64_t largest[2][4] = {};
    const corvalis::Instant now(std::chrono::seconds(100));  // key phases only compare instants
    auto note = [&](const std::string& text) {
        ++a.failures;
        if (a.failureNotes.size() < 10) a.failureNotes.push_back(text);
    };
    // Feeds one packet's CRYPTO frames into the reassembly buffer of its direction and level, then
    // takes out the messages that are complete. A message split over several packets stays in the
    // buffer until a later call finishes it.
    auto takeCrypto = [&](int dir, EncryptionLevel level, ByteSpan plaintext) {
        auto frames = StandardFrameCodec().decodeFrames(plaintext);
        if (!frames) {
            note("frames do not decode");
            return;
        }
        for (const Frame& f : *frames) {
            if (const auto* c = f.getIf<CryptoFrame>()) {
                if (!crypto[dir].receive(*c, level)) note("CRYPTO buffer refused a frame");
            }
        }
        // A single packet can complete several messages, so this reads on until none is left, with
        // 16 as an upper bound.
        for (int guard = 0; guard < 16; ++guard) {
            auto m = crypto[dir].readHandshakeMessage(level);
            if (!m || !m->has_value()) break;
            const Bytes& msg = **m;
            // Only a ClientHello from the client and EncryptedExtensions from the server carry
            // what is wanted; other messages are read and dropped to reach the ones behind them.
            if ((dir == 1 && msg[0] == 1) || (dir == 0 && msg[0] == 8)) {
                const auto body = transportParametersExtension(msg);
                if (!body) {
                    note("no transport parameters extension");
                    continue;
                }
                auto tp = TransportParameterCodec::decode(*body);
                if (!tp) {
                    note("transport parameters do not decode: " + tp.error().description());
                    continue;
                }
                (dir == 1 ? a.clientParameters : a.serverParameters) = *tp;
            }
        }
    };

    for (const Datagram& d : rec.datagrams) {
        const int dir = d.fromClient ? 1 : 0;
        // A packet is addressed with the ID its receiver chose, so the client's short headers use
        // the length of the server's ID and the other way round. The length is read before the
        // datagram is split, so it has to come from an earlier datagram.
        const std::size_t shortDcid = d.fromClient ? a.serverScid.length() : a.clientScid.length();
        for (Packet p : splitDatagram(d, shortDcid)) {
            if (p.isLong && p.type == 3) {
                retrySeen = true;
                auto parsed = RetryIntegrityTag::parseRetryPacket(p.bytes);
                if (!parsed) {
                    note("Retry does not parse");
                    continue;
                }
                // The tag also covers the client's original Destination Connection ID, which the
                // Retry packet itself does not contain, so it must have been saved from the first
                // Initial.
                auto ok = RetryIntegrityTag::verify(parsed->integrityTag, a.firstClientDcid,
                                                    RetryIntegrityTag::retryPacketWithoutTag(p.bytes), parsed->version);
                a.retryVerified = ok.hasValue() && *ok;
                a.retry = *parsed;
                rederiveAfterRetry = true;
                continue;
            }
            if (p.isLong && p.type == 0) {
                // Keys are derived on the first client Initial and once more after a Retry, not
                // for each packet: the client soon switches to the connection ID the server chose,
                // but the Initial keys stay those of the earlier one.
                if (d.fromClient && (!initial || rederiveAfterRetry)) {
                    if (!initial) a.firstClientDcid = p.dcid;
                    // The Initial keys come from the Destination Connection ID the client chose
                    // (after a Retry: the one the Retry gave it).
                    a.initialKeyDcid = p.dcid;
                    a.clientScid = p.scid;
                    initial = InitialSecrets::derive(p.dcid, QUICVersion(p.version));
                    rederiveAfterRetry = false;
                    // After a Retry the client sends its ClientHello again from offset 0, so the
                    // data buffered from the first try is discarded. The largest packet number is
                    // left alone, because a Retry does not restart the numbering.
                    if (retrySeen) crypto[1].discardLevel(EncryptionLevel::initial);
                }
                if (!d.fromClient) a.serverScid = p.scid;
                if (!initial) {
                    note("server Initial before any client Initial");
                    continue;
                }
                // No suite is passed, as Initial packets are protected with AES-128-GCM whatever
                // TLS negotiates later.
                const auto pair = KeyMaterial::derive(d.fromClient ? initial->clientSecret : initial->serverSecret)
                                      .createCrypto();
                // Header protection has to come off first: it hides the packet number and its
                // length, and the payload cannot be opened without them.
                auto h = removePacketHeaderProtection(pair.opener->headerProtection(), p.bytes, p.pnOffset,
                                                      largest[dir][0]);
                if (!h || !openPacketPayload(*pair.opener, p.bytes, p.pnOffset, *h)) {
                    note(std::string("Initial does not open, from ") + (d.fromClient ? "client" : "server"));
                    continue;
                }
                // Updated only after the payload has opened, so a damaged packet cannot shift how
                // later packet numbers are expanded.
                largest[dir][0] = std::max(largest[dir][0], h->packetNumber);
                ++a.initialOpened[dir];
                // The plaintext lies between the packet number and the 16-byte tag. For a
                // 1200-byte packet with pnOffset 26 and a 2-byte number that is 1200 - 26 - 2 - 16
                // = 1156 bytes.
                takeCrypto(dir, EncryptionLevel::initial,
                           ByteSpan(p.bytes).subspan(p.pnOffset + h->packetNumberLength,
                                                     p.bytes.size() - p.pnOffset - h->packetNumberLength - 16));
                continue;
            }
            if (p.isLong && p.type == 2) {
                if (!d.fromClient) a.serverScid = p.scid;
                if (!handshake[dir]) continue;
                auto h = removePacketHeaderProtection(handshake[dir]->opener->headerProtection(), p.bytes, p.pnOffset,
                                                      largest[dir][2]);
                if (!h || !openPacketPayload(*handshake[dir]->opener, p.bytes, p.pnOffset, *h)) {
                    note("Handshake packet does not open");
                    continue;
                }
                largest[dir][2] = std::max(largest[dir][2], h->packetNumber);
                ++a.handshakeOpened[dir];
                takeCrypto(dir, EncryptionLevel::handshake,
                           ByteSpan(p.bytes).subspan(p.pnOffset + h->packetNumberLength,
                                                     p.bytes.size() - p.pnOffset - h->packetNumberLength - 16));
                continue;
            }
            if (p.isLong) continue;  // 0-RTT is not used here
            if (!oneRtt[dir]) continue;
            KeyPhaseManager& keys = *oneRtt[dir];
            // A key update replaces the packet key and IV but not the header protection key, so
            // the current opener can unmask a packet of either phase, and the phase bit becomes
            // readable.
            auto h = removePacketHeaderProtection(keys.context()->currentOpener->headerProtection(), p.bytes, p.pnOffset,
                                                  largest[dir][3]);
            if (!h) {
                note("1-RTT packet too short");
                continue;
            }
            // The Key Phase bit is 0x04 of the unmasked first byte: 0x47 gives phase 1, 0x43 gives
            // phase 0.
            const std::uint8_t phase = (h->firstByte >> 2) & 1;
            auto opener = keys.handleReceivedKeyPhase(phase, h->packetNumber, now);
            if (!opener || !openPacketPayload(*opener, p.bytes, p.pnOffset, *h)) {
                note(std::string("1-RTT packet does not open, from ") + (d.fromClient ? "client" : "server") +
                     ", phase " + std::to_string(phase) + ", pn " + std::to_string(h->packetNumber));
                continue;
            }
            // Called only once the payload has opened: the phase bit alone does not prove a key
            // update, a successful decryption under the new keys does.
            keys.confirmKeyUpdate(phase, h->packetNumber, now);
            // The observer follows both sides' updates; it never starts one itself.
            keys.enableKeyUpdate();
            largest[dir][3] = std::max(largest[dir][3], h->packetNumber);
            ++a.oneRttOpened[dir];
            // The phase is a single bit and returns to 0 at a second update, so this counts
            // packets in odd generations only; maxKeyUpdates holds the number of updates.
            if (phase == 1) ++a.oneRttPhaseOne[dir];
            a.maxKeyUpdates[dir] = std::max(a.maxKeyUpdates[dir], keys.context()->updateCount);
        }
    }
    return a;
}

bool peersAvailable() { return corvalis::testing::isInstalled(kGtlsClient) && corvalis::testing::isInstalled(kGtlsServer); }

// The process ID keeps parallel test runs apart and the name keeps the tests within a run apart.
// Anything left under the same path is deleted first, so an old key log cannot mix with the new
// one.
fs::path workDir(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("corvalis-quic-crypto-interop-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void printSummary(const Analysis& a, const Recording& rec) {
    std::printf("datagrams %zu; opened Initial c%d/s%d, Handshake c%d/s%d, 1-RTT c%d/s%d (phase 1: c%d/s%d), "
                "key generations c%llu/s%llu\n",
                rec.datagrams.size(), a.initialOpened[1], a.initialOpened[0], a.handshakeOpened[1],
                a.handshakeOpened[0], a.oneRttOpened[1], a.oneRttOpened[0], a.oneRttPhaseOne[1], a.oneRttPhaseOne[0],
                static_cast<unsigned long long>(a.maxKeyUpdates[1]), static_cast<unsigned long long>(a.maxKeyUpdates[0]));
}

// The checks shared by the sessions without a Retry. A failed ASSERT here leaves only this
// function, and the calling test goes on with its own checks.
void expectCommon(const Analysis& a, const Recording& rec) {
    printSummary(a, rec);
    for (const auto& n : a.failureNotes) ADD_FAILURE() << n;
    EXPECT_EQ(a.failures, 0);
    EXPECT_TRUE(rec.clientSucceeded);
    EXPECT_GT(a.initialOpened[1], 0);
    EXPECT_GT(a.initialOpened[0], 0);
    EXPECT_GT(a.handshakeOpened[1], 0);
    EXPECT_GT(a.handshakeOpened[0], 0);
    EXPECT_GT(a.oneRttOpened[1], 0);
    EXPECT_GT(a.oneRttOpened[0], 10);
    ASSERT_TRUE(a.clientParameters.has_value());
    ASSERT_TRUE(a.serverParameters.has_value());
    // The IDs in the transport parameters are compared with those seen in the packet headers,
    // which ties the TLS decoding and the header parsing to each other.
    EXPECT_EQ(a.clientParameters->initialSourceConnectionID, a.clientScid);
    EXPECT_EQ(a.serverParameters->initialSourceConnectionID, a.serverScid);
    EXPECT_EQ(a.serverParameters->originalDestinationConnectionID, a.firstClientDcid);
    EXPECT_GT(a.clientParameters->initialMaxData, 0u);
    EXPECT_GT(a.serverParameters->initialMaxStreamsBidi, 0u);
    // Our encoding of what ngtcp2 sent decodes to the same values.
    for (const auto* tp : {&*a.clientParameters, &*a.serverParameters}) {
        const auto again = TransportParameterCodec::decode(TransportParameterCodec::encode(*tp));
        ASSERT_TRUE(again.hasValue());
        EXPECT_EQ(*again, *tp);
    }
}

}  // namespace

// The suite given to analyse must match the cipher name given to recordSession, or the keys
// derived from the logged secrets will not open anything above Initial.
TEST(Ngtcp2Interop, AesGcmSessionWithKeyUpdatesOpensEveryPacket) {
    if (!peersAvailable()) GTEST_SKIP() << "gtlsclient/gtlsserver not installed";
    const fs::path dir = workDir("aes");
    const Recording rec = recordSession({"AES-128-GCM", false, true}, dir);
    const Analysis a = analyse(rec, QUICCipherSuite::aes128GcmSha256);
    expectCommon(a, rec);
    EXPECT_GT(a.oneRttPhaseOne[1], 0) << "the client's key update";
    EXPECT_GT(a.oneRttPhaseOne[0], 0) << "the server follows it";
    EXPECT_GE(a.maxKeyUpdates[0], 1u);
    EXPECT_GE(a.maxKeyUpdates[1], 1u);
    EXPECT_FALSE(a.retry.has_value());
    fs::remove_all(dir);
}

// Besides another AEAD, this suite uses a ChaCha20-based header protection mask, so it exercises a
// different unmasking path than the AES session.
TEST(Ngtcp2Interop, ChaCha20SessionOpensEveryPacket) {
    if (!peersAvailable()) GTEST_SKIP() << "gtlsclient/gtlsserver not installed";
    const fs::path dir = workDir("chacha");
    const Recording rec = recordSession({"CHACHA20-POLY1305", false, true}, dir);
    const Analysis a = analyse(rec, QUICCipherSuite::chacha20Poly1305Sha256);
    expectCommon(a, rec);
    EXPECT_GT(a.oneRttPhaseOne[1], 0);
    fs::remove_all(dir);
}

TEST(Ngtcp2Interop, RetryFromValidatingServerVerifies) {
    if (!peersAvailable()) GTEST_SKIP() << "gtlsclient/gtlsserver not installed";
    const fs::path dir = workDir("retry");
    const Recording rec = recordSession({"AES-128-GCM", true, false}, dir);
    const Analysis a = analyse(rec, QUICCipherSuite::aes128GcmSha256);
    printSummary(a, rec);
    // An ASSERT, because the checks below dereference the Retry.
    ASSERT_TRUE(a.retry.has_value());
    EXPECT_TRUE(a.retryVerified);
    // Builds a Retry of our own from the recorded fields and checks that it is recognised as one;
    // its bytes are not compared with the server's packet.
    EXPECT_TRUE(RetryIntegrityTag::isRetryPacket(RetryIntegrityTag::createRetryPacket(
                                                      a.firstClientDcid, a.retry->destinationCID, a.retry->sourceCID,
                                                      a.retry->retryToken, a.retry->version)
                                                      .value()));
    // After the Retry the client's Initials use the connection ID the Retry gave it.
    EXPECT_EQ(a.initialKeyDcid, a.retry->sourceCID);
    for (const auto& n : a.failureNotes) ADD_FAILURE() << n;
    EXPECT_EQ(a.failures, 0);
    EXPECT_TRUE(rec.clientSucceeded);
    EXPECT_GT(a.oneRttOpened[0], 0);
    ASSERT_TRUE(a.serverParameters.has_value());
    // The server repeats the Retry's source ID in its transport parameters, where the TLS
    // handshake authenticates it.
    EXPECT_EQ(a.serverParameters->retrySourceConnectionID, a.retry->sourceCID);
    EXPECT_EQ(a.serverParameters->originalDestinationConnectionID, a.firstClientDcid);
    // Reached only when no ASSERT above has failed; otherwise the directory stays, with the
    // process logs and the key log in it.
    fs::remove_all(dir);
}
