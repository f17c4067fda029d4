#pragma once
// DER reader: turns bytes into a tree of ASN1Value records. Safe on any input.

#include <cstddef>
#include <span>
#include <vector>

#include "corvalis/x509/asn1_value.h"

namespace corvalis::x509 {

class ASN1Parser {
public:
    /// Deepest nesting read: a value inside 49 constructed values.
    static constexpr int maxDepth = 50;

    explicit ASN1Parser(std::span<const std::uint8_t> data) : data_(data.begin(), data.end()) {}

    /// Reads one complete value at the current position; throws ASN1Error.
    ASN1Value parse();
    /// Reads values until the end of the data; the first error ends the call.
    std::vector<ASN1Value> parseAll();

    [[nodiscard]] std::size_t remaining() const { return data_.size() - position_; }
    [[nodiscard]] bool hasMore() const { return position_ < data_.size(); }
    [[nodiscard]] std::size_t position() const { return position_; }
    [[nodiscard]] std::size_t startPosition() const { return startPosition_; }

    /// One value from the start of the bytes; trailing bytes are ignored.
    static ASN1Value parseOne(std::span<const std::uint8_t> data);
    static std::vector<ASN1Value> parseAll(std::span<const std::uint8_t> data);

private:
    ASN1Value parseValue(int depth);
    ASN1Tag readTag();
    std::uint64_t readLength();
    std::uint64_t readLongFormTagNumber();

    std::vector<std::uint8_t> data_;
    std::size_t position_ = 0;
    std::size_t startPosition_ = 0;
};

}  // namespace corvalis::x509
