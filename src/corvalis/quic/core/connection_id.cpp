/*
 * Builds, encodes, decodes and hashes QUIC connection IDs, held as a fixed byte array plus a
 * length. Each way of building one from outside input checks the length against the maximum before
 * copying, so the array cannot be overrun; only the first length_ bytes count. There are two wire
 * forms: one prefixed with a length byte, and a bare one whose reader must already know the
 * length.
 */
#include "corvalis/quic/core/connection_id.h"

#include "corvalis/common/crypto/random.h"

#include <stdexcept>

namespace corvalis::quic {

Result<ConnectionID, ConnectionID::ConnectionIDError> ConnectionID::make(ByteSpan bytes) noexcept {
    if (bytes.size() > maxLength)
        return fail(ConnectionIDError{static_cast<int>(bytes.size()), static_cast<int>(maxLength)});
    ConnectionID id;
    std::copy(bytes.begin(), bytes.end(), id.bytes_.begin());
    id.length_ = static_cast<std::uint8_t>(bytes.size());
    return id;
}

// Applies the same limit as make but reports a violation by throwing, for callers that don't
// handle a Result.
ConnectionID::ConnectionID(ByteSpan bytes) {
    if (bytes.size() > maxLength) throw std::invalid_argument("connection ID longer than 20 bytes");
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
    length_ = static_cast<std::uint8_t>(bytes.size());
}

std::optional<ConnectionID> ConnectionID::random(int length) {
    // The negative test comes first, since the cast would turn a negative value into a large
    // unsigned one.
    if (length < 0 || static_cast<unsigned>(length) > maxLength) return std::nullopt;
    ConnectionID id;
    if (length == 0) return id;
    crypto::fillRandom(std::span<std::uint8_t>(id.bytes_.data(), static_cast<std::size_t>(length)));
    id.length_ = static_cast<std::uint8_t>(length);
    return id;
}

const ConnectionID& ConnectionID::empty() noexcept {
    // Built once on first use, so the returned reference stays valid until program exit.
    static const ConnectionID e;
    return e;
}

Bytes ConnectionID::encode() const {
    Bytes out;
    out.reserve(1 + length_);
    encode(out);
    return out;
}

// Appends to out without clearing it; a 4-byte ID adds 5 bytes, the first being 4.
void ConnectionID::encode(Bytes& out) const {
    out.push_back(length_);
    encodeBytes(out);
}

void ConnectionID::encodeBytes(Bytes& out) const { out.insert(out.end(), bytes_.begin(), bytes_.begin() + length_); }

Result<ConnectionID, ConnectionID::DecodeError> ConnectionID::decode(DataReader& reader) noexcept {
    auto length = reader.readByte();
    if (!length) return fail(DecodeError::insufficientData());
    // Checked before the read, so an oversized length is reported as invalid even when the input
    // is also too short. The length byte is already consumed by then.
    if (*length > maxLength) return fail(DecodeError::invalidLength(*length));
    auto bytes = reader.readBytes(*length);
    if (!bytes) return fail(DecodeError::insufficientData());
    ConnectionID id;
    std::copy(bytes->begin(), bytes->end(), id.bytes_.begin());
    id.length_ = *length;
    return id;
}

// Counterpart of encodeBytes. A length that is too large or zero returns before the reader is
// touched.
Result<ConnectionID, ConnectionID::DecodeError> ConnectionID::decodeBytes(DataReader& reader,
                                                                          std::size_t length) noexcept {
    if (length > maxLength) return fail(DecodeError::invalidLength(static_cast<int>(length)));
    if (length == 0) return ConnectionID{};
    auto bytes = reader.readBytes(length);
    if (!bytes) return fail(DecodeError::insufficientData());
    ConnectionID id;
    std::copy(bytes->begin(), bytes->end(), id.bytes_.begin());
    id.length_ = static_cast<std::uint8_t>(length);
    return id;
}

std::string ConnectionID::description() const {
    if (length_ == 0) return "ConnectionID(empty)";
    return "ConnectionID(" + hexString(bytes()) + ")";
}

// Each byte is XORed in and then multiplied, so byte order affects the result; unsigned overflow
// simply wraps. Bytes past length_ are left out, and the length itself is mixed in last.
std::size_t ConnectionID::hash() const noexcept {
    // FNV-1a over the bytes.
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < length_; ++i) {
        h ^= bytes_[i];
        h *= 1099511628211ull;
    }
    h ^= length_;
    return static_cast<std::size_t>(h);
}

}  // namespace corvalis::quic
