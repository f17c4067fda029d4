#pragma once
// The errors that connection and stream operations hand to the layers above.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace corvalis::quic {

class ManagedConnectionError : public std::runtime_error {
public:
    enum class Kind : std::uint8_t { streamNotFound, invalidState, connectionClosed, handshakeNotComplete };
    static ManagedConnectionError invalidState(std::string text) {
        return {Kind::invalidState, "ManagedConnectionError.invalidState(" + text + ")", text};
    }
    static ManagedConnectionError connectionClosed() { return {Kind::connectionClosed, "ManagedConnectionError.connectionClosed", {}}; }
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }

private:
    ManagedConnectionError(Kind kind, std::string text, std::string detail)
        : std::runtime_error(std::move(text)), kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

/// Connection migration: a peer that moved although we asked it not to, a move of ours that
/// the peer forbade or that has no connection ID to use, and a new path that never answered.
class MigrationError : public std::runtime_error {
public:
    enum class Kind : std::uint8_t { pathValidationFailed, migrationDisabled, noActiveConnectionID };
    static MigrationError pathValidationFailed(std::string reason) {
        return {Kind::pathValidationFailed, "MigrationError.pathValidationFailed(" + reason + ")", reason};
    }
    static MigrationError migrationDisabled() { return {Kind::migrationDisabled, "MigrationError.migrationDisabled", {}}; }
    static MigrationError noActiveConnectionID() {
        return {Kind::noActiveConnectionID, "MigrationError.noActiveConnectionID", {}};
    }
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    /// The reason of pathValidationFailed ("timeout"); empty for the other cases.
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }

private:
    MigrationError(Kind kind, std::string text, std::string detail)
        : std::runtime_error(std::move(text)), kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

class ManagedStreamError : public std::runtime_error {
public:
    enum class Kind : std::uint8_t { writeFailed, readFailed, connectionLost, streamClosed, streamReset };
    static ManagedStreamError connectionLost() { return {Kind::connectionLost, "ManagedStreamError.connectionLost", 0}; }
    static ManagedStreamError streamClosed() { return {Kind::streamClosed, "ManagedStreamError.streamClosed", 0}; }
    /// The peer reset the stream (RESET_STREAM) with this application error code.
    static ManagedStreamError streamReset(std::uint64_t code) {
        return {Kind::streamReset, "ManagedStreamError.streamReset(" + std::to_string(code) + ")", code};
    }
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::uint64_t errorCode() const noexcept { return code_; }

private:
    ManagedStreamError(Kind kind, std::string text, std::uint64_t code)
        : std::runtime_error(std::move(text)), kind_(kind), code_(code) {}
    Kind kind_;
    std::uint64_t code_;
};

}  // namespace corvalis::quic
