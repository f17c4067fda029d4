/*
 * Builds the decode errors that the TLS decoders return. Each factory first renders its text,
 * because the runtime_error base needs it at construction, and then fills in the fields that
 * belong to its kind. Fields of other kinds keep their defaults, so comparing two errors field by
 * field stays meaningful.
 */
#include "corvalis/tls/tls_decode_error.h"

#include <cstdio>

namespace corvalis::tls {

TLSDecodeError::TLSDecodeError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}

TLSDecodeError TLSDecodeError::insufficientData(std::size_t expected, std::size_t actual) {
    TLSDecodeError e(Kind::insufficientData, "insufficient data: expected " + std::to_string(expected) +
                                                 " bytes, " + std::to_string(actual) + " left");
    e.expected_ = expected;
    e.actual_ = actual;
    return e;
}

TLSDecodeError TLSDecodeError::unknownHandshakeType(std::uint8_t type) {
    TLSDecodeError e(Kind::unknownHandshakeType, "unknown handshake type: " + std::to_string(type));
    e.code_ = type;
    return e;
}

TLSDecodeError TLSDecodeError::unknownExtensionType(std::uint16_t type) {
    TLSDecodeError e(Kind::unknownExtensionType, "unknown extension type: " + std::to_string(type));
    e.code_ = type;
    return e;
}

TLSDecodeError TLSDecodeError::invalidFormat(std::string message) {
    // The constructor takes the text by const reference and copies it into what(), so message must
    // still be intact here; it is moved into message_ only afterwards.
    TLSDecodeError e(Kind::invalidFormat, message);
    e.message_ = std::move(message);
    return e;
}

TLSDecodeError TLSDecodeError::unsupportedVersion(std::uint16_t version) {
    // A 16-bit value prints as at most four hex digits plus the terminator, so eight bytes
    // suffice. The zero padding turns 0x0303 into "0303".
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(version));
    TLSDecodeError e(Kind::unsupportedVersion, std::string("unsupported version: 0x") + hex);
    e.code_ = version;
    return e;
}

TLSDecodeError TLSDecodeError::unexpectedMessage(HandshakeType expected, HandshakeType received) {
    TLSDecodeError e(Kind::unexpectedMessage, "unexpected message: expected " + std::string(name(expected)) +
                                                  ", received " + std::string(name(received)));
    e.expectedType_ = expected;
    e.receivedType_ = received;
    return e;
}

}  // namespace corvalis::tls
