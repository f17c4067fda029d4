/*
 * Translates QUIC transport parameters between a TransportParameters value and the extension body,
 * a run of entries made of a varint code, a varint length and the value. encode leaves out
 * parameters that equal their default, and decoding starts from the same defaults, so an absent
 * entry and a default one mean the same. Both decode overloads run decodeBody, which splits the
 * entries, rejects duplicates and passes known codes to decodeParameter for parsing and range
 * checks. Decoding stops at the first error and returns no partial result. The preferred address
 * has a nested layout, which also needs the conversions between IP address text and bytes.
 */
#include "corvalis/quic/crypto/transport_parameter_codec.h"

#include <charconv>
#include <vector>

#include "corvalis/common/data_reader.h"
#include "corvalis/common/data_writer.h"
#include "corvalis/common/seen_values.h"

namespace corvalis::quic {

namespace {

using ID = TransportParameterID;
using DecodeResult = Result<void, TransportParameterDecodeError>;

// Wraps a TransportParameterError in the wider decode error. Varint, length-limit and connection
// ID failures are other alternatives of that variant, and the code wraps those directly.
Failure<TransportParameterDecodeError> failWith(TransportParameterError e) {
    return fail(TransportParameterDecodeError{std::move(e)});
}

// The length field counts the bytes of the encoded varint, not the number itself: 100 is above 63,
// the largest one-byte varint, so its length field is 2 and two value bytes follow.
void writeInteger(DataWriter& w, ID id, std::uint64_t value) {
    w.writeVarint(static_cast<std::uint64_t>(id));
    w.writeVarint(static_cast<std::uint64_t>(Varint::encodedLength(value)));
    w.writeVarint(value);
}

void writeBytes(DataWriter& w, ID id, ByteSpan bytes) {
    w.writeVarint(static_cast<std::uint64_t>(id));
    w.writeVarint(static_cast<std::uint64_t>(bytes.size()));
    w.writeBytes(bytes);
}

std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text) {
    std::vector<int> numbers;
    std::size_t start = 0;
    // The <= lets a text that ends in a dot go round once more with an empty piece; start never
    // passes size(), so substr cannot throw.
    while (start <= text.size()) {
        const std::size_t dot = text.find('.', start);
        const std::string_view piece = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        if (!piece.empty()) {
            int v = -1;
            const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
            if (ec == std::errc() && end == piece.data() + piece.size() && v >= 0 && v <= 255) numbers.push_back(v);
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (numbers.size() != 4) return std::nullopt;
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(numbers[0]), static_cast<std::uint8_t>(numbers[1]),
                                       static_cast<std::uint8_t>(numbers[2]), static_cast<std::uint8_t>(numbers[3])};
}

// The value goes into a writer of its own because its length must precede it in the body. The
// layout is fixed apart from the connection ID: 4 + 2 + 16 + 2 + 1 + ID + 16 bytes, thus 49 for an
// 8-byte ID and a 16-byte token.
void encodePreferredAddress(DataWriter& body, const PreferredAddress& a) {
    DataWriter w(64);
    // IPv4 counts as present only with both address and port; otherwise six zero bytes keep the
    // later fields at their offsets.
    if (a.ipv4Address && a.ipv4Port) {
        const auto v4 = parseIPv4(*a.ipv4Address);
        if (v4) {
            w.writeBytes(*v4);
        } else {
            w.writeZeroBytes(4);
        }
        w.writeUInt16(*a.ipv4Port);
    } else {
        w.writeZeroBytes(6);
    }
    std::optional<std::array<std::uint8_t, 16>> v6;
    if (a.ipv6Address) v6 = TransportParameterCodec::parseIPv6String(*a.ipv6Address);
    if (v6) {
        w.writeBytes(*v6);
    } else {
        w.writeZeroBytes(16);
    }
    w.writeUInt16(a.ipv6Port.value_or(0));
    w.writeByte(static_cast<std::uint8_t>(a.connectionID.length()));
    w.writeBytes(a.connectionID.bytes());
    w.writeBytes(a.statelessResetToken);
    writeBytes(body, ID::preferredAddress, w.data());
}

// Reads the fields in the order encodePreferredAddress writes them. Each failure has its own
// message, so an error tells which field was cut short.
Result<PreferredAddress, TransportParameterDecodeError> decodePreferredAddress(ByteSpan value) {
    DataReader r(value);
    const auto v4 = r.readBytes(4);
    // The port is read only if the address was, so a short value is not read further and one test
    // covers both.
    const auto v4Port = v4 ? r.readUInt16() : std::nullopt;
    if (!v4 || !v4Port) return failWith(TransportParameterError::decodeError("Invalid preferred address IPv4"));
    const auto v6 = r.readBytes(16);
    const auto v6Port = v6 ? r.readUInt16() : std::nullopt;
    if (!v6 || !v6Port) return failWith(TransportParameterError::decodeError("Invalid preferred address IPv6"));
    const auto cidLength = r.readByte();
    if (!cidLength) return failWith(TransportParameterError::decodeError("Invalid preferred address CID length"));
    // Tested before the ID is read, so the ConnectionID built further down is within the permitted
    // length.
    if (*cidLength > ConnectionID::maxLength) {
        return failWith(TransportParameterError::decodeError("Preferred address CID too long: " +
                                                             std::to_string(*cidLength) + " > 20"));
    }
    // The client is meant to use this ID at the new address, and RFC 9000 forbids a zero-length
    // one here.
    if (*cidLength == 0) {
        return failWith(TransportParameterError::invalidValue("preferred_address", "Connection ID must not be empty"));
    }
    const auto cid = r.readBytes(*cidLength);
    if (!cid) return failWith(TransportParameterError::decodeError("Invalid preferred address CID"));
    const auto token = r.readBytes(16);
    if (!token) return failWith(TransportParameterError::decodeError("Invalid preferred address reset token"));

    PreferredAddress a;
    a.ipv4Address = std::to_string((*v4)[0]) + "." + std::to_string((*v4)[1]) + "." + std::to_string((*v4)[2]) + "." +
                    std::to_string((*v4)[3]);
    a.ipv4Port = *v4Port;
    std::array<std::uint8_t, 16> v6Bytes{};
    std::copy(v6->begin(), v6->end(), v6Bytes.begin());
    // An all-zero IPv6 address stands for "none offered". Address and port then both stay unset,
    // whatever port was sent.
    bool allZero = true;
    for (auto b : v6Bytes) allZero = allZero && b == 0;
    if (!allZero) {
        a.ipv6Address = TransportParameterCodec::formatIPv6Address(v6Bytes);
        a.ipv6Port = *v6Port;
    }
    a.connectionID = ConnectionID(*cid);
    a.statelessResetToken.assign(token->begin(), token->end());
    return a;
}

// The varint must fill the value exactly. A one-byte varint in a three-byte value is refused with
// "Integer of 1 bytes in a value of 3 bytes", since the entry's length and its content disagree.
Result<std::uint64_t, TransportParameterDecodeError> readInteger(ID id, ByteSpan value) {
    auto v = Varint::decode(value);
    if (!v) return fail(TransportParameterDecodeError{v.error()});
    if (v->second != value.size()) {
        return failWith(TransportParameterError::invalidValue(
            std::string(parameterName(id)), "Integer of " + std::to_string(v->second) + " bytes in a value of " +
                                                std::to_string(value.size()) + " bytes"));
    }
    return v->first.value();
}

// An ID error is kept as its own variant alternative, so the caller still sees the actual length
// and the maximum.
Result<ConnectionID, TransportParameterDecodeError> readConnectionID(ByteSpan value) {
    auto id = ConnectionID::make(value);
    if (!id) return fail(TransportParameterDecodeError{id.error()});
    return *id;
}

// atLeast chooses the direction, and the bound itself is accepted both ways: with atLeast false
// and a bound of 20, 20 passes and 21 fails.
DecodeResult checkRange(ID id, std::uint64_t value, bool atLeast, std::uint64_t bound) {
    if (atLeast ? value >= bound : value <= bound) return {};
    return failWith(TransportParameterError::invalidValue(
        std::string(parameterName(id)),
        "Must be " + std::string(atLeast ? ">= " : "<= ") + std::to_string(bound) + ", got " + std::to_string(value)));
}

// Works in two stages. The first switch handles the parameters that are not integers and returns
// from each case; whatever falls through is read as a single varint and stored by the second
// switch. A new parameter with another format therefore needs a case in the first switch, or its
// bytes will be taken for an integer. Each field is assigned only after its value has passed the
// checks.
DecodeResult decodeParameter(TransportParameters& p, ID id, ByteSpan value) {
    switch (id) {
        case ID::originalDestinationConnectionID: {
            CORVALIS_TRY(auto cid, readConnectionID(value));
            p.originalDestinationConnectionID = cid;
            return {};
        }
        case ID::initialSourceConnectionID: {
            CORVALIS_TRY(auto cid, readConnectionID(value));
            p.initialSourceConnectionID = cid;
            return {};
        }
        case ID::retrySourceConnectionID: {
            CORVALIS_TRY(auto cid, readConnectionID(value));
            p.retrySourceConnectionID = cid;
            return {};
        }
        case ID::statelessResetToken:
            if (value.size() != 16) {
                return failWith(TransportParameterError::invalidValue(
                    "stateless_reset_token", "Must be exactly 16 bytes, got " + std::to_string(value.size())));
            }
            p.statelessResetToken = Bytes(value.begin(), value.end());
            return {};
        // Presence alone is the message here, so a value of any length above zero is an error.
        case ID::disableActiveMigration:
            if (!value.empty()) {
                return failWith(
                    TransportParameterError::invalidValue("disable_active_migration", "Must be empty (zero-length)"));
            }
            p.disableActiveMigration = true;
            return {};
        case ID::preferredAddress: {
            CORVALIS_TRY(auto address, decodePreferredAddress(value));
            p.preferredAddress = std::move(address);
            return {};
        }
        default: break;
    }
    CORVALIS_TRY(const std::uint64_t v, readInteger(id, value));
    // The UDP payload size and the active connection ID limit have lower bounds; the stream
    // counts, the ack delay exponent and the max ack delay have upper ones. The remaining integers
    // accept any value a varint can hold.
    switch (id) {
        case ID::maxIdleTimeout: p.maxIdleTimeout = v; break;
        case ID::maxUDPPayloadSize:
            CORVALIS_CHECK(checkRange(id, v, true, TransportParameterCodec::minMaxUDPPayloadSize));
            p.maxUDPPayloadSize = v;
            break;
        case ID::initialMaxData: p.initialMaxData = v; break;
        case ID::initialMaxStreamDataBidiLocal: p.initialMaxStreamDataBidiLocal = v; break;
        case ID::initialMaxStreamDataBidiRemote: p.initialMaxStreamDataBidiRemote = v; break;
        case ID::initialMaxStreamDataUni: p.initialMaxStreamDataUni = v; break;
        case ID::initialMaxStreamsBidi:
            CORVALIS_CHECK(checkRange(id, v, false, TransportParameterCodec::maxStreamsLimit));
            p.initialMaxStreamsBidi = v;
            break;
        case ID::initialMaxStreamsUni:
            CORVALIS_CHECK(checkRange(id, v, false, TransportParameterCodec::maxStreamsLimit));
            p.initialMaxStreamsUni = v;
            break;
        case ID::ackDelayExponent:
            CORVALIS_CHECK(checkRange(id, v, false, TransportParameterCodec::maxAckDelayExponent));
            p.ackDelayExponent = v;
            break;
        case ID::maxAckDelay:
            CORVALIS_CHECK(checkRange(id, v, false, TransportParameterCodec::maxMaxAckDelay));
            p.maxAckDelay = v;
            break;
        case ID::activeConnectionIDLimit:
            CORVALIS_CHECK(checkRange(id, v, true, TransportParameterCodec::minActiveConnectionIDLimit));
            p.activeConnectionIDLimit = v;
            break;
        case ID::maxDatagramFrameSize: p.maxDatagramFrameSize = v; break;
        default: break;
    }
    return {};
}

// Declared ahead because the public decode methods call it before its definition. The later
// unnamed namespace is the same one, so both refer to one function.
Result<TransportParameters, TransportParameterDecodeError> decodeBody(ByteSpan body, std::optional<bool> sentByServer);

}  // namespace

// Searches the table of known IDs instead of casting, so a code outside it gives nothing.
// decodeBody takes that as the sign to skip the entry.
std::optional<TransportParameterID> transportParameterIDFromRawValue(std::uint64_t code) noexcept {
    for (ID id : allTransportParameterIDs) {
        if (static_cast<std::uint64_t>(id) == code) return id;
    }
    return std::nullopt;
}

// RFC 9000 forbids a client to send these four. decodeBody uses the answer when it knows that the
// sender is a client.
bool isServerOnly(TransportParameterID id) noexcept {
    return id == ID::originalDestinationConnectionID || id == ID::statelessResetToken || id == ID::preferredAddress ||
           id == ID::retrySourceConnectionID;
}

// Names only what both ends must send. The original destination connection ID is mandatory too,
// but from a server alone.
bool isRequired(TransportParameterID id) noexcept { return id == ID::initialSourceConnectionID; }

// These numbers must stay equal to the ones encode compares against. A max_ack_delay of 25 is not
// written, and the reader gets 25 back from here; if only one side changed, the omitted value
// would be read as something else. Parameters for which absence has its own meaning, such as the
// connection IDs or the datagram frame size, give nothing.
std::optional<std::uint64_t> defaultValue(TransportParameterID id) noexcept {
    switch (id) {
        case ID::maxIdleTimeout:
        case ID::initialMaxData:
        case ID::initialMaxStreamDataBidiLocal:
        case ID::initialMaxStreamDataBidiRemote:
        case ID::initialMaxStreamDataUni:
        case ID::initialMaxStreamsBidi:
        case ID::initialMaxStreamsUni: return 0;
        case ID::maxUDPPayloadSize: return 65527;
        case ID::ackDelayExponent: return 3;
        case ID::maxAckDelay: return 25;
        case ID::activeConnectionIDLimit: return 2;
        default: return std::nullopt;
    }
}

// Gives the wire-specification spelling, which ends up in the error texts of readInteger,
// checkRange and decodeBody.
std::string_view parameterName(TransportParameterID id) noexcept {
    switch (id) {
        case ID::originalDestinationConnectionID: return "original_destination_connection_id";
        case ID::maxIdleTimeout: return "max_idle_timeout";
        case ID::statelessResetToken: return "stateless_reset_token";
        case ID::maxUDPPayloadSize: return "max_udp_payload_size";
        case ID::initialMaxData: return "initial_max_data";
        case ID::initialMaxStreamDataBidiLocal: return "initial_max_stream_data_bidi_local";
        case ID::initialMaxStreamDataBidiRemote: return "initial_max_stream_data_bidi_remote";
        case ID::initialMaxStreamDataUni: return "initial_max_stream_data_uni";
        case ID::initialMaxStreamsBidi: return "initial_max_streams_bidi";
        case ID::initialMaxStreamsUni: return "initial_max_streams_uni";
        case ID::ackDelayExponent: return "ack_delay_exponent";
        case ID::maxAckDelay: return "max_ack_delay";
        case ID::disableActiveMigration: return "disable_active_migration";
        case ID::preferredAddress: return "preferred_address";
        case ID::activeConnectionIDLimit: return "active_connection_id_limit";
        case ID::initialSourceConnectionID: return "initial_source_connection_id";
        case ID::retrySourceConnectionID: return "retry_source_connection_id";
        case ID::maxDatagramFrameSize: return "max_datagram_frame_size";
    }
    return "unknown";
}

// A duplicate is shown by its decimal code and not by name, because duplicates are also detected
// for codes that have no name here.
std::string TransportParameterError::description() const {
    switch (kind) {
        case Kind::duplicateParameter: return "duplicateParameter(" + std::to_string(code) + ")";
        case Kind::invalidValue: return "invalidValue(" + parameter + ": " + reason + ")";
        case Kind::missingRequired: return "missingRequired(" + parameter + ")";
        case Kind::decodeError: return "decodeError(" + reason + ")";
        case Kind::insufficientData: return "insufficientData";
    }
    return "transportParameterError";
}

// std::visit needs an overload for every alternative of the variant, so adding an error type
// without one here fails to compile.
std::string TransportParameterDecodeError::description() const {
    struct Describe {
        std::string operator()(const TransportParameterError& e) const { return e.description(); }
        std::string operator()(Varint::DecodeError e) const { return "Varint." + std::string(toString(e)); }
        std::string operator()(const ConversionError& e) const { return e.description(); }
        std::string operator()(const ConnectionID::ConnectionIDError& e) const {
            return "tooLong(length: " + std::to_string(e.length) + ", maxAllowed: " + std::to_string(e.maxAllowed) + ")";
        }
    };
    return std::visit(Describe{}, value);
}

// Each parameter is written at most once and in a fixed order, so equal inputs give equal bytes.
// Plain integers are skipped at their default, while optional fields are written when they are
// set.
Bytes TransportParameterCodec::encode(const TransportParameters& p) {
    DataWriter w(128);
    if (p.originalDestinationConnectionID) {
        writeBytes(w, ID::originalDestinationConnectionID, p.originalDestinationConnectionID->bytes());
    }
    if (p.maxIdleTimeout != 0) writeInteger(w, ID::maxIdleTimeout, p.maxIdleTimeout);
    // Written only at 16 bytes, the one size that decodeParameter accepts.
    if (p.statelessResetToken && p.statelessResetToken->size() == 16) {
        writeBytes(w, ID::statelessResetToken, *p.statelessResetToken);
    }
    if (p.maxUDPPayloadSize != 65527) writeInteger(w, ID::maxUDPPayloadSize, p.maxUDPPayloadSize);
    if (p.initialMaxData != 0) writeInteger(w, ID::initialMaxData, p.initialMaxData);
    if (p.initialMaxStreamDataBidiLocal != 0) {
        writeInteger(w, ID::initialMaxStreamDataBidiLocal, p.initialMaxStreamDataBidiLocal);
    }
    if (p.initialMaxStreamDataBidiRemote != 0) {
        writeInteger(w, ID::initialMaxStreamDataBidiRemote, p.initialMaxStreamDataBidiRemote);
    }
    if (p.initialMaxStreamDataUni != 0) writeInteger(w, ID::initialMaxStreamDataUni, p.initialMaxStreamDataUni);
    if (p.initialMaxStreamsBidi != 0) writeInteger(w, ID::initialMaxStreamsBidi, p.initialMaxStreamsBidi);
    if (p.initialMaxStreamsUni != 0) writeInteger(w, ID::initialMaxStreamsUni, p.initialMaxStreamsUni);
    if (p.ackDelayExponent != 3) writeInteger(w, ID::ackDelayExponent, p.ackDelayExponent);
    if (p.maxAckDelay != 25) writeInteger(w, ID::maxAckDelay, p.maxAckDelay);
    if (p.disableActiveMigration) writeBytes(w, ID::disableActiveMigration, {});
    if (p.preferredAddress) encodePreferredAddress(w, *p.preferredAddress);
    if (p.activeConnectionIDLimit != 2) writeInteger(w, ID::activeConnectionIDLimit, p.activeConnectionIDLimit);
    if (p.initialSourceConnectionID) writeBytes(w, ID::initialSourceConnectionID, p.initialSourceConnectionID->bytes());
    if (p.retrySourceConnectionID) writeBytes(w, ID::retrySourceConnectionID, p.retrySourceConnectionID->bytes());
    // Here the optional decides, not a default, so an explicit 0 is still sent and stays distinct
    // from an absent parameter.
    if (p.maxDatagramFrameSize) writeInteger(w, ID::maxDatagramFrameSize, *p.maxDatagramFrameSize);
    return std::move(w.data());
}

// Without a known sender the server-only check is off, and parameters of either role are accepted.
Result<TransportParameters, TransportParameterDecodeError> TransportParameterCodec::decode(ByteSpan body) {
    return decodeBody(body, std::nullopt);
}

// Pass false for parameters that came from a client; this makes a server-only parameter an error.
Result<TransportParameters, TransportParameterDecodeError> TransportParameterCodec::decode(ByteSpan body,
                                                                                           bool sentByServer) {
    return decodeBody(body, sentByServer);
}

namespace {

// Reads entries until the body is used up; an empty body is valid and returns the defaults.
Result<TransportParameters, TransportParameterDecodeError> decodeBody(ByteSpan body, std::optional<bool> sentByServer) {
    TransportParameters p;
    // Defaults go in before any entry is read, so later assignments overwrite them and absent
    // parameters keep them.
    for (ID id : allTransportParameterIDs) {
        if (auto d = defaultValue(id)) {
            switch (id) {
                case ID::maxIdleTimeout: p.maxIdleTimeout = *d; break;
                case ID::maxUDPPayloadSize: p.maxUDPPayloadSize = *d; break;
                case ID::initialMaxData: p.initialMaxData = *d; break;
                case ID::initialMaxStreamDataBidiLocal: p.initialMaxStreamDataBidiLocal = *d; break;
                case ID::initialMaxStreamDataBidiRemote: p.initialMaxStreamDataBidiRemote = *d; break;
                case ID::initialMaxStreamDataUni: p.initialMaxStreamDataUni = *d; break;
                case ID::initialMaxStreamsBidi: p.initialMaxStreamsBidi = *d; break;
                case ID::initialMaxStreamsUni: p.initialMaxStreamsUni = *d; break;
                case ID::ackDelayExponent: p.ackDelayExponent = *d; break;
                case ID::maxAckDelay: p.maxAckDelay = *d; break;
                case ID::activeConnectionIDLimit: p.activeConnectionIDLimit = *d; break;
                default: break;
            }
        }
    }
    SeenValues<32> seen;  // a handful of parameters as a rule
    DataReader r(body);
    while (r.hasRemaining()) {
        auto code = r.readVarintValue();
        if (!code) return fail(TransportParameterDecodeError{code.error()});
        auto length = r.readVarintValue();
        if (!length) return fail(TransportParameterDecodeError{length.error()});
        // The code is recorded before it is known whether the parameter is recognised, so a
        // repeated unknown code is refused as well.
        if (!seen.insert(*code)) return failWith(TransportParameterError::duplicateParameter(*code));
        // A varint can reach 2^62 - 1. Testing the limit first keeps the cast to size_t below from
        // cutting off high bits where size_t has 32 bits.
        if (*length > ProtocolLimits::maxTransportParameterLength) {
            return fail(TransportParameterDecodeError{ConversionError::exceedsLimit(
                *length, ProtocolLimits::maxTransportParameterLength, "Transport parameter value length")});
        }
        const auto value = r.readBytes(static_cast<std::size_t>(*length));
        if (!value) return failWith(TransportParameterError::insufficientData());
        // The value has already been consumed, so an unknown parameter is skipped simply by doing
        // nothing and the reader stands at the next entry. Ignoring unknown codes is what lets
        // peers add extensions.
        if (const auto id = transportParameterIDFromRawValue(*code)) {
            // An empty optional does not compare equal to false, so this applies only when the
            // caller said that a client sent the body. Writing !sentByServer would instead test
            // whether the optional is empty.
            if (sentByServer == false && isServerOnly(*id)) {
                return failWith(TransportParameterError::invalidValue(std::string(parameterName(*id)),
                                                                      "Only a server may send it"));
            }
            CORVALIS_CHECK(decodeParameter(p, *id, *value));
        }
    }
    return p;
}

}  // namespace

// Returns the 16 address bytes in network order, or nothing unless the text comes to exactly eight
// groups.
std::optional<std::array<std::uint8_t, 16>> TransportParameterCodec::parseIPv6String(std::string_view text) {
    // A zone such as "%eth0" has meaning only on the local host and has no place in the 16 bytes.
    if (const auto percent = text.find('%'); percent != std::string_view::npos) text = text.substr(0, percent);
    auto groupsOf = [](std::string_view part) {
        std::vector<std::uint16_t> groups;
        std::size_t start = 0;
        while (start <= part.size()) {
            const std::size_t colon = part.find(':', start);
            const std::string_view piece = part.substr(start, colon == std::string_view::npos ? part.npos : colon - start);
            // At most four hex digits, so the largest value is ffff and the cast to 16 bits loses
            // nothing.
            if (!piece.empty() && piece.size() <= 4) {
                unsigned v = 0;
                const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v, 16);
                if (ec == std::errc() && end == piece.data() + piece.size()) groups.push_back(static_cast<std::uint16_t>(v));
            }
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
        return groups;
    };
    std::vector<std::uint16_t> groups;
    // Each side of "::" is parsed alone and the gap is filled with zeros. "2001:db8::1" has two
    // groups on the left and one on the right: the left is resized to 8 - 1 = 7, then the right is
    // appended to make eight. "::" alone has none on either side and gives eight zero groups.
    if (const auto gap = text.find("::"); gap != std::string_view::npos) {
        const auto left = groupsOf(text.substr(0, gap));
        const auto right = groupsOf(text.substr(gap + 2));
        // Keeps 8 - right.size() from wrapping and from being smaller than the left side, so the
        // resize can only add zeros.
        if (left.size() + right.size() > 8) return std::nullopt;
        groups = left;
        groups.resize(8 - right.size(), 0);
        groups.insert(groups.end(), right.begin(), right.end());
    } else {
        groups = groupsOf(text);
    }
    if (groups.size() != 8) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
    }
    return out;
}

// Writes lower-case hex groups without leading zeros and shortens the longest run of zero groups
// to "::". parseIPv6String turns the result back into the same bytes.
std::string TransportParameterCodec::formatIPv6Address(const std::array<std::uint8_t, 16>& address) {
    std::array<std::uint16_t, 8> g{};
    for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
    std::size_t bestStart = 8;
    std::size_t bestLength = 0;
    for (std::size_t i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && g[j] == 0) ++j;
        // A lone zero group stays "0". The strict comparison keeps the first of equally long runs,
        // so 2001:db8:0:0:1:0:0:1 becomes "2001:db8::1:0:0:1".
        if (j - i >= 2 && j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    auto hexGroup = [](std::uint16_t v) {
        char buf[8];
        // A 16-bit value has at most four hex digits, so the buffer always suffices and the error
        // code can be ignored. to_chars adds no terminating zero, hence the string is built from
        // the range.
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
        (void)ec;
        return std::string(buf, end);
    };
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (bestLength != 0 && i == bestStart) {
            out += "::";
            // Moves to the last group of the run; the loop's own increment then steps past it.
            i += bestLength - 1;
            continue;
        }
        // No separator at the start or straight after "::", which already ends in a colon.
        if (!out.empty() && out.back() != ':') out += ':';
        out += hexGroup(g[i]);
    }
    return out;
}

}  // namespace corvalis::quic
