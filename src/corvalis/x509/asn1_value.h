#pragma once
// One decoded DER value with its typed accessors.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvalis/x509/asn1_error.h"
#include "corvalis/x509/asn1_tag.h"
#include "corvalis/x509/oid.h"
#include "corvalis/x509/x509_time.h"

namespace corvalis::x509 {

using Bytes = std::vector<std::uint8_t>;

struct ASN1BitString {
    std::uint8_t unusedBits = 0;
    Bytes data;
};

class ASN1Value {
public:
    ASN1Value(ASN1Tag tag, std::vector<ASN1Value> children, Bytes rawBytes)
        : tag_(tag), children_(std::move(children)), rawBytes_(std::move(rawBytes)) {}
    ASN1Value(ASN1Tag tag, Bytes content, Bytes rawBytes)
        : tag_(tag), content_(std::move(content)), rawBytes_(std::move(rawBytes)) {}

    [[nodiscard]] const ASN1Tag& tag() const { return tag_; }
    /// Content octets of a primitive value; empty for a constructed one.
    [[nodiscard]] const Bytes& content() const { return content_; }
    /// Values inside a constructed value; empty for a primitive one.
    [[nodiscard]] const std::vector<ASN1Value>& children() const { return children_; }
    /// The complete encoding (identifier, length, content) as read.
    [[nodiscard]] const Bytes& rawBytes() const { return rawBytes_; }

    // Typed accessors; each checks the universal tag first (typeMismatch).
    [[nodiscard]] Bytes asInteger() const;
    [[nodiscard]] Bytes asPositiveInteger() const;
    [[nodiscard]] bool asBoolean() const;
    [[nodiscard]] std::uint8_t asEnumerated() const;
    [[nodiscard]] OID asObjectIdentifier() const;
    [[nodiscard]] ASN1BitString asBitString() const;
    [[nodiscard]] Bytes asOctetString() const;
    [[nodiscard]] std::string asString() const;
    [[nodiscard]] TimePoint asUTCTime() const;
    [[nodiscard]] TimePoint asGeneralizedTime() const;
    [[nodiscard]] TimePoint asTime() const;

    // Navigation.
    [[nodiscard]] const ASN1Value& child(std::int64_t index) const;
    [[nodiscard]] const ASN1Value* optionalChild(std::int64_t index) const;
    [[nodiscard]] const ASN1Value* firstChild(const ASN1Tag& tag) const;
    [[nodiscard]] const ASN1Value* firstChildWithContextTag(std::uint64_t number) const;

private:
    void requireUniversal(std::uint64_t number, const char* expected) const;

    ASN1Tag tag_;
    Bytes content_;
    std::vector<ASN1Value> children_;
    Bytes rawBytes_;
};

/// Text decoders used by asString(); nothing when the bytes do not decode.
std::optional<std::string> decodeUTF8(const Bytes& bytes);
std::string decodeLatin1(const Bytes& bytes);
std::optional<std::string> decodeUTF16BE(const Bytes& bytes);

}  // namespace corvalis::x509
