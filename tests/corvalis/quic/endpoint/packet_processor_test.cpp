// The packet processor on the sample packets of RFC 9001 Appendix A and
// RFC 9369 Appendix A: the client Initial seals byte for byte, the server
// Initial opens and its CRYPTO frame reaches frame processing at offset 0.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "corvalis/quic/connection/quic_connection_handler.h"
#include "corvalis/quic/core/frame_codec.h"
#include "corvalis/quic/endpoint/packet_processor.h"
#include "corvalis/quic/endpoint/quic_configuration.h"
#include "corvalis/quic/endpoint/socket_address.h"

#include "../core/rfc_packet_vectors.h"
#include "../crypto/test_hex.h"

namespace corvalis::quic {
namespace {

using test::hex;
const Instant t0 = Instant{} + std::chrono::seconds(100);

TEST(PacketProcessorTest, Rfc9001AppendixA_And_Rfc9369AppendixA) {
    for (const QUICVersion version : {QUICVersion::v1(), QUICVersion::v2()}) {
        SCOPED_TRACE(version.description());
        const bool v1 = version == QUICVersion::v1();
        const ConnectionID dcid(hex("8394c8f03e515708"));

        // A.2: the client's Initial, sealed by the processor, is the RFC's packet.
        PacketProcessor client(0, 1200);
        client.deriveAndInstallInitialKeys(dcid, true, version);
        const Bytes cryptoFrameBytes = hex(v1 ? test::kRfc9001A2ClientCrypto : test::kRfc9369A2ClientCrypto);
        std::vector<Frame> frames;
        ASSERT_TRUE(StandardFrameCodec::decodeFramesInto(cryptoFrameBytes, frames).hasValue());
        const LongHeader header(PacketType::initial, version, dcid, ConnectionID::empty(), std::nullopt, std::nullopt,
                                std::nullopt, 2, 4);
        Bytes sealed;
        ASSERT_TRUE(client.encryptLongHeaderPacket(frames, header, 2, true, sealed).hasValue());
        EXPECT_EQ(sealed, hex(v1 ? test::kRfc9001A2ClientPacket : test::kRfc9369A2ClientPacket));

        // The server side opens the client's Initial: its type bits are read under the version.
        PacketProcessor server(8, 1200);
        server.deriveAndInstallInitialKeys(dcid, false, version);
        ParsedPacket parsed;
        Bytes received = sealed;
        ASSERT_TRUE(server.decryptPacket(received, t0, parsed).hasValue());
        EXPECT_EQ(parsed.encryptionLevel, EncryptionLevel::initial);
        EXPECT_EQ(parsed.packetNumber, 2u);

        // A.3: the server's Initial opens at the client and its CRYPTO bytes reach frame
        // processing at offset 0.
        Bytes serverPacket = hex(v1 ? test::kRfc9001A3ServerPacket : test::kRfc9369A3ServerPacket);
        ASSERT_TRUE(client.decryptPacket(serverPacket, t0, parsed).hasValue());
        EXPECT_EQ(parsed.packetNumber, 1u);
        EXPECT_EQ(parsed.encryptionLevel, EncryptionLevel::initial);
        QUICConnectionHandler handler(ConnectionRole::client, version, ConnectionID::empty(), dcid, TransportParameters{});
        const std::uint64_t pn = handler.getNextPacketNumber(EncryptionLevel::initial);  // the ACK acknowledges packet 0
        handler.recordSentPacket(SentPacket(pn, EncryptionLevel::initial, t0, true, true, 1200), std::vector<Frame>{PingFrame{}});
        const auto result = handler.processFrames(parsed.frames, EncryptionLevel::initial, t0);
        ASSERT_EQ(result.cryptoData.size(), 1u);
        EXPECT_EQ(result.cryptoData[0].first, EncryptionLevel::initial);
        const Bytes payload = hex(v1 ? test::kRfc9001A3ServerPayload : test::kRfc9369A3ServerPayload);
        // The payload is an ACK frame (02 00 00 00 00) then the CRYPTO frame (06 00 40 5a ...): 90 bytes of ServerHello.
        ASSERT_GE(payload.size(), 9u + 90u);
        EXPECT_EQ(result.cryptoData[0].second, Bytes(payload.begin() + 9, payload.begin() + 9 + 90));

        // A forged tag: skipped as a decryption failure, never authenticated.
        Bytes forged = hex(v1 ? test::kRfc9001A3ServerPacket : test::kRfc9369A3ServerPacket);
        forged.back() ^= 0x01;
        EXPECT_FALSE(client.decryptPacket(forged, t0, parsed).hasValue());
        EXPECT_FALSE(client.lastPacketAuthenticated());
    }
}

TEST(PacketProcessorTest, CoalescedDatagramsBuiltInTypeOrderAndOpenedPacketByPacket) {
    const ConnectionID dcid(hex("0102030405060708"));
    const ConnectionID scid(hex("a1a2a3a4a5a6a7a8"));
    PacketProcessor client(8, 1200);
    client.deriveAndInstallInitialKeys(dcid, true, QUICVersion::v1());
    PacketProcessor server(8, 1200);
    server.deriveAndInstallInitialKeys(dcid, false, QUICVersion::v1());
    // Handshake keys only on the sending side: the receiver cannot open that packet yet.
    const Bytes secret(32, 0x42);
    tls::KeysAvailableInfo handshakeKeys;
    handshakeKeys.level = EncryptionLevel::handshake;
    handshakeKeys.clientSecret = secret;
    handshakeKeys.serverSecret = secret;
    client.installKeys(handshakeKeys, true, QUICVersion::v1());

    const LongHeader initial(PacketType::initial, QUICVersion::v1(), dcid, scid, std::nullopt, std::nullopt, std::nullopt, 0, 4);
    const LongHeader handshake(PacketType::handshake, QUICVersion::v1(), dcid, scid, std::nullopt, std::nullopt, std::nullopt, 0, 4);
    const std::vector<PacketProcessor::CoalescedEntry> entries = {
        {{Frame(PingFrame{})}, PacketHeader(handshake), 0},
        {{Frame(PingFrame{})}, PacketHeader(initial), 0},
    };
    auto datagram = client.buildCoalescedPacket(entries, 1400);
    ASSERT_TRUE(datagram.hasValue()) << datagram.error().description();
    EXPECT_GT(datagram->size(), 1200u) << "the Initial comes first, padded, then the Handshake packet";
    EXPECT_EQ((*datagram)[0] & 0x30, 0x00) << "an Initial packet first";

    // The server opens the Initial and skips the Handshake packet it has no keys for.
    Bytes received = *datagram;
    auto opened = server.decryptDatagram(received, t0);
    ASSERT_TRUE(opened.hasValue()) << opened.error().description();
    ASSERT_EQ(opened->size(), 1u);
    EXPECT_EQ((*opened)[0].encryptionLevel, EncryptionLevel::initial);

    // Without room for the Handshake packet the datagram holds the Initial alone.
    auto alone = client.buildCoalescedPacket(entries, 1200);
    ASSERT_TRUE(alone.hasValue());
    EXPECT_EQ(alone->size(), 1200u);
    // A level without keys fails the call.
    const std::vector<PacketProcessor::CoalescedEntry> oneRTT = {{{Frame(PingFrame{})}, PacketHeader(ShortHeader(dcid, 0, 4)), 0}};
    EXPECT_FALSE(client.buildCoalescedPacket(oneRTT).hasValue());
}

TEST(PacketProcessorTest, HeaderInspectionAndKeyLookups) {
    const Bytes handshake = {0xe0, 0, 0, 0, 1, 2, 0xaa, 0xbb, 1, 0xcc};
    const auto info = PacketProcessor::extractHeaderInfo(handshake, 8);
    ASSERT_TRUE(info.hasValue());
    EXPECT_EQ(info->packetType, PacketType::handshake);
    EXPECT_FALSE(info->scid.has_value());
    EXPECT_FALSE(PacketProcessor::extractHeaderInfo(ByteSpan(handshake).first(5), 8).hasValue());
    EXPECT_TRUE(PacketProcessor::extractPacketType(ByteSpan(handshake).first(5)).hasValue());
    // Version 2: type bits 01 are Initial (RFC 9369 section 3.2).
    const Bytes v2Initial = {0xd0, 0x6b, 0x33, 0x43, 0xcf, 1, 0xaa, 1, 0xbb};
    EXPECT_EQ(*PacketProcessor::extractPacketType(v2Initial), PacketType::initial);
    Bytes longDCID(30, 0);
    longDCID[0] = 0xc0;
    longDCID[4] = 1;
    longDCID[5] = 21;
    EXPECT_FALSE(PacketProcessor::extractHeaderInfo(longDCID, 8).hasValue());
    PacketProcessor p(25, 1200);
    EXPECT_EQ(p.dcidLengthValue(), 20);
    p.setDCIDLength(-1);
    EXPECT_EQ(p.dcidLengthValue(), 0);
    ParsedPacket out;
    Bytes shortPacket(40, 0x40);
    const auto r = p.decryptPacket(shortPacket, t0, out);
    ASSERT_FALSE(r.hasValue());
    EXPECT_EQ(r.error(), WireError(PacketCodecError::of(PacketCodecError::Kind::noOpener)));
    p.discardKeys(EncryptionLevel::handshake);  // nothing there: nothing happens
}

TEST(PacketProcessorTest, SpareClientInitialsAreHandedOutOnceForTheirVersionAndOpenAtTheServer) {
    // A thread of its own: its spare starts as on a new loop thread.
    std::thread([] {
        // None is made before a dial has taken one of the version.
        refillSpareClientInitial();
        EXPECT_FALSE(takeSpareClientInitial(QUICVersion::v1()));
        std::set<ConnectionID> dcids;
        for (int round = 0; round < 3; ++round) {
            refillSpareClientInitial();
            auto spare = takeSpareClientInitial(QUICVersion::v1());
            ASSERT_TRUE(spare);
            EXPECT_FALSE(takeSpareClientInitial(QUICVersion::v1())) << "handed out once";
            EXPECT_EQ(spare->version, QUICVersion::v1());
            EXPECT_EQ(spare->destinationConnectionID.length(), 8u);
            EXPECT_TRUE(dcids.insert(spare->destinationConnectionID).second);

            // The client's Initial sealed with it opens at a server that derives its keys from the ID.
            PacketProcessor client(8, 1200);
            client.installContext(std::move(spare->protection), EncryptionLevel::initial);
            const LongHeader header(PacketType::initial, QUICVersion::v1(), spare->destinationConnectionID,
                                    ConnectionID(hex("a1a2a3a4a5a6a7a8")), std::nullopt, std::nullopt, std::nullopt, 0, 4);
            const std::vector<Frame> ping = {Frame(PingFrame{})};
            Bytes sealed;
            ASSERT_TRUE(client.encryptLongHeaderPacket(ping, header, 0, true, sealed).hasValue());
            PacketProcessor server(8, 1200);
            server.deriveAndInstallInitialKeys(spare->destinationConnectionID, false, QUICVersion::v1());
            ParsedPacket parsed;
            ASSERT_TRUE(server.decryptPacket(sealed, t0, parsed).hasValue());
            EXPECT_EQ(parsed.encryptionLevel, EncryptionLevel::initial);
        }
        // A dial of another version takes none; the spare made next is of that version.
        refillSpareClientInitial();
        EXPECT_FALSE(takeSpareClientInitial(QUICVersion::v2()));
        refillSpareClientInitial();
        const auto v2 = takeSpareClientInitial(QUICVersion::v2());
        ASSERT_TRUE(v2);
        EXPECT_EQ(v2->version, QUICVersion::v2());
    }).join();
}

TEST(QUICConfigurationTest, ValidationAndTransportParameters) {
    QUICConfiguration c;
    EXPECT_NO_THROW(c.validate());
    struct Case {
        int payload;
        int socket;
        int cidLength;
        const char* text;
    };
    const std::vector<Case> cases = {
        {1199, 65507, 8, "maxUDPPayloadSize (1199) < RFC 9000 minimum (1200)"},
        {1500, 1499, 8, "socketConfiguration.maxDatagramSize (1499) < maxUDPPayloadSize (1500)"},
        {1000, 900, 8, "maxUDPPayloadSize (1000) < RFC 9000 minimum (1200)"},
        {1200, 65507, 21, "connectionIDLength (21) outside valid range 0...20"},
        {1200, 65507, -1, "connectionIDLength (-1) outside valid range 0...20"},
        {1200, 1200, 0, nullptr},
        {1200, 65507, 20, nullptr},
    };
    for (const Case& k : cases) {
        QUICConfiguration x;
        x.maxUDPPayloadSize = k.payload;
        x.socketConfiguration.maxDatagramSize = k.socket;
        x.connectionIDLength = k.cidLength;
        if (!k.text) {
            EXPECT_NO_THROW(x.validate());
            continue;
        }
        try {
            x.validate();
            ADD_FAILURE() << k.text;
        } catch (const QUICConfiguration::ValidationError& e) {
            EXPECT_STREQ(e.what(), k.text);
        }
    }
    const ConnectionID scid(Bytes(8, 1));
    QUICConfiguration d;
    d.maxIdleTimeout = std::chrono::milliseconds(45500);
    d.maxAckDelay = std::chrono::microseconds(25900);
    d.maxDatagramFrameSize = 1200;
    auto p = transportParametersFrom(d, scid);
    EXPECT_EQ(p.maxIdleTimeout, 45000u);
    EXPECT_EQ(p.maxAckDelay, 25u);
    // Announced: what the socket reads whole (its 65536-byte buffer), capped at 65527; never less
    // than the size sent before path-MTU discovery.
    EXPECT_EQ(p.maxUDPPayloadSize, 65527u);
    EXPECT_EQ(p.initialSourceConnectionID, scid);
    QUICConfiguration tiny = d;
    tiny.socketConfiguration.receiveBufferSize = 1000;
    EXPECT_EQ(transportParametersFrom(tiny, scid).maxUDPPayloadSize, 1200u);
    EXPECT_FALSE(p.maxDatagramFrameSize.has_value());
    d.enableDatagrams = true;
    d.maxAckDelay = std::chrono::milliseconds(1500);
    p = transportParametersFrom(d, scid);
    EXPECT_EQ(p.maxDatagramFrameSize, 1200u);
    EXPECT_EQ(p.maxAckDelay, 1500u);
}

TEST(SocketAddressTest, ParsingTable) {
    const std::vector<std::pair<const char*, std::optional<SocketAddress>>> cases = {
        {"192.0.2.1:443", SocketAddress{"192.0.2.1", 443}},
        {"192.0.2.1", std::nullopt},
        {"192.0.2.1:70000", std::nullopt},
        {"192.0.2.1:443:1", std::nullopt},
        {"::1", std::nullopt},
        {"[::1]:443", std::nullopt},
        {"host::443", SocketAddress{"host", 443}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(SocketAddress::parse(text), expected) << text;
    EXPECT_EQ((SocketAddress{"::1", 443}.description()), "::1:443");
}

}  // namespace
}  // namespace corvalis::quic
