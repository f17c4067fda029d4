/*
 * Renders the wire-codec errors as text and chooses the transport code for a failure held in a
 * WireError. Each error type describes its own case and payload, and WireError visits the type it
 * holds, adding the type name where that description lacks it. The switches end in an empty
 * string, which is reached only for a kind outside its enumeration.
 */
#include "corvalis/quic/core/wire_error.h"

namespace corvalis::quic {

std::string FrameCodecError::description() const {
    switch (kind) {
        // The type is printed in decimal, unlike the hexadecimal in QUICError: frame type 0x1f
        // reads "unknownFrameType(31)".
        case Kind::unknownFrameType: return "unknownFrameType(" + std::to_string(frameType) + ")";
        case Kind::invalidFrameFormat: return "invalidFrameFormat(" + text + ")";
        case Kind::frameTooLarge: return "frameTooLarge(" + std::to_string(size) + ")";
        case Kind::insufficientData: return "insufficientData";
    }
    return {};
}

std::string HeaderParseError::description() const {
    // This text already names the parser that failed, so WireError passes it on without another
    // prefix. The last branch stands for shortHeader.
    std::string prefix = header == Header::packet       ? "ProtectedPacketHeader.ParseError."
                         : header == Header::longHeader ? "ProtectedLongHeader.ParseError."
                                                        : "ProtectedShortHeader.ParseError.";
    return prefix + (kind == Kind::insufficientData ? "insufficientData" : "invalidHeader");
}

std::string HeaderValidationError::description() const {
    switch (kind) {
        // The uint8_t is promoted to int, so it prints as a number and not as a character: 3 gives
        // "reservedBitsNotZero(bits: 3)".
        case Kind::reservedBitsNotZero: return "reservedBitsNotZero(bits: " + std::to_string(bits) + ")";
        case Kind::fixedBitNotSet: return "fixedBitNotSet";
        case Kind::missingRetryIntegrityTag: return "missingRetryIntegrityTag";
    }
    return {};
}

std::string PacketCodecError::description() const {
    switch (kind) {
        case Kind::invalidPacketFormat: return "invalidPacketFormat(" + text + ")";
        case Kind::packetTooLarge:
            // Only this kind uses size and maxSize; for (1500, 1200) the text is
            // "packetTooLarge(size: 1500, maxSize: 1200)".
            return "packetTooLarge(size: " + std::to_string(size) + ", maxSize: " + std::to_string(maxSize) + ")";
        case Kind::insufficientData: return "insufficientData";
        case Kind::decryptionFailed: return "decryptionFailed";
        case Kind::noOpener: return "noOpener";
        case Kind::noSealer: return "noSealer";
        case Kind::headerProtectionFailed: return "headerProtectionFailed";
        case Kind::noFrames: return "noFrames";
    }
    return {};
}

std::string CoalescedParseError::description() const {
    switch (kind) {
        case Kind::emptyDatagram: return "emptyDatagram";
        case Kind::invalidPacketHeader: return "invalidPacketHeader";
        case Kind::packetLengthExceedsDatagram: return "packetLengthExceedsDatagram";
        case Kind::insufficientData: return "insufficientData";
    }
    return {};
}

// Only the two length kinds print expected and actual. A sample of 9 bytes where 16 are needed
// reads "insufficientSample(expected: 16, actual: 9)".
std::string CryptoError::description() const {
    switch (kind) {
        case Kind::invalidIVLength:
            return "invalidIVLength(expected: " + std::to_string(expected) + ", actual: " + std::to_string(actual) + ")";
        case Kind::insufficientSample:
            return "insufficientSample(expected: " + std::to_string(expected) + ", actual: " + std::to_string(actual) +
                   ")";
        case Kind::unsupportedPlatform: return "unsupportedPlatform(" + text + ")";
        case Kind::headerProtectionFailed: return "headerProtectionFailed";
        case Kind::aeadFailed: return "aeadFailed";
    }
    return {};
}

std::string WireError::description() const {
    // std::visit needs a call operator for every type in WireError::Value, so a type added to the
    // variant needs one here too.
    struct Describe {
        std::string operator()(Varint::DecodeError e) const { return "Varint.DecodeError." + std::string(toString(e)); }
        std::string operator()(const ConnectionID::DecodeError& e) const {
            // Only the length case carries a number, such as "invalidLength(21)".
            return e.kind == ConnectionID::DecodeError::Kind::insufficientData
                       ? "ConnectionID.DecodeError.insufficientData"
                       : "ConnectionID.DecodeError.invalidLength(" + std::to_string(e.length) + ")";
        }
        std::string operator()(const ConversionError& e) const { return e.description(); }
        std::string operator()(const FrameCodecError& e) const { return "FrameCodecError." + e.description(); }
        std::string operator()(const HeaderParseError& e) const { return e.description(); }
        std::string operator()(const HeaderValidationError& e) const { return "HeaderValidationError." + e.description(); }
        std::string operator()(const PacketCodecError& e) const { return "PacketCodecError." + e.description(); }
        std::string operator()(const CoalescedParseError& e) const {
            return "CoalescedPacketParser.ParseError." + e.description();
        }
        std::string operator()(const CryptoError& e) const { return "CryptoError." + e.description(); }
        // Passed on without a type name, so the text equals what the QUICError itself reports.
        std::string operator()(const QUICError& e) const { return e.description(); }
    };
    return std::visit(Describe{}, value);
}

// Tests the held type step by step, and what no test catches falls to the last return. A type
// added to the variant therefore gets frameEncodingError without any compiler message unless it is
// handled above.
TransportErrorCode WireError::transportErrorCode() const noexcept {
    if (const auto* q = getIf<QUICError>()) return q->transportErrorCode();
    if (const auto* p = getIf<PacketCodecError>()) {
        if (p->kind == PacketCodecError::Kind::noFrames) return TransportErrorCode::protocolViolation;
        // A packet that could not be opened counts as a crypto failure; the remaining packet kinds
        // are protocol violations.
        if (p->kind == PacketCodecError::Kind::decryptionFailed || p->kind == PacketCodecError::Kind::headerProtectionFailed)
            return TransportErrorCode::cryptoError;
        return TransportErrorCode::protocolViolation;
    }
    // Decided by type, not by kind name: headerProtectionFailed inside a CryptoError gives
    // internalError, while the same name inside a PacketCodecError gives cryptoError above.
    if (is<CryptoError>()) return TransportErrorCode::internalError;
    if (is<HeaderParseError>() || is<HeaderValidationError>() || is<CoalescedParseError>())
        return TransportErrorCode::protocolViolation;
    // Left for the varint, connection ID, conversion and frame codec errors, which arise while
    // decoding field values.
    return TransportErrorCode::frameEncodingError;
}

}  // namespace corvalis::quic
