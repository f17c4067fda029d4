#pragma once
// Certificate chain validation: builds the chain from a leaf and the peer's
// intermediates to a trusted root and checks it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvalis/x509/x509_certificate.h"

namespace corvalis::x509 {

enum class RequiredEKU { serverAuth, clientAuth, codeSigning, emailProtection, timeStamping, ocspSigning };

/// The key purpose's dotted OID ("1.3.6.1.5.5.7.3.1" for serverAuth, ...).
std::string oid(RequiredEKU eku);
inline constexpr const char* anyExtendedKeyUsageOID = "2.5.29.37.0";

struct X509ValidationOptions {
    bool checkValidity = true;
    bool checkBasicConstraints = true;
    bool checkKeyUsage = true;
    bool checkExtendedKeyUsage = true;
    std::optional<RequiredEKU> requiredEKU;
    bool validateSANFormat = true;
    bool checkNameConstraints = true;
    /// The name the leaf must be valid for. A server certificate (requiredEKU
    /// serverAuth) always has its name checked: without a host name it fails.
    std::optional<std::string> hostname;
    TimePoint validationTime = currentTime();
    bool allowSelfSigned = false;
    /// The largest number of certificates above the leaf (at most 1000).
    std::int64_t maxChainDepth = 10;
};

/// The text that stands for the expected name when a server certificate is
/// checked without one.
inline constexpr const char* kNoServerNameText = "(no server name configured)";

struct ValidatedChain {
    /// Leaf first, then each issuer; never empty.
    std::vector<X509Certificate> chain;
    [[nodiscard]] const X509Certificate& leaf() const { return chain.front(); }
    [[nodiscard]] const X509Certificate* leafIssuer() const { return chain.size() > 1 ? &chain[1] : nullptr; }
    [[nodiscard]] const X509Certificate& root() const { return chain.back(); }
};

class X509Validator {
public:
    X509Validator(std::vector<X509Certificate> trustedRoots, X509ValidationOptions options)
        : trustedRoots_(std::move(trustedRoots)), options_(std::move(options)) {}

    /// Throws X509Error; returns the leaf-first chain ending at the anchor.
    [[nodiscard]] ValidatedChain buildValidatedChain(const X509Certificate& certificate,
                                                     const std::vector<X509Certificate>& intermediates) const;
    void validate(const X509Certificate& certificate, const std::vector<X509Certificate>& intermediates) const;
    /// One certificate without a chain: the leaf checks, host name, EKU and SAN syntax.
    void validateSingle(const X509Certificate& certificate) const;

    [[nodiscard]] const X509ValidationOptions& options() const { return options_; }

private:
    struct PathSearch;
    struct PreparedConstraints;

    /// Depth-first search over the issuer candidates; true once a path validated.
    bool searchPaths(PathSearch& search, std::vector<X509Certificate>& path) const;
    bool tryPath(PathSearch& search, const std::vector<X509Certificate>& path) const;
    /// Every check of a built path, in order; throws the first failure.
    void validatePath(const std::vector<X509Certificate>& chain, std::int64_t& comparisonsLeft) const;
    [[nodiscard]] const X509Certificate* trustedRootWithSameKey(const X509Certificate& certificate) const;
    [[nodiscard]] const X509Certificate* findIssuer(const X509Certificate& certificate,
                                                    const std::vector<const X509Certificate*>& candidates) const;
    /// `intermediatesBelow`: the CAs between this one and the leaf that count
    /// towards a path-length limit (self-issued ones do not).
    void checkCertificate(const X509Certificate& certificate, std::size_t depth, std::int64_t intermediatesBelow) const;
    void verifyChainSignatures(const std::vector<X509Certificate>& chain) const;
    void verifySignature(const X509Certificate& subject, const X509Certificate& issuer) const;
    void findTrustAnchor(const std::vector<X509Certificate>& chain) const;
    void checkExtendedKeyUsage(const X509Certificate& leaf) const;
    void checkLeafNames(const X509Certificate& leaf) const;

    // Name checks.
    void verifyHostname(const X509Certificate& leaf, const std::string& hostname) const;
    [[nodiscard]] static bool matchHostname(const std::string& pattern, const std::string& hostname);
    void validateSANFormatOf(const X509Certificate& leaf) const;
    [[nodiscard]] static bool isValidDNSName(const std::string& name);
    void verifyNameConstraints(const std::vector<X509Certificate>& chain, std::int64_t& comparisonsLeft) const;
    void verifyNameAgainstConstraints(const X509Certificate& certificate, const PreparedConstraints& constraints) const;

    friend struct X509ValidatorTestAccess;

    std::vector<X509Certificate> trustedRoots_;
    X509ValidationOptions options_;
};

/// The DNS identifiers a certificate presents: its SAN dNSNames when it has
/// any, else its subject commonName, else none.
std::vector<std::string> presentedDNSIdentifiers(const X509Certificate& certificate);

/// The most name comparisons (names times constraints of the same form,
/// summed over the chain; a constraint longer than 256 bytes counts once per
/// 256 bytes) one validation makes; a chain that needs more is refused.
inline constexpr std::int64_t kMaxNameConstraintComparisons = 1'000'000;
/// How many issuer candidates are tried for one certificate, and how many
/// whole paths one validation tries before giving up with the first path's error.
inline constexpr std::size_t kMaxIssuerCandidatesPerStep = 4;
inline constexpr std::size_t kMaxPathsTried = 16;

/// The 4 or 16 address bytes of an IPv4 or IPv6 literal; nothing for any other text.
std::optional<Bytes> parseIPAddressLiteral(const std::string& text);
/// Text form of 4 or 16 address bytes (8 or 32: address "/" mask).
std::string ipAddressText(const Bytes& bytes);

/// Checks that the issuer's key signed the subject certificate: the issuer key
/// must be P-256, P-384 or Ed25519 and fit the subject's signature algorithm.
void verifyCertificateSignature(const X509Certificate& subject, const X509Certificate& issuer);

class CertificateStore {
public:
    CertificateStore() = default;
    explicit CertificateStore(std::vector<X509Certificate> certificates) : certificates_(std::move(certificates)) {}

    void add(X509Certificate certificate) { certificates_.push_back(std::move(certificate)); }
    /// Parses and appends; a parse error leaves the store unchanged.
    void add(std::span<const std::uint8_t> derEncoded) { certificates_.push_back(X509Certificate::parse(derEncoded)); }
    [[nodiscard]] X509Validator validator(X509ValidationOptions options) const {
        return X509Validator(certificates_, std::move(options));
    }
    [[nodiscard]] const std::vector<X509Certificate>& all() const { return certificates_; }

private:
    std::vector<X509Certificate> certificates_;
};

}  // namespace corvalis::x509
