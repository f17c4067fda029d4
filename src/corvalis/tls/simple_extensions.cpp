/*
 * Encodes and decodes the bodies of four TLS extensions and finds values that two lists share. A
 * decoder reads the outer length, parses what it covers and rejects bytes left over after it; the
 * two code lists share one template for this, while names pass the UTF-8 check before they become
 * strings. Unknown codes and names that are not UTF-8 are dropped, but an unknown server name type
 * is an error. In a search for a common value, the object called sets the order of preference.
 */
#include "corvalis/tls/simple_extensions.h"

#include <algorithm>

#include "corvalis/tls/tls_reader.h"
#include "corvalis/tls/tls_writer.h"

namespace corvalis::tls {

// Takes one character per round: the lead byte fixes the length and the range of the second byte,
// and later bytes need only lie in 80 to BF. Empty input is valid. For E2 82 AC the lead gives
// length 3, both other bytes fit, and i advances by 3.
bool isValidUtf8(ByteSpan bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t b = bytes[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        // C0 and C1 are left out because they could only start overlong forms of ASCII; they reach
        // the final else, as do stray continuation bytes and F5 to FF.
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F
            // would encode a surrogate (U+D800 to U+DFFF).
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would
            // pass U+10FFFF.
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // Must precede the indexing below, which reads up to i + length - 1. Since i is below
        // size(), the subtraction cannot wrap.
        if (bytes.size() - i < length) return false;
        if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

namespace {

std::string toText(ByteSpan bytes) { return std::string(bytes.begin(), bytes.end()); }

template <typename Code>
Bytes encodeCodeList(const std::vector<Code>& codes) {
    TLSWriter writer(2 + 2 * codes.size());
    writer.writeUInt16(static_cast<std::uint16_t>(2 * codes.size()));
    for (const Code code : codes) writer.writeUInt16(codeOf(code));
    return writer.finish();
}

// A 16-bit list of 16-bit codes; codes that fromCode does not know are skipped.
template <typename Code, typename FromCode>
DecodeResult<std::vector<Code>> decodeCodeList(ByteSpan body, FromCode fromCode, const char* lengthError,
                                               const char* structure) {
    TLSReader reader(body);
    CORVALIS_TLS_TRY(auto list, reader.readVector16());
    // Refusing empty and odd-sized lists also keeps the read of list[i + 1] below in bounds.
    if (list.size() < 2 || list.size() % 2 != 0) return TLSDecodeError::invalidFormat(lengthError);
    if (reader.hasMore()) return trailingBytes(structure, reader.remaining());
    std::vector<Code> out;
    out.reserve(list.size() / 2);
    for (std::size_t i = 0; i < list.size(); i += 2) {
        // Big-endian pair: 00 1D becomes 0x001D. Skipping unknown codes lets a peer offer newer
        // values, so a list of nothing but unknown codes gives an empty result, not an error.
        if (const auto code = fromCode(static_cast<std::uint16_t>((list[i] << 8) | list[i + 1]))) {
            out.push_back(*code);
        }
    }
    return out;
}

}  // namespace

// --- server_name -----------------------------------------------------------

Bytes ServerNameExtension::encode() const {
    if (!hostName) return {};
    const ByteSpan name = asBytes(*hostName);
    // The 5 bytes are the list length (2), the name type (1) and the name length (2); the limit
    // keeps the whole body within 65535 bytes.
    if (name.size() > 0xFFFF - 5) tlsPreconditionFailure("server name too long");
    TLSWriter writer(name.size() + 5);
    // Covers the type byte, the name length and the name: a name of 11 bytes gives 14.
    writer.writeUInt16(static_cast<std::uint16_t>(name.size() + 3));
    writer.writeUInt8(0);  // host_name
    writer.writeVector16(name);
    return writer.finish();
}

DecodeResult<ServerNameExtension> ServerNameExtension::decode(ByteSpan body) {
    if (body.empty()) return ServerNameExtension{};
    TLSReader reader(body);
    CORVALIS_TLS_TRY(auto listLength, reader.readUInt16());
    CORVALIS_TLS_TRY(auto list, reader.subReader(listLength));
    ServerNameExtension out;
    if (list.hasMore()) {
        CORVALIS_TLS_TRY(auto nameType, list.readUInt8());
        if (nameType != 0) return TLSDecodeError::invalidFormat("Unknown name type: " + std::to_string(nameType));
        CORVALIS_TLS_TRY(auto nameLength, list.readUInt16());
        CORVALIS_TLS_TRY(auto name, list.readSpan(nameLength));
        if (isValidUtf8(name)) out.hostName = toText(name);
    }
    // Looks past the list only; entries after the first inside it stay unread and cause no error.
    if (reader.hasMore()) return trailingBytes("server_name", reader.remaining());
    return out;
}

// --- supported_groups ------------------------------------------------------

SupportedGroupsExtension SupportedGroupsExtension::defaultList() {
    return {{NamedGroup::x25519, NamedGroup::secp256r1, NamedGroup::secp384r1}};
}

bool SupportedGroupsExtension::supports(NamedGroup group) const {
    return std::find(namedGroups.begin(), namedGroups.end(), group) != namedGroups.end();
}

// Walks this list, so swapping the two objects can change the answer: {x25519, secp256r1} against
// {secp256r1, x25519} gives x25519, and the reverse call gives secp256r1.
std::optional<NamedGroup> SupportedGroupsExtension::findCommon(const SupportedGroupsExtension& other) const {
    for (const NamedGroup group : namedGroups) {
        if (other.supports(group)) return group;
    }
    return std::nullopt;
}

Bytes SupportedGroupsExtension::encode() const { return encodeCodeList(namedGroups); }

DecodeResult<SupportedGroupsExtension> SupportedGroupsExtension::decode(ByteSpan body) {
    CORVALIS_TLS_TRY(auto groups,
                     decodeCodeList<NamedGroup>(body, namedGroupFromCode, "Invalid supported groups length",
                                                                "supported_groups"));
    return SupportedGroupsExtension{std::move(groups)};
}

// --- signature_algorithms --------------------------------------------------

SignatureAlgorithmsExtension SignatureAlgorithmsExtension::defaultList() {
    return {{SignatureScheme::ecdsa_secp256r1_sha256, SignatureScheme::ecdsa_secp384r1_sha384,
             SignatureScheme::rsa_pss_rsae_sha256, SignatureScheme::rsa_pss_rsae_sha384,
             SignatureScheme::rsa_pss_rsae_sha512, SignatureScheme::ed25519}};
}

bool SignatureAlgorithmsExtension::supports(SignatureScheme scheme) const {
    return std::find(supportedSignatureAlgorithms.begin(), supportedSignatureAlgorithms.end(), scheme) !=
           supportedSignatureAlgorithms.end();
}

std::optional<SignatureScheme> SignatureAlgorithmsExtension::findCommon(
    const SignatureAlgorithmsExtension& other) const {
    for (const SignatureScheme scheme : supportedSignatureAlgorithms) {
        if (other.supports(scheme)) return scheme;
    }
    return std::nullopt;
}

Bytes SignatureAlgorithmsExtension::encode() const { return encodeCodeList(supportedSignatureAlgorithms); }

DecodeResult<SignatureAlgorithmsExtension> SignatureAlgorithmsExtension::decode(ByteSpan body) {
    CORVALIS_TLS_TRY(auto schemes, decodeCodeList<SignatureScheme>(body, signatureSchemeFromCode,
                                                                    "Invalid signature algorithms length",
                                                                    "signature_algorithms"));
    return SignatureAlgorithmsExtension{std::move(schemes)};
}

// --- ALPN ------------------------------------------------------------------

ALPNExtension ALPNExtension::h3() { return {{"h3"}}; }

bool ALPNExtension::supports(std::string_view protocol) const {
    return std::find(protocols.begin(), protocols.end(), protocol) != protocols.end();
}

std::optional<std::string> ALPNExtension::selectedProtocol() const {
    if (protocols.empty()) return std::nullopt;
    return protocols.front();
}

std::optional<std::string> ALPNExtension::negotiate(const ALPNExtension& other) const {
    for (const std::string& protocol : protocols) {
        if (other.supports(protocol)) return protocol;
    }
    return std::nullopt;
}

Bytes ALPNExtension::encode() const {
    // The list goes into its own writer first because its byte length comes before it on the wire.
    // h3 alone encodes as 00 03 02 68 33.
    TLSWriter list(64);
    for (const std::string& protocol : protocols) list.writeVector8(asBytes(protocol));
    TLSWriter writer(list.count() + 2);
    writer.writeVector16(list.data());
    return writer.finish();
}

DecodeResult<ALPNExtension> ALPNExtension::decode(ByteSpan body) {
    TLSReader reader(body);
    CORVALIS_TLS_TRY(auto listLength, reader.readUInt16());
    CORVALIS_TLS_TRY(auto list, reader.subReader(listLength));
    ALPNExtension out;
    while (list.hasMore()) {
        CORVALIS_TLS_TRY(auto length, list.readUInt8());
        CORVALIS_TLS_TRY(auto name, list.readSpan(length));
        if (isValidUtf8(name)) out.protocols.push_back(toText(name));
    }
    if (reader.hasMore()) return trailingBytes("application_layer_protocol_negotiation", reader.remaining());
    return out;
}

}  // namespace corvalis::tls
