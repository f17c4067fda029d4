#pragma once
// Stateless reset (RFC 9000 section 10.3): the 16-byte token, the packet
// layout, and the tokens this endpoint gave out and received.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>

#include "corvalis/common/bytes.h"
#include "corvalis/quic/core/connection_id.h"

namespace corvalis::quic {

class StatelessResetError : public std::runtime_error {
public:
    enum class Kind : std::uint8_t { invalidTokenLength, noTokenAvailable, packetTooShort };
    static StatelessResetError invalidTokenLength(std::int64_t length);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::int64_t length() const noexcept { return length_; }

private:
    StatelessResetError(Kind kind, std::string text, std::int64_t length)
        : std::runtime_error(std::move(text)), kind_(kind), length_(length) {}
    Kind kind_;
    std::int64_t length_;
};

struct StatelessResetToken {
    std::array<std::uint8_t, 16> data{};

    /// Throws invalidTokenLength unless the bytes are exactly 16.
    static StatelessResetToken make(ByteSpan bytes);
    static StatelessResetToken generate();
    /// The first 16 bytes of HMAC-SHA256 keyed with the static key over the connection ID.
    static StatelessResetToken generate(ByteSpan staticKey, const ConnectionID& connectionID);
    friend bool operator==(const StatelessResetToken&, const StatelessResetToken&) = default;
    friend auto operator<=>(const StatelessResetToken&, const StatelessResetToken&) = default;
};

struct StatelessResetPacket {
    static constexpr std::size_t minimumSize = 21;
    static constexpr std::size_t maximumSize = 1200;

    StatelessResetToken token;
    Bytes randomBytes;  // at least 4

    /// randomBytes of max(minimumSize - 17, 4) random bytes.
    StatelessResetPacket(StatelessResetToken token, std::size_t minimumSize);
    [[nodiscard]] Bytes encode() const;
    /// The last 16 bytes of a datagram of at least 21 bytes.
    static std::optional<StatelessResetToken> extractToken(ByteSpan datagram);
};

/// Whether candidate equals a member, comparing with every member in constant time.
bool constantTimeContains(ByteSpan candidate, const std::set<StatelessResetToken>& tokens);

class StatelessResetManager {
public:
    /// The most received tokens kept (one per peer connection ID the limit admits, with room for
    /// the handshake's); the oldest registered goes first.
    static constexpr std::size_t maxReceivedTokens = 16;

    explicit StatelessResetManager(std::optional<Bytes> staticKey = std::nullopt) : staticKey_(std::move(staticKey)) {}

    StatelessResetToken generateToken(const ConnectionID& connectionID);
    void registerSentToken(const StatelessResetToken& token) { sentTokens_.insert(token); }
    void registerReceivedToken(const StatelessResetToken& token);
    void removeReceivedToken(const StatelessResetToken& token);
    [[nodiscard]] bool isStatelessReset(ByteSpan datagram) const;
    [[nodiscard]] std::optional<StatelessResetToken> extractRecognizedToken(ByteSpan datagram) const;
    [[nodiscard]] std::optional<Bytes> createStatelessReset(const ConnectionID& connectionID, std::size_t minimumSize) const;
    [[nodiscard]] const std::set<StatelessResetToken>& sentTokens() const noexcept { return sentTokens_; }
    [[nodiscard]] const std::set<StatelessResetToken>& receivedTokens() const noexcept { return receivedTokens_; }
    [[nodiscard]] const std::optional<Bytes>& staticKey() const noexcept { return staticKey_; }

private:
    std::optional<Bytes> staticKey_;
    std::set<StatelessResetToken> sentTokens_;
    std::set<StatelessResetToken> receivedTokens_;
    std::vector<StatelessResetToken> receivedOrder_;
};

}  // namespace corvalis::quic
