/*
 * Computes hashes for the two parameter structs by feeding their fields, in declaration order,
 * through one running 64-bit state. The nested preferred address is hashed on its own first and
 * enters as a single number.
 */
#include "corvalis/quic/core/transport_parameters.h"

namespace corvalis::quic {

namespace {

class Hasher {
public:
    void add(std::uint64_t v) noexcept {
        // The shifts of the old state make the order count, and the constant makes even a zero
        // change a zero state.
        h_ ^= v + 0x9e3779b97f4a7c15ull + (h_ << 6) + (h_ >> 2);
    }
    void add(ByteSpan bytes) noexcept {
        // The length goes first, so that neighbouring fields "ab", "c" and "a", "bc" feed
        // different sequences.
        add(bytes.size());
        for (std::uint8_t b : bytes) add(b);
    }
    void add(const std::string& s) noexcept { add(asBytes(s)); }
    void add(const ConnectionID& id) noexcept { add(id.bytes()); }
    template <class T>
    void add(const std::optional<T>& v) noexcept {
        // The presence flag separates a missing value from a zero: nothing feeds 0, while a
        // present 0 feeds 1 and then 0.
        add(std::uint64_t{v.has_value()});
        if (v) add(*v);
    }
    void add(const PreferredAddress& p) noexcept { add(p.hash()); }
    [[nodiscard]] std::size_t value() const noexcept { return static_cast<std::size_t>(h_); }

private:
    std::uint64_t h_ = 0;
};

}  // namespace

std::size_t PreferredAddress::hash() const noexcept {
    Hasher h;
    h.add(ipv4Address);
    h.add(ipv4Port.has_value() ? std::optional<std::uint64_t>(*ipv4Port) : std::nullopt);
    h.add(ipv6Address);
    h.add(ipv6Port.has_value() ? std::optional<std::uint64_t>(*ipv6Port) : std::nullopt);
    h.add(connectionID);
    h.add(ByteSpan(statelessResetToken));
    return h.value();
}

// Covers the same fields as operator==. Equal objects must hash equally, so never add something
// here that the comparison ignores.
std::size_t TransportParameters::hash() const noexcept {
    Hasher h;
    h.add(originalDestinationConnectionID);
    h.add(maxIdleTimeout);
    h.add(statelessResetToken.has_value() ? std::optional<ByteSpan>(ByteSpan(*statelessResetToken)) : std::nullopt);
    h.add(maxUDPPayloadSize);
    h.add(initialMaxData);
    h.add(initialMaxStreamDataBidiLocal);
    h.add(initialMaxStreamDataBidiRemote);
    h.add(initialMaxStreamDataUni);
    h.add(initialMaxStreamsBidi);
    h.add(initialMaxStreamsUni);
    h.add(ackDelayExponent);
    h.add(maxAckDelay);
    h.add(std::uint64_t{disableActiveMigration});
    h.add(preferredAddress);
    h.add(activeConnectionIDLimit);
    h.add(initialSourceConnectionID);
    h.add(retrySourceConnectionID);
    h.add(maxDatagramFrameSize);
    return h.value();
}

}  // namespace corvalis::quic
