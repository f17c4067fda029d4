// PEM splitting, the private-key walks and CA certificate loading.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvalis/x509/pem_loader.h"

using namespace corvalis::x509;

namespace {
// The input reaches the PEM loader first as text, just as it stands, and then as base64 between
// well-formed markers. The second form lets arbitrary binary bytes reach the key parsing without
// the input having to be valid base64 itself. Each call has its own try block, so a refusal does
// not stop the later ones.
std::string base64(const std::uint8_t* data, std::size_t size) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        // Up to three bytes fill 24 bits, with missing ones as zero. The single byte 0x41 gives
        // 0x410000, whose first two six-bit groups are both 16, so the output is "QQ==".
        const std::uint32_t n = (static_cast<std::uint32_t>(data[i]) << 16) |
                                (i + 1 < size ? static_cast<std::uint32_t>(data[i + 1]) << 8 : 0) |
                                (i + 2 < size ? data[i + 2] : 0);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < size ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < size ? alphabet[n & 63] : '=';
    }
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        (void)PEMLoader::parsePrivateKey(text);
    } catch (const PEMLoader::PEMError&) {
    } catch (const corvalis::crypto::CryptoError&) {
    }
    try {
        (void)PEMLoader::parseCACertificates(text);
    } catch (const PEMLoader::PEMError&) {
    } catch (const X509Error&) {
    }
    // The key walks on the raw bytes too, as the body of a PKCS#8 and a SEC1 block.
    const std::string body = base64(data, size);
    // The body stays on one line, however long, and is an empty line for empty input.
    for (const char* label : {"PRIVATE KEY", "EC PRIVATE KEY"}) {
        const std::string pem = std::string("-----BEGIN ") + label + "-----\n" + body + "\n-----END " + label + "-----\n";
        try {
            (void)PEMLoader::parsePrivateKey(pem);
        } catch (const PEMLoader::PEMError&) {
        } catch (const corvalis::crypto::CryptoError&) {
        }
    }
    try {
        (void)PEMLoader::parseASN1Length({data, size}, 0);
    } catch (const PEMLoader::PEMError&) {
    }
    return 0;
}
