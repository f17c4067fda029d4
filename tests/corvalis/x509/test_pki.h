#pragma once
// A small PKI made with the openssl command line at test time (keys never committed).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvalis/x509/x509_certificate.h"
#include "openssl_cli.h"

namespace corvalis::x509::testing {

struct CertSpec {
    std::string name;
    std::string subject;          // "/CN=host" form
    std::string keyType = "P-256";  // "P-256", "P-384", "ED25519", "RSA"
    std::string issuer;           // name of the issuing spec; empty: self-signed
    std::string extensions;       // lines of the v3 extension section
    int days = 30;
    std::string digest = "sha256";
    std::string serial;           // hex; empty: random
    std::string reuseKeyOf;       // take the key of another spec
};

class TestPKI {
public:
    /// Creates the key (unless reused) and the certificate; returns its path.
    std::string make(const CertSpec& spec);
    [[nodiscard]] std::string certPath(const std::string& name) const { return dir_.file(name + ".crt"); }
    [[nodiscard]] std::string keyPath(const std::string& name) const { return dir_.file(name + ".key"); }
    [[nodiscard]] Bytes der(const std::string& name) const;
    [[nodiscard]] X509Certificate cert(const std::string& name) const { return X509Certificate::parse(der(name)); }
    [[nodiscard]] const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::map<std::string, CertSpec> specs_;
};

/// Whether `openssl verify -x509_strict -purpose sslserver` accepts the leaf for the host (IP
/// literals through -verify_ip), trusting the roots and given the intermediates as untrusted, at
/// the time given or now. The PEM files are paths; the bundles it writes go into dir.
bool opensslVerifyAccepts(const TempDir& dir, const std::vector<std::string>& rootPaths, const std::string& leafPath,
                          const std::vector<std::string>& intermediatePaths, const std::string& host,
                          std::optional<TimePoint> at = std::nullopt);

}  // namespace corvalis::x509::testing

#include "corvalis/x509/signing_key.h"

namespace corvalis::x509::testing {

/// A certificate written with our own DER writer and signed with our key, for
/// shapes openssl will not produce (duplicate extensions, odd encodings).
Bytes buildCertificate(const std::string& subjectCN, const std::string& issuerCN, const Bytes& subjectSpki,
                       const std::vector<Bytes>& extensions, const SigningKey& issuerKey, TimePoint notBefore,
                       TimePoint notAfter);

}  // namespace corvalis::x509::testing
