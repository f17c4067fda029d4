#pragma once
// What one TLS 1.3 endpoint offers and trusts.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/tls/tls_code_points.h"
#include "corvalis/x509/revocation.h"
#include "corvalis/x509/signing_key.h"
#include "corvalis/x509/x509_certificate.h"

namespace corvalis::tls {

class ReplayProtection;

/// A caller's check of the peer's DER chain; its result (possibly empty) is kept as the
/// connection's validated peer information, and a thrown error fails the handshake.
using CertificateValidator = std::function<std::any(const std::vector<Bytes>&)>;

struct TLSConfiguration {
    std::vector<std::string> alpnProtocols{"h3"};
    std::optional<std::string> certificatePath;
    std::optional<std::string> privateKeyPath;
    std::optional<std::vector<Bytes>> certificateChain;
    std::optional<Bytes> privateKey;
    std::optional<x509::SigningKey> signingKey;
    bool verifyPeer = true;
    std::optional<std::vector<Bytes>> trustedCACertificates;
    std::optional<std::vector<x509::X509Certificate>> trustedRootCertificates;
    std::optional<Bytes> expectedPeerPublicKey;
    bool allowSelfSigned = false;
    std::optional<std::string> serverName;
    std::optional<Bytes> sessionTicket;
    std::uint32_t maxEarlyDataSize = 0;
    std::vector<NamedGroup> supportedGroups{NamedGroup::x25519, NamedGroup::secp256r1};
    /// The suites this endpoint negotiates, in its order of preference: a client offers them in
    /// this order, a server picks the first of them the client offers.
    std::vector<CipherSuite> cipherSuites{CipherSuite::tls_aes_128_gcm_sha256, CipherSuite::tls_aes_256_gcm_sha384,
                                          CipherSuite::tls_chacha20_poly1305_sha256};
    x509::RevocationCheckMode revocationCheckMode = x509::RevocationCheckMode::none();
    std::shared_ptr<x509::HTTPClient> revocationHTTPClient;
    std::shared_ptr<ReplayProtection> replayProtection;
    bool requireClientCertificate = false;
    CertificateValidator certificateValidator;

    static TLSConfiguration client(std::optional<std::string> serverName, std::vector<std::string> alpnProtocols);
    static TLSConfiguration server(x509::SigningKey signingKey, std::vector<Bytes> certificateChain,
                                   std::vector<std::string> alpnProtocols);
    /// A server whose chain and key are read now from the two PEM files; a failure is thrown.
    static TLSConfiguration server(std::string certificatePath, std::string privateKeyPath,
                                   std::vector<std::string> alpnProtocols);

    /// A PEM file of CA certificates, or PEM text itself, for loadTrustedCAs.
    struct PEMFile {
        std::string path;
    };
    struct PEMString {
        std::string_view text;
    };

    /// The trust anchors chain validation uses: the parsed roots when there are any, else the
    /// DER anchors that parse, else none.
    [[nodiscard]] std::vector<x509::X509Certificate> effectiveTrustedRoots() const;
    /// As effectiveTrustedRoots, but with no anchors configured a verifying endpoint falls back
    /// to the system roots (cached, loaded once). Never throws: a failed load gives no anchors.
    [[nodiscard]] std::vector<x509::X509Certificate> effectiveTrustedRootsWithSystemFallback() const;
    [[nodiscard]] bool hasCertificate() const;
    /// Reads the certificate chain and the private key from the two paths when both are set
    /// and the chain and key are not both loaded already. On a failure nothing changes.
    void loadFromPaths();
    /// A copy with the chain and key loaded from the two paths.
    [[nodiscard]] TLSConfiguration withLoadedCertificates() const;

    /// The trusted roots become the system roots (SystemTrustStoreError on failure, nothing changed).
    void useSystemTrustStore(bool forceReload = false);
    /// The system roots are appended to the trusted roots already set.
    void addSystemTrustStore(bool forceReload = false);
    /// Appends every CERTIFICATE of the PEM file or text to the trusted roots, in order. Every
    /// certificate is parsed first: the first that fails stops the load and nothing is added.
    void loadTrustedCAs(const PEMFile& file);
    void loadTrustedCAs(PEMString pem);
    /// The same for DER certificates.
    void addTrustedCAs(const std::vector<Bytes>& derEncoded);
};

}  // namespace corvalis::tls
