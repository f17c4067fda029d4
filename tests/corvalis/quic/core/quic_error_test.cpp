/*
 * Checks the text of each error, the transport error code it maps to, and the lookup from a raw
 * number back to a code. Errors with details come from named factory functions, the others
 * directly from their kind. Several kinds share one transport code, so the kind cannot be
 * recovered from the code.
 */
#include "corvalis/quic/core/quic_error.h"

#include <gtest/gtest.h>

using namespace corvalis::quic;
using K = QUICError::Kind;

namespace {

TEST(QUICError, TextsWithPayloads) {
    // Error codes print as lowercase hex without padding, so 10 becomes 0xa. Each error here is a
    // temporary, so the pointer from what() must be used within the same expression.
    EXPECT_STREQ(QUICError::connectionClosed(10, "bye").what(), "Connection closed (error: 0xa, reason: bye)");
    // Versions keep the order given and are quoted without padding: 1 is "0x1", not the
    // eight-digit form used in qlog.
    EXPECT_STREQ(QUICError::versionNegotiation({1, 0x6b3343cf}).what(),
                 "Version negotiation required, supported: [\"0x1\", \"0x6b3343cf\"]");
    EXPECT_STREQ(QUICError::handshakeFailed().what(), "Handshake failed");
    EXPECT_STREQ(QUICError::handshakeFailed("bad cert").what(), "Handshake failed: bad cert");
    EXPECT_STREQ(QUICError::frameNotAllowed(0x1e, "Initial").what(), "Frame type 0x1e not allowed in Initial packet");
    // The stream ID prints in decimal but the error code in hex, so 255 shows as 0xff.
    EXPECT_STREQ(QUICError::streamReset(4, 255).what(), "Stream 4 reset (error: 0xff)");
    EXPECT_STREQ(QUICError::streamClosed(8).what(), "Stream 8 is closed");
    EXPECT_STREQ(QUICError::invalidStreamID(3).what(), "Invalid stream ID: 3");
    EXPECT_STREQ(QUICError::streamStateError(3).what(), "Stream state error for stream 3");
    EXPECT_STREQ(QUICError::invalidPacket("x").what(), "Invalid packet: x");
    EXPECT_STREQ(QUICError::unsupportedVersion(0xff00001d).what(), "Unsupported version: 0xff00001d");
    EXPECT_STREQ(QUICError::invalidFrame("y").what(), "Invalid frame: y");
    EXPECT_STREQ(QUICError::tlsError("z").what(), "TLS error: z");
    EXPECT_STREQ(QUICError::certificateError("c").what(), "Certificate error: c");
    EXPECT_STREQ(QUICError::internalError("i").what(), "Internal error: i");
}

TEST(QUICError, FixedTexts) {
    const std::pair<K, const char*> cases[] = {
        {K::connectionTimeout, "Connection timed out"}, {K::connectionRefused, "Connection refused"},
        {K::invalidToken, "Invalid token"},              {K::streamLimitExceeded, "Stream limit exceeded"},
        {K::flowControlError, "Flow control error"},     {K::dataBlocked, "Data blocked"},
        {K::decryptionFailed, "Decryption failed"},      {K::packetNumberError, "Packet number error"},
        {K::keyDerivationError, "Key derivation error"}, {K::bufferTooSmall, "Buffer too small"},
        {K::wouldBlock, "Operation would block"},        {K::notConnected, "Not connected"},
        {K::alreadyConnected, "Already connected"}};
    for (auto [kind, text] : cases) {
        QUICError e(kind);
        EXPECT_STREQ(e.what(), text);
        // description() must give the same text as what(), so both are compared with one table
        // entry.
        EXPECT_EQ(e.description(), text);
    }
}

TEST(QUICError, TransportErrorCodeMapping) {
    // A refused or closed connection maps to noError, not to a failure code.
    EXPECT_EQ(QUICError(K::connectionRefused).transportErrorCode(), TransportErrorCode::noError);
    EXPECT_EQ(QUICError::connectionClosed(7, "x").transportErrorCode(), TransportErrorCode::noError);
    EXPECT_EQ(QUICError(K::packetNumberError).transportErrorCode(), TransportErrorCode::frameEncodingError);
    EXPECT_EQ(QUICError(K::decryptionFailed).transportErrorCode(), TransportErrorCode::cryptoError);
    // 0x100 is the base of the range QUIC reserves for TLS alerts; no particular alert is added.
    EXPECT_EQ(rawValue(QUICError(K::decryptionFailed).transportErrorCode()), 0x100u);
    EXPECT_EQ(QUICError::frameNotAllowed(1, "Initial").transportErrorCode(), TransportErrorCode::protocolViolation);
    EXPECT_EQ(QUICError::invalidStreamID(1).transportErrorCode(), TransportErrorCode::streamLimitError);
    EXPECT_EQ(QUICError::streamClosed(1).transportErrorCode(), TransportErrorCode::streamStateError);
    EXPECT_EQ(QUICError(K::dataBlocked).transportErrorCode(), TransportErrorCode::flowControlError);
    // Conditions of the local side without a wire code of their own, such as wouldBlock, fall
    // under internalError.
    EXPECT_EQ(QUICError(K::wouldBlock).transportErrorCode(), TransportErrorCode::internalError);
    EXPECT_EQ(QUICError(K::invalidToken).transportErrorCode(), TransportErrorCode::invalidToken);
    EXPECT_EQ(QUICError::tlsError("x").transportErrorCode(), TransportErrorCode::cryptoError);
}

TEST(TransportErrorCode, FromRawValue) {
    EXPECT_EQ(transportErrorCodeFromRawValue(0x100), TransportErrorCode::cryptoError);
    EXPECT_EQ(transportErrorCodeFromRawValue(0x10), TransportErrorCode::noViablePath);
    // The lookup matches exact values: 0x11 lies one past noViablePath and 0x101 one past
    // cryptoError, and both give an empty result. Callers must handle that case.
    EXPECT_FALSE(transportErrorCodeFromRawValue(0x11));
    EXPECT_FALSE(transportErrorCodeFromRawValue(0x101));
}

}  // namespace
