/*
 * Builds QUIC errors and turns them into text and transport codes. A factory fills the fields its
 * kind uses, then renders description() once into a shared string, so what() later only hands out
 * a pointer. Kinds without a payload skip that step and take their text from a table of literals.
 * The transport code depends on the kind alone, so the number stored in code_ never affects it.
 */
#include "corvalis/quic/core/quic_error.h"

#include <cstdio>

namespace corvalis::quic {

namespace {
// Lower-case digits without prefix or padding: 0 gives "0" and 255 gives "ff". A 64-bit value
// needs at most 16 digits plus the terminator, so 24 bytes cannot truncate it.
std::string hex(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}
}  // namespace

std::optional<TransportErrorCode> transportErrorCodeFromRawValue(std::uint64_t raw) noexcept {
    // The enumerators fill 0x00 to 0x10 without a gap, so one range check covers 17 of them and
    // cryptoError is tested apart. 0x10 gives noViablePath, while 0x11 and 0x101 give nothing. A
    // new code outside the range needs its own test here, or the cast is never reached for it.
    if (raw <= 0x10 || raw == 0x100) return static_cast<TransportErrorCode>(raw);
    return std::nullopt;
}

// Must come last in a factory, because description() reads the payload fields and later changes to
// them would not show in what_. It expands to two statements, so it cannot be the body of an if
// without braces, and the caller supplies the final semicolon.
#define CORVALIS_QUIC_ERROR_FINISH(e) \
    e.what_ = std::make_shared<const std::string>(e.description()); \
    return e

QUICError QUICError::connectionClosed(std::uint64_t errorCode, std::string reason) {
    QUICError e(Kind::connectionClosed);
    e.code_ = errorCode;
    e.text_ = std::move(reason);
    CORVALIS_QUIC_ERROR_FINISH(e);
}
QUICError QUICError::handshakeFailed(std::optional<std::string> underlying) {
    QUICError e(Kind::handshakeFailed);
    e.underlying_ = std::move(underlying);
    CORVALIS_QUIC_ERROR_FINISH(e);
}
QUICError QUICError::versionNegotiation(std::vector<std::uint32_t> supported) {
    QUICError e(Kind::versionNegotiation);
    e.versions_ = std::move(supported);
    CORVALIS_QUIC_ERROR_FINISH(e);
}
QUICError QUICError::streamReset(std::uint64_t streamID, std::uint64_t errorCode) {
    QUICError e(Kind::streamReset);
    e.number_ = streamID;
    e.code_ = errorCode;
    CORVALIS_QUIC_ERROR_FINISH(e);
}
QUICError QUICError::streamClosed(std::uint64_t streamID) {
    QUICError e(Kind::streamClosed);
    e.number_ = streamID;
    CORVALIS_QUIC_ERROR_FINISH(e);
}
QUICError QUICError::invalidStreamID(std::uint64_t streamID) {
    QUICError e(Kind::invalidStreamID);
    e.number_ = streamID;
    CORVALIS_QUIC_ERROR_FINISH(e);
}
QUICError QUICError::streamStateError(std::uint64_t streamID) {
    QUICError e(Kind::streamStateError);
    e.number_ = streamID;
    CORVALIS_QUIC_ERROR_FINISH(e);
}
QUICError QUICError::invalidPacket(std::string text) {
    QUICError e(Kind::invalidPacket);
    e.text_ = std::move(text);
    CORVALIS_QUIC_ERROR_FINISH(e);
}
QUICError QUICError::unsupportedVersion(std::uint32_t version) {
    QUICError e(Kind::unsupportedVersion);
    // Widened into the shared number_ field; version() narrows it back without loss, since it
    // began as 32 bits.
    e.number_ = version;
    CORVALIS_QUIC_ERROR_FINISH(e);
}
QUICError QUICError::invalidFrame(std::string text) {
    QUICError e(Kind::invalidFrame);
    e.text_ = std::move(text);
    CORVALIS_QUIC_ERROR_FINISH(e);
}
QUICError QUICError::frameNotAllowed(std::uint64_t frameType, std::string packetType) {
    QUICError e(Kind::frameNotAllowed);
    e.number_ = frameType;
    e.text_ = std::move(packetType);
    CORVALIS_QUIC_ERROR_FINISH(e);
}
QUICError QUICError::tlsError(std::string text) {
    QUICError e(Kind::tlsError);
    e.text_ = std::move(text);
    CORVALIS_QUIC_ERROR_FINISH(e);
}
QUICError QUICError::certificateError(std::string text) {
    QUICError e(Kind::certificateError);
    e.text_ = std::move(text);
    CORVALIS_QUIC_ERROR_FINISH(e);
}
QUICError QUICError::internalError(std::string text) {
    QUICError e(Kind::internalError);
    e.text_ = std::move(text);
    CORVALIS_QUIC_ERROR_FINISH(e);
}

#undef CORVALIS_QUIC_ERROR_FINISH

namespace {
// Divides the kinds in two: a literal for those without a payload, null for those whose text
// depends on fields. what() and description() both rely on that null or non-null answer. The
// literals have static storage, so the pointer outlives the error object.
const char* fixedText(QUICError::Kind kind) noexcept {
    using K = QUICError::Kind;
    switch (kind) {
        case K::connectionTimeout: return "Connection timed out";
        case K::connectionRefused: return "Connection refused";
        case K::invalidToken: return "Invalid token";
        case K::streamLimitExceeded: return "Stream limit exceeded";
        case K::flowControlError: return "Flow control error";
        case K::dataBlocked: return "Data blocked";
        case K::decryptionFailed: return "Decryption failed";
        case K::packetNumberError: return "Packet number error";
        case K::keyDerivationError: return "Key derivation error";
        case K::bufferTooSmall: return "Buffer too small";
        case K::wouldBlock: return "Operation would block";
        case K::notConnected: return "Not connected";
        case K::alreadyConnected: return "Already connected";
        default: return nullptr;
    }
}
}  // namespace

// Allocates a new string on each call. Every Kind must have a case here or an entry in fixedText,
// since the default branch builds a std::string from that pointer and a null one is not allowed.
std::string QUICError::description() const {
    using K = Kind;
    switch (kind_) {
        case K::connectionClosed: return "Connection closed (error: 0x" + hex(code_) + ", reason: " + text_ + ")";
        // Tests whether a text is present, not whether it is empty: an empty string still yields
        // "Handshake failed: " with the colon.
        case K::handshakeFailed: return underlying_ ? "Handshake failed: " + *underlying_ : "Handshake failed";
        case K::versionNegotiation: {
            std::string s = "Version negotiation required, supported: [";
            for (std::size_t i = 0; i < versions_.size(); ++i) {
                // The separator goes before every entry but the first. Versions 1 and 0x6b3343cf
                // end up as ["0x1", "0x6b3343cf"], and an empty list as [].
                if (i) s += ", ";
                s += "\"0x" + hex(versions_[i]) + "\"";
            }
            return s + "]";
        }
        case K::streamReset:
            return "Stream " + std::to_string(number_) + " reset (error: 0x" + hex(code_) + ")";
        case K::streamClosed: return "Stream " + std::to_string(number_) + " is closed";
        case K::invalidStreamID: return "Invalid stream ID: " + std::to_string(number_);
        case K::streamStateError: return "Stream state error for stream " + std::to_string(number_);
        case K::invalidPacket: return "Invalid packet: " + text_;
        case K::unsupportedVersion: return "Unsupported version: 0x" + hex(number_);
        case K::invalidFrame: return "Invalid frame: " + text_;
        case K::frameNotAllowed: return "Frame type 0x" + hex(number_) + " not allowed in " + text_ + " packet";
        case K::tlsError: return "TLS error: " + text_;
        case K::certificateError: return "Certificate error: " + text_;
        case K::internalError: return "Internal error: " + text_;
        default: return fixedText(kind_);
    }
}

const char* QUICError::what() const noexcept {
    // Nothing here may allocate, as the function is noexcept; that is why the payload text was
    // prepared by the factory. The literal is tried first because payload-free kinds have no
    // what_.
    if (const char* fixed = fixedText(kind_)) return fixed;
    if (what_) return what_->c_str();
    // Reached when what_ is null for a payload kind, for instance when the public constructor was
    // called with Kind::tlsError instead of the factory, or after the error was moved from.
    return "QUIC error";
}

// Many kinds share one code, so the result cannot be turned back into a Kind. For example,
// streamReset, streamClosed and streamStateError all give streamStateError.
TransportErrorCode QUICError::transportErrorCode() const noexcept {
    using K = Kind;
    using T = TransportErrorCode;
    // Without a default label, a compiler that warns about unhandled enumerators can point out a
    // new Kind that has no mapping yet. The return after the switch covers values outside the
    // enumeration.
    switch (kind_) {
        case K::connectionClosed:
        case K::versionNegotiation:
        case K::connectionTimeout:
        case K::connectionRefused: return T::noError;
        case K::internalError:
        case K::bufferTooSmall:
        case K::wouldBlock:
        case K::notConnected:
        case K::alreadyConnected: return T::internalError;
        case K::flowControlError:
        case K::dataBlocked: return T::flowControlError;
        case K::invalidStreamID:
        case K::streamLimitExceeded: return T::streamLimitError;
        case K::streamReset:
        case K::streamClosed:
        case K::streamStateError: return T::streamStateError;
        case K::invalidPacket:
        case K::invalidFrame:
        case K::packetNumberError: return T::frameEncodingError;
        case K::unsupportedVersion:
        case K::frameNotAllowed: return T::protocolViolation;
        case K::invalidToken: return T::invalidToken;
        case K::handshakeFailed:
        case K::tlsError:
        case K::certificateError:
        case K::decryptionFailed:
        case K::keyDerivationError: return T::cryptoError;
    }
    return T::internalError;
}

}  // namespace corvalis::quic
