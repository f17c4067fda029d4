/*
 * Turns PEM text or files into DER certificates, parsed CA certificates and signing keys. A load
 * function reads the file as text, parsePEMBlocks cuts out the blocks of one label and decodes
 * their base64, and the DER then goes back to the caller, to X509Certificate::parse, or to a key
 * parser chosen by label. The key parsers step through the ASN.1 with a small bounds-checked
 * cursor and look only at the fields needed to pick an algorithm and find the raw key. PEM and key
 * structure problems are reported as PEMError.
 */
#include "corvalis/x509/pem_loader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "corvalis/common/crypto/key_exchange.h"

namespace corvalis::x509::PEMLoader {

namespace {

enum class KeyType { p256, p384, ed25519 };

std::string hexUpper(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Room for two hex digits and the terminating null.
    char buf[4];
    for (auto b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
    }
    return out;
}

/// Bounds-checked byte reads for the key walks.
struct Walk {
    std::span<const std::uint8_t> data;
    std::size_t pos = 0;

    std::uint8_t at(std::size_t i) const {
        if (i >= data.size()) throw PEMError::asn1ParsingError("Unexpected end of data");
        return data[i];
    }
    void expect(std::uint8_t tag, const char* message) {
        if (at(pos) != tag) throw PEMError::asn1ParsingError(message);
    }
    std::span<const std::uint8_t> take(std::size_t start, std::size_t length) const {
        // Compares length with what remains after start instead of adding the two, since the sum
        // could wrap for a huge length.
        if (start > data.size() || length > data.size() - start) {
            throw PEMError::asn1ParsingError("Value extends beyond data");
        }
        return data.subspan(start, length);
    }
    /// Skips a tag with a one-byte (short form) length and its value.
    std::span<const std::uint8_t> shortValue() {
        // The octet is used as the length itself, so this suits fields under 128 octets, such as a
        // version, an OID or an EC scalar. Longer fields go through parseASN1Length.
        const std::size_t length = at(pos + 1);
        auto value = take(pos + 2, length);
        pos += 2 + length;
        return value;
    }
};

// These are OID content octets without tag and length, the same form that shortValue returns, so
// they can be compared directly.
const Bytes kEcPublicKeyOID = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
const Bytes kEd25519OID = {0x2B, 0x65, 0x70};
const Bytes kP256OID = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kP384OID = {0x2B, 0x81, 0x04, 0x00, 0x22};

bool equals(std::span<const std::uint8_t> a, const Bytes& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Wraps the raw key for the chosen algorithm and rethrows a CryptoError as a PEMError that names
// the key type, so callers see which curve was assumed.
SigningKey createSigningKey(std::span<const std::uint8_t> raw, KeyType type) {
    const char* name = type == KeyType::p256 ? "P-256" : type == KeyType::p384 ? "P-384" : "Ed25519";
    const auto algorithm = type == KeyType::p256   ? crypto::SignatureAlgorithm::ecdsaP256Sha256
                           : type == KeyType::p384 ? crypto::SignatureAlgorithm::ecdsaP384Sha384
                                                   : crypto::SignatureAlgorithm::ed25519;
    try {
        return SigningKey(crypto::SignaturePrivateKey::fromRawPrivateKey(algorithm, raw));
    } catch (const crypto::CryptoError& e) {
        throw PEMError::invalidKeyFormat(std::string("Failed to create ") + name + " key: " + e.what());
    }
}

// Reads an EC private key structure: version, scalar, then an optional curve. It serves both the
// "EC PRIVATE KEY" label and the key nested inside PKCS#8.
SigningKey parseECPrivateKeyFromSEC1(std::span<const std::uint8_t> data) {
    Walk w{data};
    w.expect(0x30, "Expected SEQUENCE");
    // Steps over the SEQUENCE tag and its length field to the first inner element: pos becomes 2
    // after a one-octet length and 3 after 0x81 and one more octet.
    w.pos = 1 + parseASN1Length(data, 1).second;
    w.expect(0x02, "Expected INTEGER for version");
    (void)w.shortValue();
    w.expect(0x04, "Expected OCTET STRING for private key");
    const auto scalar = w.shortValue();
    std::optional<KeyType> named;
    // The [0] parameters are optional, so the end of the data is tested first; a key that stops
    // after the scalar is still accepted.
    if (w.pos < data.size() && data[w.pos] == 0xA0) {
        const auto field = parseASN1Length(data, w.pos + 1).second;
        const std::size_t q = w.pos + 1 + field;
        if (q < data.size() && data[q] == 0x06) {
            const std::size_t oidLength = w.at(q + 1);
            const std::size_t start = q + 2;
            // The end is clamped to the data, so a truncated OID becomes a shorter span that
            // matches neither curve and is reported as unsupported.
            const std::size_t end = std::min(start + oidLength, data.size());
            const auto oid = data.subspan(std::min(start, data.size()), end > start ? end - start : 0);
            if (equals(oid, kP256OID)) {
                named = KeyType::p256;
            } else if (equals(oid, kP384OID)) {
                named = KeyType::p384;
            } else {
                throw PEMError::unsupportedKeyType("Unsupported curve OID: " + hexUpper(oid));
            }
        }
    }
    // A P-384 OID settles the type. Otherwise the scalar length decides: 48 octets give P-384 and
    // any other length P-256. This is what lets a key without curve parameters load.
    const KeyType type = named == KeyType::p384 ? KeyType::p384 : (scalar.size() == 48 ? KeyType::p384 : KeyType::p256);
    return createSigningKey(scalar, type);
}

// Finds the 32-octet key in the content of the PKCS#8 private key field. It may be wrapped in one
// OCTET STRING (04 20, 34 octets in all), in two (the inner 04 20 at offset 2, 36 in all), or be
// bare. The size tests also keep a bare key that happens to start with 04 20 from being taken for
// a wrapped one.
Bytes extractEd25519RawKey(std::span<const std::uint8_t> data) {
    if (data.size() >= 3 && data[0] == 0x04) {
        if (data[1] == 0x20 && data.size() >= 34) return Bytes(data.begin() + 2, data.begin() + 34);
        if (data.size() >= 36 && data[2] == 0x04 && data[3] == 0x20) return Bytes(data.begin() + 4, data.begin() + 36);
    }
    if (data.size() == 32) return Bytes(data.begin(), data.end());
    throw PEMError::invalidKeyFormat("Could not extract Ed25519 raw key");
}

// Reads the PKCS#8 layout of version, AlgorithmIdentifier and key octets, then hands the key
// octets to the parser for the algorithm OID. Whatever follows the key octets is ignored.
SigningKey parsePrivateKeyFromPKCS8(std::span<const std::uint8_t> data) {
    if (data.size() < 3) throw PEMError::asn1ParsingError("Data too short");
    Walk w{data};
    w.expect(0x30, "Expected SEQUENCE");
    w.pos = 1 + parseASN1Length(data, 1).second;
    w.expect(0x02, "Expected INTEGER for version");
    (void)w.shortValue();
    w.expect(0x30, "Expected SEQUENCE for AlgorithmIdentifier");
    const auto [algLength, algField] = parseASN1Length(data, w.pos + 1);
    w.pos += 1 + algField;
    w.expect(0x06, "Expected OBJECT IDENTIFIER");
    const auto oid = w.shortValue();
    // What is left of the AlgorithmIdentifier after the OID with its tag and length octets. For
    // P-256 that is 19 - 7 - 2 = 10, the size of the curve OID element; for Ed25519 it is 5 - 3 -
    // 2 = 0. The parameters are stepped over unread, so an EC curve is determined from the inner
    // key.
    const std::int64_t params = algLength - static_cast<std::int64_t>(oid.size()) - 2;
    if (params > 0) {
        // shortValue has kept pos within the data, so the subtraction can't wrap.
        if (static_cast<std::uint64_t>(params) > data.size() - w.pos) throw PEMError::asn1ParsingError("Value extends beyond data");
        w.pos += static_cast<std::size_t>(params);
    }
    w.expect(0x04, "Expected OCTET STRING for private key");
    // The nested key can be longer than 127 octets, so its length is read in either form here, not
    // with shortValue.
    const auto [keyLength, keyField] = parseASN1Length(data, w.pos + 1);
    const auto key = w.take(w.pos + 1 + keyField, static_cast<std::size_t>(keyLength));
    if (equals(oid, kEd25519OID)) {
        const Bytes raw = extractEd25519RawKey(key);
        return SigningKey(crypto::SignaturePrivateKey::fromRawPrivateKey(crypto::SignatureAlgorithm::ed25519, raw));
    }
    if (equals(oid, kEcPublicKeyOID)) return parseECPrivateKeyFromSEC1(key);
    throw PEMError::unsupportedKeyType("Unknown key algorithm OID: " + hexUpper(oid));
}

}  // namespace

std::string_view rawValue(PEMType type) {
    switch (type) {
        case PEMType::certificate: return "CERTIFICATE";
        case PEMType::privateKey: return "PRIVATE KEY";
        case PEMType::ecPrivateKey: return "EC PRIVATE KEY";
        case PEMType::rsaPrivateKey: return "RSA PRIVATE KEY";
        case PEMType::publicKey: return "PUBLIC KEY";
    }
    return {};
}

// Reverse of rawValue by trial. A new PEMType has to be added to this list as well, or its label
// won't be recognised.
std::optional<PEMType> pemTypeFromRawValue(std::string_view raw) {
    for (auto t : {PEMType::certificate, PEMType::privateKey, PEMType::ecPrivateKey, PEMType::rsaPrivateKey,
                   PEMType::publicKey}) {
        if (rawValue(t) == raw) return t;
    }
    return std::nullopt;
}

PEMError PEMError::fileNotFound(std::string path) {
    // The text is built before the argument is moved into the error; the other factories that take
    // a message keep the same order. Only noPEMBlockFound sets a meaningful type, and the rest
    // fill in certificate.
    std::string text = "fileNotFound(" + quotedText(path) + ")";
    return {Kind::fileNotFound, std::move(path), PEMType::certificate, std::move(text)};
}
PEMError PEMError::readError(std::string message) {
    std::string text = "readError(" + quotedText(message) + ")";
    return {Kind::readError, std::move(message), PEMType::certificate, std::move(text)};
}
PEMError PEMError::invalidPEMFormat(std::string message) {
    std::string text = "invalidPEMFormat(" + quotedText(message) + ")";
    return {Kind::invalidPEMFormat, std::move(message), PEMType::certificate, std::move(text)};
}
PEMError PEMError::noPEMBlockFound(PEMType type) {
    // Indexed by the numeric value of the type, so the order must follow the PEMType enumerators.
    static constexpr const char* names[] = {"certificate", "privateKey", "ecPrivateKey", "rsaPrivateKey", "publicKey"};
    return {Kind::noPEMBlockFound, {}, type, std::string("noPEMBlockFound(") + names[static_cast<int>(type)] + ")"};
}
PEMError PEMError::unsupportedKeyType(std::string message) {
    std::string text = "unsupportedKeyType(" + quotedText(message) + ")";
    return {Kind::unsupportedKeyType, std::move(message), PEMType::certificate, std::move(text)};
}
PEMError PEMError::invalidKeyFormat(std::string message) {
    std::string text = "invalidKeyFormat(" + quotedText(message) + ")";
    return {Kind::invalidKeyFormat, std::move(message), PEMType::certificate, std::move(text)};
}
PEMError PEMError::asn1ParsingError(std::string message) {
    std::string text = "asn1ParsingError(" + quotedText(message) + ")";
    return {Kind::asn1ParsingError, std::move(message), PEMType::certificate, std::move(text)};
}
PEMError PEMError::base64DecodingFailed() {
    return {Kind::base64DecodingFailed, {}, PEMType::certificate, "base64DecodingFailed"};
}

// Strict decoder: whitespace must already be removed and padding must be present. Empty text gives
// empty bytes, not a failure.
std::optional<Bytes> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            // '=' counts as padding only in the last two places of the final group; anywhere else
            // it reaches value() and fails. Once one is seen, an ordinary character after it fails
            // too.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++padding;
            } else {
                if (padding > 0) return std::nullopt;
                v[k] = value(c);
                if (v[k] < 0) return std::nullopt;
            }
        }
        // Four 6-bit values form 24 bits, and each '=' drops one output octet. "TQ==" gives 19 and
        // 16, so n is 0x4D0000 and only 0x4D is written.
        const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                                (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

// Returns the length and the number of octets the length field itself takes: 0x82 0x01 0x0A gives
// {266, 3}. The length isn't compared with the data, so a caller that slices by it must do that,
// as take does.
std::pair<std::int64_t, std::size_t> parseASN1Length(std::span<const std::uint8_t> data, std::size_t offset) {
    if (offset >= data.size()) throw PEMError::asn1ParsingError("Unexpected end of data");
    const std::uint8_t first = data[offset];
    if (first < 0x80) return {first, 1};
    const std::size_t n = first & 0x7F;
    if (offset + 1 + n > data.size()) throw PEMError::asn1ParsingError("Length extends beyond data");
    if (n == 0) return {0, 1};
    std::int64_t length = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Checked before the shift, which keeps the result from overflowing or turning negative;
        // callers rely on that when they cast it to an unsigned size.
        if (length > (INT64_MAX >> 8)) throw PEMError::asn1ParsingError("Length too large");
        length = (length << 8) | data[offset + 1 + i];
    }
    return {length, n + 1};
}

std::string readFile(const std::string& path) {
    struct stat st {};
    // Any stat failure is reported as fileNotFound; a file that exists but can't be opened gets
    // readError below.
    if (::stat(path.c_str(), &st) != 0) throw PEMError::fileNotFound(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw PEMError::readError("Failed to read file at " + path + ": " + std::strerror(errno));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // Looks at the input stream, not at buffer: an empty file sets the fail bit on buffer only and
    // so isn't treated as a read error.
    if (in.bad()) throw PEMError::readError("Failed to read file at " + path + ": read failed");
    std::string text = buffer.str();
    if (!decodeUTF8(Bytes(text.begin(), text.end()))) {
        throw PEMError::readError("Failed to read file at " + path + ": the file is not UTF-8 text");
    }
    return text;
}

// Returns the decoded blocks of one label in text order, ignoring everything outside its markers.
// The result is never empty, which callers depend on when they call front(). One unterminated or
// undecodable block fails the whole call.
std::vector<Bytes> parsePEMBlocks(std::string_view text, PEMType type) {
    const std::string label(rawValue(type));
    // The dashes are part of the search text, so looking for "PRIVATE KEY" doesn't match a "BEGIN
    // EC PRIVATE KEY" line.
    const std::string begin = "-----BEGIN " + label + "-----";
    const std::string end = "-----END " + label + "-----";
    std::vector<Bytes> blocks;
    std::size_t pos = 0;
    while (true) {
        const std::size_t b = text.find(begin, pos);
        if (b == std::string_view::npos) break;
        const std::size_t bodyStart = b + begin.size();
        const std::size_t e = text.find(end, bodyStart);
        if (e == std::string_view::npos) throw PEMError::invalidPEMFormat("Missing end marker for " + label);
        std::string body;
        for (char c : text.substr(bodyStart, e - bodyStart)) {
            // Only line breaks and spaces are removed. A tab or a header line with a colon stays
            // in and makes the base64 decoding fail.
            if (c != '\n' && c != '\r' && c != ' ') body += c;
        }
        auto decoded = decodeBase64(body);
        if (!decoded) throw PEMError::base64DecodingFailed();
        blocks.push_back(std::move(*decoded));
        pos = e + end.size();
    }
    if (blocks.empty()) throw PEMError::noPEMBlockFound(type);
    return blocks;
}

std::vector<Bytes> parseCertificates(std::string_view pem) { return parsePEMBlocks(pem, PEMType::certificate); }
std::vector<Bytes> loadCertificates(const std::string& path) { return parseCertificates(readFile(path)); }
Bytes loadCertificate(const std::string& path) { return loadCertificates(path).front(); }

// Chooses by label, not by position in the text: PKCS#8 first, then SEC1. Blocks with other
// labels, such as certificates in the same file, don't get in the way.
SigningKey parsePrivateKey(std::string_view pem) {
    auto firstBlock = [&](PEMType type) -> std::optional<Bytes> {
        try {
            return parsePEMBlocks(pem, type).front();
        } catch (const PEMError&) {
            // A label whose blocks are absent or can't be decoded counts as not found, so the next
            // label is tried. Errors from the key parsers are raised outside this lambda and do
            // reach the caller.
            return std::nullopt;
        }
    };
    if (auto block = firstBlock(PEMType::privateKey)) return parsePrivateKeyFromPKCS8(*block);
    if (auto block = firstBlock(PEMType::ecPrivateKey)) return parseECPrivateKeyFromSEC1(*block);
    // RSA is looked for only to give a more specific error than "no block found".
    if (firstBlock(PEMType::rsaPrivateKey)) {
        throw PEMError::unsupportedKeyType("RSA keys are not supported. Use ECDSA (P-256, P-384) or Ed25519.");
    }
    throw PEMError::noPEMBlockFound(PEMType::privateKey);
}

SigningKey loadPrivateKey(const std::string& path) { return parsePrivateKey(readFile(path)); }

// The certificates stay as DER in file order. They are read first, so a problem with them is
// reported before the key file is opened.
CertificateAndKey loadCertificateAndKey(const std::string& certificatePath, const std::string& privateKeyPath) {
    auto chain = loadCertificates(certificatePath);
    auto key = loadPrivateKey(privateKeyPath);
    return {std::move(chain), std::move(key)};
}

// Parses in input order, and an exception from one certificate abandons the whole list. An empty
// list gives an empty result, whereas the PEM overload throws when the text has no certificate
// block.
std::vector<X509Certificate> parseCACertificates(const std::vector<Bytes>& der) {
    std::vector<X509Certificate> out;
    for (const auto& d : der) out.push_back(X509Certificate::parse(d));
    return out;
}

std::vector<X509Certificate> parseCACertificates(std::string_view pem) { return parseCACertificates(parseCertificates(pem)); }

// The string from readFile converts to a string_view, which selects the PEM overload, and it lives
// until that call has returned.
std::vector<X509Certificate> loadCACertificates(const std::string& path) { return parseCACertificates(readFile(path)); }

}  // namespace corvalis::x509::PEMLoader
