/*
 * Builds, encodes and decodes ClientHello and looks up its extensions. Both constructors and
 * decode end in the same main constructor, which enforces the session id limit. Decoding drops
 * cipher suites it does not know, so encoding a decoded message may not reproduce the received
 * bytes; anything that needs those exact bytes, such as a transcript hash, must keep the original.
 * The lookups return pointers into the extensions vector, which are valid only while it is
 * unchanged.
 */
#include "corvalis/tls/client_hello.h"

#include "corvalis/common/crypto/random.h"
#include "corvalis/tls/handshake_codec.h"
#include "corvalis/tls/tls_reader.h"
#include "corvalis/tls/tls_writer.h"

namespace corvalis::tls {

namespace {
Random freshRandom() {
    Random random{};
    crypto::fillRandom(random);
    return random;
}
}  // namespace

ClientHello::ClientHello(const Random& random, Bytes legacySessionID, std::vector<CipherSuite> cipherSuites,
                         std::vector<TLSExtension> extensions)
    : random(random),
      legacySessionID(std::move(legacySessionID)),
      cipherSuites(std::move(cipherSuites)),
      extensions(std::move(extensions)) {
    // this-> is needed: the plain name means the parameter, which has been moved from and no
    // longer tells the real length.
    if (this->legacySessionID.size() > TLSConstants::sessionIDMaxLength) {
        tlsPreconditionFailure("ClientHello session id longer than 32 bytes");
    }
}

// Delegates, so the session id check above applies here too.
ClientHello::ClientHello(Bytes legacySessionID, std::vector<CipherSuite> cipherSuites,
                         std::vector<TLSExtension> extensions)
    : ClientHello(freshRandom(), std::move(legacySessionID), std::move(cipherSuites), std::move(extensions)) {}

Bytes ClientHello::encode() const {
    TLSWriter writer(512);
    writer.writeUInt16(TLSConstants::legacyVersion);
    writer.writeBytes(random);
    writer.writeVector8(legacySessionID);
    // Each suite code takes 2 bytes, so three suites fill 6 bytes before the length prefix is
    // added.
    TLSWriter suites(2 * cipherSuites.size());
    for (const CipherSuite suite : cipherSuites) suites.writeUInt16(codeOf(suite));
    writer.writeVector16(suites.data());
    writer.writeUInt8(1);  // one compression method:
    writer.writeUInt8(0);  // null
    writer.writeVector16(TLSExtension::encodeExtensions(extensions, 256));
    return writer.finish();
}

Bytes ClientHello::encodeAsHandshake() const { return HandshakeCodec::encode(HandshakeType::clientHello, encode()); }

DecodeResult<ClientHello> ClientHello::decode(ByteSpan body) {
    TLSReader reader(body);
    CORVALIS_TLS_TRY(auto version, reader.readUInt16());
    // This field is the fixed legacy version; the versions really offered travel in the
    // supported_versions extension.
    if (version != TLSConstants::legacyVersion) return TLSDecodeError::unsupportedVersion(version);
    CORVALIS_TLS_TRY(auto randomBytes, reader.readSpan(TLSConstants::randomLength));
    CORVALIS_TLS_TRY(auto sessionID, reader.readVector8());
    // Checked here because the constructor treats an overlong id as a programming error, while bad
    // input from a peer must come back as a decode error.
    if (sessionID.size() > TLSConstants::sessionIDMaxLength) {
        return TLSDecodeError::invalidFormat("Invalid legacy session id length: " + std::to_string(sessionID.size()));
    }
    CORVALIS_TLS_TRY(auto suiteBytes, reader.readVector16());
    // At least one suite is required, and an odd length would make the loop below read one byte
    // past the end.
    if (suiteBytes.size() < 2 || suiteBytes.size() % 2 != 0) {
        return TLSDecodeError::invalidFormat("Invalid cipher suite length");
    }
    std::vector<CipherSuite> suites;
    for (std::size_t i = 0; i < suiteBytes.size(); i += 2) {
        // Two bytes form one big-endian code: 0x13 0x01 becomes 0x1301. If no code is known, the
        // list ends up empty and decoding still succeeds.
        if (const auto suite = cipherSuiteFromCode(static_cast<std::uint16_t>((suiteBytes[i] << 8) | suiteBytes[i + 1]))) {
            suites.push_back(*suite);
        }
    }
    CORVALIS_TLS_TRY(auto compression, reader.readVector8());
    if (compression.empty() || compression[0] != 0) return TLSDecodeError::invalidFormat("Invalid compression methods");
    CORVALIS_TLS_TRY(auto block, reader.readUInt16());
    CORVALIS_TLS_TRY(auto blockBytes, reader.readSpan(block));
    CORVALIS_TLS_TRY(auto extensions, TLSExtension::decodeExtensions(blockBytes));
    // The extension block must end the body, so leftover bytes are an error.
    if (reader.hasMore()) return trailingBytes("ClientHello", reader.remaining());
    Random random{};
    std::copy(randomBytes.begin(), randomBytes.end(), random.begin());
    return ClientHello(random, std::move(sessionID), std::move(suites), std::move(extensions));
}

// An extension of this type that holds another form is passed over and the search goes on, so null
// means that no key share in ClientHello form exists.
const KeyShareClientHello* ClientHello::keyShare() const noexcept {
    for (const TLSExtension& extension : extensions) {
        if (const auto* keyShare = extension.get<KeyShareExtension>()) {
            if (const auto* form = keyShare->clientHello()) return form;
        }
    }
    return nullptr;
}

const SupportedVersionsClientHello* ClientHello::supportedVersions() const noexcept {
    for (const TLSExtension& extension : extensions) {
        if (const auto* versions = extension.get<SupportedVersionsExtension>()) {
            if (const auto* form = versions->clientHello()) return form;
        }
    }
    return nullptr;
}

const ALPNExtension* ClientHello::alpn() const noexcept { return findExtension<ALPNExtension>(); }

const SupportedGroupsExtension* ClientHello::supportedGroups() const noexcept {
    return findExtension<SupportedGroupsExtension>();
}

// Points at the raw parameter bytes, which are not parsed here. Null means the extension is
// absent, as opposed to present with empty data.
const Bytes* ClientHello::quicTransportParameters() const noexcept {
    const auto* parameters = findExtension<QUICTransportParametersExtension>();
    return parameters != nullptr ? &parameters->data : nullptr;
}

// Searches like keyShare: only the form that offers PSKs counts, and any other form is skipped.
const OfferedPsks* ClientHello::preSharedKey() const noexcept {
    for (const TLSExtension& extension : extensions) {
        if (const auto* psk = extension.get<PreSharedKeyExtension>()) {
            if (const auto* form = psk->clientHello()) return form;
        }
    }
    return nullptr;
}

// Presence alone is the signal; the extension's content is not examined.
bool ClientHello::earlyData() const noexcept { return findExtension<EarlyDataExtension>() != nullptr; }

}  // namespace corvalis::tls
