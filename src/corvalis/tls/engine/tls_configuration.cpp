#include "corvalis/tls/engine/tls_configuration.h"

#include "corvalis/x509/pem_loader.h"

namespace corvalis::tls {

TLSConfiguration TLSConfiguration::client(std::optional<std::string> serverName,
                                          std::vector<std::string> alpnProtocols) {
    TLSConfiguration configuration;
    configuration.serverName = std::move(serverName);
    configuration.alpnProtocols = std::move(alpnProtocols);
    return configuration;
}

TLSConfiguration TLSConfiguration::server(x509::SigningKey signingKey, std::vector<Bytes> certificateChain,
                                          std::vector<std::string> alpnProtocols) {
    TLSConfiguration configuration;
    configuration.signingKey = std::move(signingKey);
    configuration.certificateChain = std::move(certificateChain);
    configuration.alpnProtocols = std::move(alpnProtocols);
    return configuration;
}

std::vector<x509::X509Certificate> TLSConfiguration::effectiveTrustedRoots() const {
    if (trustedRootCertificates && !trustedRootCertificates->empty()) return *trustedRootCertificates;
    std::vector<x509::X509Certificate> roots;
    if (trustedCACertificates) {
        for (const Bytes& der : *trustedCACertificates) {
            try {
                roots.push_back(x509::X509Certificate::parse(der));
            } catch (const std::exception&) {
                // An anchor that does not parse is skipped.
            }
        }
    }
    return roots;
}

bool TLSConfiguration::hasCertificate() const {
    if (certificateChain && signingKey) return true;
    return certificatePath.has_value() && privateKeyPath.has_value();
}

void TLSConfiguration::loadFromPaths() {
    if (!certificatePath || !privateKeyPath) return;
    auto loaded = x509::PEMLoader::loadCertificateAndKey(*certificatePath, *privateKeyPath);
    certificateChain = std::move(loaded.certificateChain);
    signingKey = std::move(loaded.signingKey);
}

}  // namespace corvalis::tls
