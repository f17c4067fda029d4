/*
 * Turns the number that opens a unidirectional stream into a type and back, and rebuilds that
 * number when it arrives in pieces. The table functions cover the four known values, and classify
 * builds on them to sort each other value into GREASE or unknown. VarintPrefixReader keeps its
 * progress between calls, so one reader serves one stream.
 */
#include "corvalis/http3/http3_stream_type.h"

namespace corvalis::http3 {

namespace HTTP3StreamTypes {

std::optional<HTTP3StreamType> fromWireValue(std::uint64_t value) noexcept {
    // The enumerators fill 0x00 to 0x03 without a gap, so this one bound makes the cast yield a
    // named type.
    if (value > 0x03) return std::nullopt;
    return static_cast<HTTP3StreamType>(value);
}

std::string_view description(HTTP3StreamType type) noexcept {
    switch (type) {
        case HTTP3StreamType::control:
            return "Control(0x00)";
        case HTTP3StreamType::push:
            return "Push(0x01)";
        case HTTP3StreamType::qpackEncoder:
            return "QPACKEncoder(0x02)";
        case HTTP3StreamType::qpackDecoder:
            break;
    }
    // The last enumerator breaks out of the switch to land here, so every path returns a string.
    return "QPACKDecoder(0x03)";
}

Bytes encode(HTTP3StreamType type) {
    return Varint(wireValue(type)).encode();
}

Result<std::optional<std::pair<std::uint64_t, std::size_t>>, Varint::DecodeError> decode(
    ByteSpan bytes) noexcept {
    if (bytes.empty()) return std::optional<std::pair<std::uint64_t, std::size_t>>{};
    auto v = Varint::decode(bytes);
    if (!v) return fail(v.error());
    return std::optional{std::pair{v->first.value(), v->second}};
}

}  // namespace HTTP3StreamTypes

HTTP3StreamClassification HTTP3StreamClassification::classify(std::uint64_t streamType) noexcept {
    if (auto known = HTTP3StreamTypes::fromWireValue(streamType)) return {Known{*known}};
    if (HTTP3GreaseStreamType::isGrease(streamType)) return {Grease{streamType}};
    return {Unknown{streamType}};
}

std::string HTTP3StreamClassification::description() const {
    if (const auto* k = std::get_if<Known>(&value)) {
        return "known(" + std::string(HTTP3StreamTypes::description(k->type)) + ")";
    }
    if (const auto* g = std::get_if<Grease>(&value))
        return "grease(" + std::to_string(g->value) + ")";
    return "unknown(" + std::to_string(std::get<Unknown>(value).value) + ")";
}

std::optional<std::uint64_t> VarintPrefixReader::feed(ByteSpan& data) noexcept {
    // Tested before the empty check, so a finished reader still gives its value when data is
    // empty.
    if (isComplete()) return value_;
    if (data.empty()) return std::nullopt;
    if (need_ == 0) {
        const std::uint8_t first = data[0];
        // The top two bits select a length of 1, 2, 4 or 8 bytes. For 0x40 0x54, need_ is 2 and
        // the low six bits give 0, then the loop makes it 0x54, or 84.
        need_ = std::size_t{1} << (first >> 6);
        value_ = first & 0x3f;
        have_ = 1;
        data = data.subspan(1);
    }
    while (have_ < need_ && !data.empty()) {
        value_ = (value_ << 8) | data[0];
        ++have_;
        data = data.subspan(1);
    }
    if (have_ < need_) return std::nullopt;
    return value_;
}

}  // namespace corvalis::http3
