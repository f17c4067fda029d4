/*
 * Builds ASN.1 errors and the text that describes them. The constructor stores kind and message
 * and renders the text at once; the factories with a further payload fill in their fields and
 * render again. The text is kept in the object because what() returns a pointer into it and must
 * not throw, so code that changes a payload field has to call render afterwards.
 */
#include "corvalis/x509/asn1_error.h"

#include <cstdio>

namespace corvalis::x509 {

// Walks the text octet by octet and replaces those that would break the quoting or be invisible,
// so the result stays on one line.
std::string quotedText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            // Without this escape an embedded null would end the text early for a reader of
            // what().
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

ASN1Error::ASN1Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) { render(); }

// The expected type is stored in message_, which expected() reads back. The constructor rendered
// with an empty actual_, hence the second render.
ASN1Error ASN1Error::typeMismatch(std::string expected, std::string actual) {
    ASN1Error e(Kind::typeMismatch, std::move(expected));
    e.actual_ = std::move(actual);
    e.render();
    return e;
}

ASN1Error ASN1Error::indexOutOfBounds(std::int64_t index, std::int64_t count) {
    ASN1Error e(Kind::indexOutOfBounds, {});
    e.index_ = index;
    e.count_ = count;
    e.render();
    return e;
}

// Assigns the whole text anew from the kind and its payload, so repeated calls do not add up.
void ASN1Error::render() {
    switch (kind_) {
        case Kind::invalidTag: text_ = "invalidTag(" + quotedText(message_) + ")"; break;
        case Kind::invalidLength: text_ = "invalidLength(" + quotedText(message_) + ")"; break;
        case Kind::invalidFormat: text_ = "invalidFormat(" + quotedText(message_) + ")"; break;
        case Kind::unsupported: text_ = "unsupported(" + quotedText(message_) + ")"; break;
        case Kind::typeMismatch:
            text_ = "typeMismatch(expected: " + quotedText(message_) + ", actual: " + quotedText(actual_) + ")";
            break;
        case Kind::indexOutOfBounds:
            text_ = "indexOutOfBounds(index: " + std::to_string(index_) + ", count: " + std::to_string(count_) + ")";
            break;
        case Kind::unexpectedEndOfData: text_ = "unexpectedEndOfData"; break;
    }
}

}  // namespace corvalis::x509
