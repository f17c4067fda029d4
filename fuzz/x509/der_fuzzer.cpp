// DER reader and every typed accessor on every value of the tree.

#include <cstddef>
#include <cstdint>

#include "corvalis/x509/asn1_builder.h"
#include "corvalis/x509/asn1_parser.h"

using namespace corvalis::x509;

namespace {
// Accessors are called on each value whatever its tag says, so they meet wrong types as well as
// right ones. Each call gets its own attempt, which swallows ASN1Error alone: one refusal does not
// skip the next accessor, and any other exception ends the run.
template <typename F>
void attempt(F&& f) {
    try {
        f();
    } catch (const ASN1Error&) {
    }
}

void walk(const ASN1Value& v) {
    (void)v.tag().description();
    attempt([&] { (void)v.asInteger(); });
    attempt([&] { (void)v.asPositiveInteger(); });
    attempt([&] { (void)v.asBoolean(); });
    attempt([&] { (void)v.asEnumerated(); });
    attempt([&] { (void)v.asObjectIdentifier().description(); });
    attempt([&] { (void)v.asBitString(); });
    attempt([&] { (void)v.asOctetString(); });
    attempt([&] { (void)v.asString(); });
    attempt([&] { (void)v.asTime(); });
    attempt([&] { (void)v.child(0); });
    (void)v.firstChildWithContextTag(0);
    // The writer reproduces a primitive value's encoding from its parts.
    if (!v.tag().isConstructed) (void)ASN1Builder::encode(v.tag(), v.content());
    // Recursion goes one call deeper per level of nesting, so stack use follows the depth the
    // parser accepts.
    for (const auto& c : v.children()) walk(c);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        walk(ASN1Parser::parseOne({data, size}));
    } catch (const ASN1Error&) {
    }
    // A separate try block, so input refused as a single value is still read as a run of values.
    try {
        for (const auto& v : ASN1Parser::parseAll({data, size})) (void)v.rawBytes().size();
    } catch (const ASN1Error&) {
    }
    return 0;
}
