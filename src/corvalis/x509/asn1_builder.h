/*
 * Declares static functions that each return their bytes by value, so results can be nested
 * directly: the vectors from integer or oid become the elements of sequence, whose result can be
 * an element in turn. encode is the general form for a tag without a function of its own.
 */
#pragma once
// DER writer: every operation returns one complete encoding.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "corvalis/x509/asn1_value.h"

namespace corvalis::x509 {

class ASN1Builder {
public:
    ASN1Builder() = default;
    [[nodiscard]] const Bytes& data() const { return data_; }

    // The content must hold the content octets alone; identifier and length are added here.
    static Bytes encode(const ASN1Tag& tag, std::span<const std::uint8_t> content);
    static Bytes sequence(const std::vector<Bytes>& elements);
    static Bytes set(const std::vector<Bytes>& elements);
    /// An unsigned big-endian magnitude, written as a minimal positive INTEGER.
    static Bytes integer(std::span<const std::uint8_t> magnitude);
    static Bytes integer(std::int64_t value);
    static Bytes objectIdentifier(const OID& oid);
    static Bytes oid(std::span<const std::uint64_t> arcs);
    // Lets arcs be written in braces at the call. The span refers to the list's temporary array,
    // which lives until the call has returned.
    static Bytes oid(std::initializer_list<std::uint64_t> arcs) {
        return oid(std::span<const std::uint64_t>(arcs.begin(), arcs.size()));
    }
    // The default of 0 suits content made of whole octets, such as a key or signature.
    static Bytes bitString(std::span<const std::uint8_t> bytes, std::uint8_t unusedBits = 0);
    static Bytes octetString(std::span<const std::uint8_t> bytes);
    static Bytes null();
    static Bytes boolean(bool value);
    static Bytes utf8String(std::string_view text);
    static Bytes printableString(std::string_view text);
    /// "yyMMddHHmmssZ" in UTC.
    static Bytes utcTime(TimePoint time);
    static Bytes x509Extension(std::span<const std::uint64_t> oidArcs, bool critical,
                               std::span<const std::uint8_t> value);
    static Bytes contextSpecific(std::uint64_t number, std::span<const std::uint8_t> content, bool isConstructed);

private:
    Bytes data_;
};

}  // namespace corvalis::x509
