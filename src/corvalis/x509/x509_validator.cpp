/*
 * Builds a chain from a certificate to a trusted root and decides whether it holds. A depth-first
 * search extends the path one issuer at a time, taking issuers from the supplied intermediates and
 * the trusted roots, and hands each finished path to validatePath. That runs the per-certificate
 * checks, then signatures, name constraints, the trust anchor and finally the leaf's names and
 * usages. A failed path sends the search back to the next issuer; the first error is remembered
 * and thrown if no path succeeds. Path count, issuers per step, depth and name-constraint
 * comparisons are all bounded.
 */
#include "corvalis/x509/x509_validator.h"

#include <algorithm>

#include "corvalis/common/crypto/digest.h"
#include "corvalis/x509/signing_key.h"

namespace corvalis::x509 {

// The final return is reached only by a value outside the named enumerators.
std::string oid(RequiredEKU eku) {
    switch (eku) {
        case RequiredEKU::serverAuth: return "1.3.6.1.5.5.7.3.1";
        case RequiredEKU::clientAuth: return "1.3.6.1.5.5.7.3.2";
        case RequiredEKU::codeSigning: return "1.3.6.1.5.5.7.3.3";
        case RequiredEKU::emailProtection: return "1.3.6.1.5.5.7.3.4";
        case RequiredEKU::timeStamping: return "1.3.6.1.5.5.7.3.8";
        case RequiredEKU::ocspSigning: return "1.3.6.1.5.5.7.3.9";
    }
    return {};
}

namespace {

// Caps the configured chain depth, which also bounds how deep searchPaths can recurse.
constexpr std::int64_t kDepthCeiling = 1000;

// Consulted only for critical extensions; an unlisted extension that is not critical is ignored.
bool isUnderstoodExtension(const std::string& dotted) {
    static const char* const understood[] = {
        "2.5.29.19",          // basicConstraints
        "2.5.29.15",          // keyUsage
        "2.5.29.37",          // extKeyUsage
        "2.5.29.17",          // subjectAltName
        "2.5.29.18",          // issuerAltName
        "2.5.29.30",          // nameConstraints
        "2.5.29.14",          // subjectKeyIdentifier
        "2.5.29.35",          // authorityKeyIdentifier
        "2.5.29.32",          // certificatePolicies
        "2.5.29.36",          // policyConstraints
        "2.5.29.54",          // inhibitAnyPolicy
        "2.5.29.31",          // cRLDistributionPoints
        "1.3.6.1.5.5.7.1.1",  // authorityInfoAccess
    };
    for (const char* known : understood) {
        if (dotted == known) return true;
    }
    return false;
}

// Keys are compared as encoded bytes. An empty key matches nothing, so two certificates without
// key bytes are not taken for the same one.
bool sameSubjectAndKey(const X509Certificate& a, const X509Certificate& b) {
    return !a.subjectPublicKeyInfoDER().empty() && a.subjectPublicKeyInfoDER() == b.subjectPublicKeyInfoDER() &&
           a.subject() == b.subject();
}

// Identifies a certificate already in the path during loop detection. The key plays no part, so
// two CA certificates with one subject but different serials can both appear.
bool sameSubjectAndSerial(const X509Certificate& a, const X509Certificate& b) {
    return a.subject() == b.subject() && a.serialNumber() == b.serialNumber();
}

/// Self-issued (issuer name equals subject name) and signed by its own key. A
/// self-issued certificate that its own key does not verify (a CA key
/// rollover link) is an ordinary certificate of the chain.
bool isSelfSignedByOwnKey(const X509Certificate& certificate) {
    if (!certificate.isSelfSigned()) return false;
    // A failed check is an answer here, not an error; exceptions other than X509Error still reach
    // the caller.
    try {
        certificate.verifySignedByOwnKey();
        return true;
    } catch (const X509Error&) {
        return false;
    }
}

/// The extensions the validator relies on: each must decode when present. The two whose
/// lists can be long are decoded once per certificate and kept.
struct ReliedOnExtension {
    const char* oid;
    // Receives both the certificate and the raw value, so an entry can decode the bytes directly
    // or go through the certificate's shared copy.
    bool (*decodes)(const X509Certificate&, const Bytes&);
};
// Decodes only to see whether it works and drops the result. Just ASN1Error counts as malformed;
// other exceptions pass through.
template <typename T>
bool decodesAs(const X509Certificate&, const Bytes& value) {
    try {
        (void)T::decode(value);
        return true;
    } catch (const ASN1Error&) {
        return false;
    }
}
const ReliedOnExtension kReliedOnExtensions[] = {
    {"2.5.29.19", decodesAs<BasicConstraints>},
    {"2.5.29.15", decodesAs<KeyUsage>},
    {"2.5.29.37", decodesAs<ExtendedKeyUsage>},
    {"2.5.29.17", [](const X509Certificate& c, const Bytes&) { return c.sharedSubjectAlternativeNames() != nullptr; }},
    {"2.5.29.30", [](const X509Certificate& c, const Bytes&) { return c.sharedNameConstraints() != nullptr; }},
    {"2.5.29.35", decodesAs<AuthorityKeyIdentifier>},
    {"2.5.29.14", decodesAs<SubjectKeyIdentifier>},
};

/// RFC 5280 section 4.2: an extension appears at most once, and the ones the
/// checks read must decode (and hold what the RFC requires them to hold): one
/// that does not is never read as absent. A critical extension that is not
/// understood rejects the certificate.
void checkExtensions(const X509Certificate& certificate) {
    const auto& extensions = certificate.extensions();
    std::vector<std::string> names;
    names.reserve(extensions.size());
    for (const auto& extension : extensions) names.push_back(extension.oid.dotNotation());
    // Sorted, so a certificate with very many extensions costs n log n here.
    std::vector<std::pair<std::string, std::size_t>> dotted;
    dotted.reserve(extensions.size());
    for (std::size_t i = 0; i < extensions.size(); ++i) dotted.emplace_back(names[i], i);
    // Pairs sort by OID and then by position, so repeats become neighbours with the earliest
    // position first.
    std::sort(dotted.begin(), dotted.end());
    std::optional<std::pair<std::string, std::size_t>> repeated;
    // For the order B, A, A, B the sorted pairs are A1, A2, B0, B3: A is found first, then B
    // replaces it because position 0 comes before 1. Writing i + 1 < size also keeps an empty list
    // from wrapping around.
    for (std::size_t i = 0; i + 1 < dotted.size(); ++i) {
        // The first repeated OID in certificate order names the error.
        if (dotted[i].first == dotted[i + 1].first && (!repeated || dotted[i].second < repeated->second)) {
            repeated = dotted[i];
        }
    }
    if (repeated) throw X509Error::invalidExtension(repeated->first, "extension appears more than once");
    // Applies whether or not the extension is critical, and runs before the critical check, so a
    // malformed value is reported first.
    for (std::size_t i = 0; i < extensions.size(); ++i) {
        for (const auto& relied : kReliedOnExtensions) {
            if (names[i] == relied.oid && !relied.decodes(certificate, extensions[i].value)) {
                throw X509Error::invalidExtension(names[i], "malformed value");
            }
        }
    }
    for (std::size_t i = 0; i < extensions.size(); ++i) {
        if (extensions[i].critical && !isUnderstoodExtension(names[i])) {
            throw X509Error::invalidExtension(names[i], "unrecognised critical extension");
        }
    }
}

}  // namespace

// State of one buildValidatedChain call, shared by all levels of the recursion. The candidates
// point into the caller's intermediates and the validator's roots, so neither may change during
// the search.
struct X509Validator::PathSearch {
    std::vector<const X509Certificate*> candidates;
    std::int64_t maxDepth = 0;
    std::size_t pathsTried = 0;
    // One budget for the whole search, not one per path; otherwise trying many paths would
    // multiply the permitted work.
    std::int64_t comparisonsLeft = kMaxNameConstraintComparisons;
    std::optional<X509Error> firstError;
    std::optional<ValidatedChain> result;
};

const X509Certificate* X509Validator::trustedRootWithSameKey(const X509Certificate& certificate) const {
    for (const auto& root : trustedRoots_) {
        if (sameSubjectAndKey(root, certificate)) return &root;
    }
    return nullptr;
}

// Picks the likeliest issuer among candidates whose subject matches: first by key identifier, then
// by serial number, else the first in order. It is a preference, not a proof, since the signature
// is checked later. Returns null only when no subject matches.
const X509Certificate* X509Validator::findIssuer(const X509Certificate& certificate,
                                                 const std::vector<const X509Certificate*>& candidates) const {
    std::vector<const X509Certificate*> kept;
    for (const auto* c : candidates) {
        if (c->subject() == certificate.issuer()) kept.push_back(c);
    }
    if (kept.empty()) return nullptr;
    if (kept.size() == 1) return kept.front();
    const auto aki = certificate.authorityKeyIdentifier();
    if (!aki) return kept.front();
    if (aki->keyIdentifier) {
        for (const auto* c : kept) {
            const auto ski = c->subjectKeyIdentifier();
            if (ski && ski->keyIdentifier == *aki->keyIdentifier) return c;
        }
    }
    if (aki->authorityCertSerialNumber) {
        // The extension holds the INTEGER's content; compare as magnitudes.
        Bytes wanted = *aki->authorityCertSerialNumber;
        // DER puts a zero octet before a magnitude whose top bit is set, so 00 9A becomes 9A. The
        // size test keeps a lone 00, the encoding of zero.
        if (wanted.size() >= 2 && wanted[0] == 0x00) wanted.erase(wanted.begin());
        for (const auto* c : kept) {
            if (c->serialNumber() == wanted) return c;
        }
    }
    return kept.front();
}

// Counts the attempt before validating, so failures use up the limit too. Only X509Error means
// "try another path"; other exceptions end the search.
bool X509Validator::tryPath(PathSearch& search, const std::vector<X509Certificate>& path) const {
    ++search.pathsTried;
    try {
        validatePath(path, search.comparisonsLeft);
        search.result = ValidatedChain{path};
        return true;
    } catch (const X509Error& e) {
        // Preferred issuers are tried first, so the first error usually describes the most
        // plausible path and later ones do not replace it.
        if (!search.firstError) search.firstError = e;
        return false;
    }
}

// Extends the path from its last certificate and returns true once a path validates, leaving the
// result in search. When it returns false the path is as it was on entry, which the caller's loop
// relies on.
bool X509Validator::searchPaths(PathSearch& search, std::vector<X509Certificate>& path) const {
    if (search.pathsTried >= kMaxPathsTried) return false;
    // A certificate with a trusted root's subject and key is that root: the
    // anchor's own copy stands in the chain, never the peer's.
    if (const X509Certificate* root = trustedRootWithSameKey(path.back())) {
        // Kept so that the peer's certificate can be put back after the root has stood in for it.
        const X509Certificate sent = path.back();
        path.back() = *root;
        const bool found = tryPath(search, path);
        path.back() = sent;
        return found;
    }
    const X509Certificate current = path.back();
    // A certificate its own key verifies has no issuer further up, so the path is complete and
    // validatePath decides on its trust.
    if (isSelfSignedByOwnKey(current)) return tryPath(search, path);
    // Past the depth limit: the path's own checks reject it.
    if (static_cast<std::int64_t>(path.size()) > search.maxDepth + 1) return tryPath(search, path);

    std::vector<const X509Certificate*> named;
    for (const auto* c : search.candidates) {
        if (c->subject() == current.issuer()) named.push_back(c);
    }
    if (named.empty()) {
        // A self-issued certificate nobody else issued ends the path; its own
        // signature is checked with the path.
        if (current.isSelfSigned()) return tryPath(search, path);
        // A root with this subject but another key exists, so the path is validated for its own
        // error rather than reported as a missing issuer.
        const bool rootNamed = std::any_of(trustedRoots_.begin(), trustedRoots_.end(),
                                           [&](const X509Certificate& r) { return r.subject() == current.subject(); });
        if (rootNamed) return tryPath(search, path);
        // A dead end counts as a tried path, so it also draws on the limit.
        ++search.pathsTried;
        if (!search.firstError) search.firstError = X509Error::issuerNotFound(current.issuer().string());
        return false;
    }
    // Issuers not yet in the path: the preferred one (key identifiers, serial
    // number) first, then the others in candidate order.
    std::vector<const X509Certificate*> fresh;
    for (const auto* c : named) {
        const bool inPath =
            std::any_of(path.begin(), path.end(), [&](const X509Certificate& p) { return sameSubjectAndSerial(p, *c); });
        if (!inPath) fresh.push_back(c);
    }
    // Only certificates already in the path (a loop, or a self-issued
    // certificate naming itself): the path ends here.
    if (fresh.empty()) return tryPath(search, path);
    // Every entry in fresh has the right subject, so findIssuer cannot return null here. With A,
    // B, C and C preferred, the order becomes C, A, B.
    if (const X509Certificate* preferred = findIssuer(current, fresh); preferred != fresh.front()) {
        fresh.erase(std::find(fresh.begin(), fresh.end(), preferred));
        fresh.insert(fresh.begin(), preferred);
    }
    // Cut only after the preferred issuer has moved to the front, or it could be dropped.
    if (fresh.size() > kMaxIssuerCandidatesPerStep) fresh.resize(kMaxIssuerCandidatesPerStep);
    for (const auto* issuer : fresh) {
        if (search.pathsTried >= kMaxPathsTried) break;
        path.push_back(*issuer);
        if (searchPaths(search, path)) return true;
        // Removes the failed issuer so that the next one is placed directly above the same
        // certificate.
        path.pop_back();
    }
    return false;
}

// Depth 0 means the leaf, and anything higher is treated as a CA. The count intermediatesBelow
// comes from validatePath and leaves out the leaf and self-issued certificates.
void X509Validator::checkCertificate(const X509Certificate& certificate, std::size_t depth,
                                     std::int64_t intermediatesBelow) const {
    if (options_.checkValidity) {
        const auto& v = certificate.validity();
        // Both ends of the validity period are inclusive: a time equal to notBefore or notAfter
        // passes.
        if (options_.validationTime < v.notBefore) throw X509Error::certificateNotYetValid(v.notBefore);
        if (options_.validationTime > v.notAfter) throw X509Error::certificateExpired(v.notAfter);
    }
    const bool isCA = depth > 0;
    if (options_.checkBasicConstraints && isCA) {
        const auto bc = certificate.basicConstraints();
        if (!bc || !bc->isCA) throw X509Error::notCA();
        // With leaf, I1 and I2 where I2 has a limit of 0, one intermediate lies below I2, so 0 < 1
        // rejects the chain.
        if (bc->pathLenConstraint && *bc->pathLenConstraint < intermediatesBelow) {
            throw X509Error::pathLengthExceeded(*bc->pathLenConstraint, intermediatesBelow);
        }
    }
    if (options_.checkKeyUsage) {
        // A certificate without the keyUsage extension is not restricted by it and passes.
        if (const auto ku = certificate.keyUsage()) {
            if (isCA && !ku->keyCertSign()) throw X509Error::invalidKeyUsage("CA certificate missing keyCertSign");
            if (!isCA && !ku->digitalSignature()) throw X509Error::invalidKeyUsage("Certificate missing digitalSignature");
        }
    }
    // Runs whatever the options say. validatePath checks every certificate this way before the
    // name and usage steps read their extensions.
    checkExtensions(certificate);
}

// The subject's signature algorithm decides which kind of key the issuer must hold. The issuer key
// is extracted first, so an unusable key is reported even if the algorithm is unsupported as well.
void verifyCertificateSignature(const X509Certificate& subject, const X509Certificate& issuer) {
    std::optional<VerificationKey> key;
    try {
        key = issuer.extractPublicKey();
    } catch (const std::exception& e) {
        throw X509Error::invalidPublicKey(std::string("Failed to extract issuer public key: ") + e.what());
    }
    const auto known = knownOIDFromOID(subject.signatureAlgorithm().algorithm());
    VerificationKey::Kind needed;
    if (known == KnownOID::ecdsaWithSHA256) {
        needed = VerificationKey::Kind::p256;
    } else if (known == KnownOID::ecdsaWithSHA384) {
        needed = VerificationKey::Kind::p384;
    } else if (known == KnownOID::ed25519) {
        needed = VerificationKey::Kind::ed25519;
    } else {
        throw X509Error::unsupportedSignatureAlgorithm(subject.signatureAlgorithm().algorithm().dotNotation());
    }
    // Checked before verifying: ecdsaWithSHA256 with a P-384 issuer key stops here as a mismatch,
    // not as a bad signature.
    if (key->kind() != needed) throw X509Error::signatureAlgorithmMismatch();
    bool valid = false;
    try {
        valid = key->verify(subject.signatureValue(), subject.tbsCertificateBytes());
    } catch (const X509Error&) {
        throw;
    } catch (const std::exception& e) {
        throw X509Error::signatureVerificationFailed(e.what());
    }
    if (!valid) throw X509Error::signatureVerificationFailed("Signature is invalid");
}

void X509Validator::verifySignature(const X509Certificate& subject, const X509Certificate& issuer) const {
    verifyCertificateSignature(subject, issuer);
}

// Expects the leaf first and each issuer right after its subject. The chain must not be empty,
// because back() is read; paths from the search start with the leaf, so that holds.
void X509Validator::verifyChainSignatures(const std::vector<X509Certificate>& chain) const {
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) verifySignature(chain[i], chain[i + 1]);
    // The last certificate has no issuer in the chain. If self-issued, it must verify with its own
    // key; otherwise it rests on findTrustAnchor alone.
    if (chain.back().isSelfSigned()) chain.back().verifySignedByOwnKey();
}

// Accepts the chain when its last certificate has the subject and key of a trusted root. Whole
// certificates are not compared, so a reissued root with the same name and key still matches.
void X509Validator::findTrustAnchor(const std::vector<X509Certificate>& chain) const {
    if (chain.empty()) throw X509Error::emptyChain();
    const X509Certificate& last = chain.back();
    const Bytes& lastKey = last.subjectPublicKeyInfoDER();
    std::optional<AuthorityKeyIdentifier> belowAKI;
    if (chain.size() >= 2) belowAKI = chain[chain.size() - 2].authorityKeyIdentifier();
    for (const auto& root : trustedRoots_) {
        const Bytes& rootKey = root.subjectPublicKeyInfoDER();
        if (rootKey.empty() || lastKey.empty() || rootKey != lastKey) continue;
        if (!(root.subject() == last.subject())) continue;
        // Compares the identifier that the certificate below names with the root's own. If either
        // is absent the root stays acceptable; a mismatch moves on to the next root.
        if (belowAKI && belowAKI->keyIdentifier) {
            const auto ski = root.subjectKeyIdentifier();
            if (ski && ski->keyIdentifier != *belowAKI->keyIdentifier) continue;
        }
        return;
    }
    // With allowSelfSigned, a self-issued end of the chain is enough without a matching root. Its
    // own signature was already verified in verifyChainSignatures.
    if (last.isSelfSigned() && options_.allowSelfSigned) return;
    if (chain.size() == 1 && last.isSelfSigned()) throw X509Error::selfSignedNotTrusted();
    throw X509Error::untrustedRoot();
}

void X509Validator::checkExtendedKeyUsage(const X509Certificate& leaf) const {
    if (!options_.requiredEKU) return;
    const auto eku = leaf.extendedKeyUsage();
    // No extended key usage extension means no restriction, so the requirement counts as met.
    if (!eku) return;
    const std::string required = oid(*options_.requiredEKU);
    if (eku->contains(required)) return;
    std::vector<std::string> found;
    for (const auto& p : eku->purposes) found.push_back(p.dotNotation());
    throw X509Error::invalidExtendedKeyUsage(required, std::move(found));
}

void X509Validator::checkLeafNames(const X509Certificate& leaf) const {
    if (options_.hostname) {
        verifyHostname(leaf, *options_.hostname);
    } else if (options_.requiredEKU == RequiredEKU::serverAuth) {
        // A server's certificate proves nothing without the name it must be valid for.
        throw X509Error::hostnameMismatch(kNoServerNameText, presentedDNSIdentifiers(leaf));
    }
    if (options_.checkExtendedKeyUsage) checkExtendedKeyUsage(leaf);
    if (options_.validateSANFormat) validateSANFormatOf(leaf);
}

void X509Validator::validatePath(const std::vector<X509Certificate>& chain, std::int64_t& comparisonsLeft) const {
    // A negative setting becomes 0, which allows the leaf alone. At 3, up to four certificates
    // pass.
    const std::int64_t maxDepth = std::clamp<std::int64_t>(options_.maxChainDepth, 0, kDepthCeiling);
    if (static_cast<std::int64_t>(chain.size()) > maxDepth + 1) {
        throw X509Error::pathLengthExceeded(maxDepth, static_cast<std::int64_t>(chain.size()) - 1);
    }
    // RFC 5280 section 6.1.4 (l): self-issued CAs do not count towards a path-length limit.
    std::int64_t intermediatesBelow = 0;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        // The counter rises after the check, so a certificate does not count itself: leaf, I1, I2
        // and root see 0, 0, 1 and 2 when none of them is self-issued.
        checkCertificate(chain[i], i, intermediatesBelow);
        if (i > 0 && !chain[i].isSelfSigned()) ++intermediatesBelow;
    }
    verifyChainSignatures(chain);
    // Draws on the caller's budget by reference, so what this path uses is gone for the paths
    // tried after it.
    if (options_.checkNameConstraints) verifyNameConstraints(chain, comparisonsLeft);
    findTrustAnchor(chain);
    checkLeafNames(chain.front());
}

// Returns the path that validated, with the anchor's own copy at the end if a trusted root was
// reached.
ValidatedChain X509Validator::buildValidatedChain(const X509Certificate& certificate,
                                                  const std::vector<X509Certificate>& intermediates) const {
    PathSearch search;
    search.maxDepth = std::clamp<std::int64_t>(options_.maxChainDepth, 0, kDepthCeiling);
    // Intermediates go in before roots, which sets the order of issuers that findIssuer does not
    // prefer.
    for (const auto& c : intermediates) search.candidates.push_back(&c);
    for (const auto& c : trustedRoots_) search.candidates.push_back(&c);
    std::vector<X509Certificate> path{certificate};
    if (searchPaths(search, path)) return std::move(*search.result);
    if (search.firstError) throw *search.firstError;
    // Fallback for a search that ended without recording an error.
    throw X509Error::untrustedRoot();
}

void X509Validator::validate(const X509Certificate& certificate, const std::vector<X509Certificate>& intermediates) const {
    (void)buildValidatedChain(certificate, intermediates);
}

// Applies the leaf rules to one certificate by itself. No issuer, signature or trust anchor is
// looked at, so success says nothing about who issued it.
void X509Validator::validateSingle(const X509Certificate& certificate) const {
    checkCertificate(certificate, 0, 0);
    checkLeafNames(certificate);
}

}  // namespace corvalis::x509
