/*
 * Builds endpoint configurations and settles which certificates, key and trust anchors they carry.
 * Identity comes either in memory or from two PEM paths, which loadFromPaths turns into the same
 * chain and key fields. The trust loaders all write to trustedRootCertificates, and the
 * effective-roots getters choose between that list, the DER anchors and the system store. Loading
 * can throw, so it is done before any field is changed.
 */
#include "corvalis/tls/engine/tls_configuration.h"

#include "corvalis/x509/pem_loader.h"
#include "corvalis/x509/system_trust_store.h"

namespace corvalis::tls {

TLSConfiguration TLSConfiguration::client(std::optional<std::string> serverName,
                                          std::vector<std::string> alpnProtocols) {
    // The list passed in replaces the default "h3", even when it is empty.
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

TLSConfiguration TLSConfiguration::server(std::string certificatePath, std::string privateKeyPath,
                                          std::vector<std::string> alpnProtocols) {
    TLSConfiguration configuration;
    configuration.certificatePath = std::move(certificatePath);
    configuration.privateKeyPath = std::move(privateKeyPath);
    configuration.alpnProtocols = std::move(alpnProtocols);
    // The paths must be set first, since loadFromPaths returns without doing anything if either is
    // missing.
    configuration.loadFromPaths();
    return configuration;
}

std::vector<x509::X509Certificate> TLSConfiguration::effectiveTrustedRoots() const {
    // The two sources are never merged: with one parsed root and two DER anchors, only the parsed
    // root is returned.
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

std::vector<x509::X509Certificate> TLSConfiguration::effectiveTrustedRootsWithSystemFallback() const {
    // This tests what was configured, not what parses. If every DER anchor is malformed the result
    // is empty, and trust does not widen to the system roots.
    if ((trustedRootCertificates && !trustedRootCertificates->empty()) ||
        (trustedCACertificates && !trustedCACertificates->empty())) {
        return effectiveTrustedRoots();
    }
    // Turning verification off skips only the system fallback; configured anchors are still
    // returned above.
    if (!verifyPeer) return {};
    return x509::SystemTrustStore::cachedOrLoadedRootsOrEmpty();
}

// Two paths are enough for true, even if the files have not been read yet.
bool TLSConfiguration::hasCertificate() const {
    if (certificateChain && signingKey) return true;
    return certificatePath.has_value() && privateKeyPath.has_value();
}

void TLSConfiguration::loadFromPaths() {
    if (!certificatePath || !privateKeyPath) return;
    if (certificateChain && signingKey) return;
    // Loading into a local first means a throw leaves both fields as they were. Chain and key are
    // then replaced together, even if one was already set, so they come from the same load.
    auto loaded = x509::PEMLoader::loadCertificateAndKey(*certificatePath, *privateKeyPath);
    certificateChain = std::move(loaded.certificateChain);
    signingKey = std::move(loaded.signingKey);
}

TLSConfiguration TLSConfiguration::withLoadedCertificates() const {
    TLSConfiguration copy = *this;
    copy.loadFromPaths();
    return copy;
}

namespace {

// Callers load the added roots before this runs, so a failed load leaves the list untouched. An
// empty load into an unset list leaves it set but empty, which the getters treat as not
// configured.
void appendRoots(std::optional<std::vector<x509::X509Certificate>>& roots, std::vector<x509::X509Certificate> added) {
    if (!roots) {
        roots = std::move(added);
        return;
    }
    roots->insert(roots->end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
}

}  // namespace

void TLSConfiguration::useSystemTrustStore(bool forceReload) {
    trustedRootCertificates = x509::SystemTrustStore::loadSystemRoots(forceReload);
}

void TLSConfiguration::addSystemTrustStore(bool forceReload) {
    appendRoots(trustedRootCertificates, x509::SystemTrustStore::loadSystemRoots(forceReload));
}

void TLSConfiguration::loadTrustedCAs(const PEMFile& file) {
    appendRoots(trustedRootCertificates, x509::PEMLoader::loadCACertificates(file.path));
}

void TLSConfiguration::loadTrustedCAs(PEMString pem) {
    appendRoots(trustedRootCertificates, x509::PEMLoader::parseCACertificates(pem.text));
}

void TLSConfiguration::addTrustedCAs(const std::vector<Bytes>& derEncoded) {
    appendRoots(trustedRootCertificates, x509::PEMLoader::parseCACertificates(derEncoded));
}

}  // namespace corvalis::tls
