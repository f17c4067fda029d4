/*
 * Runs the openssl command line to create keys and certificates as files in one temporary
 * directory, and reads them back as DER. make() records each spec under its name so that a later
 * certificate can name an earlier one as issuer or key source, which means those must be made
 * first. opensslVerifyAccepts() asks openssl for its verdict on a chain, and buildCertificate()
 * works apart from the directory, assembling and signing DER in memory.
 */
#include "test_pki.h"

#include <chrono>
#include <random>

#include "corvalis/x509/x509_validator.h"

namespace corvalis::x509::testing {

namespace {
// Gives "0x" and 24 hex digits, which is 12 bytes. The shift clears the top bit of the first 64,
// so the serial is positive without a padding byte. The generator is a shared static used without
// a lock.
std::string randomSerial() {
    static std::mt19937_64 rng{std::random_device{}()};
    char buf[40];
    std::snprintf(buf, sizeof buf, "0x%016llx%08x", static_cast<unsigned long long>(rng() >> 1),
                  static_cast<unsigned>(rng()));
    return buf;
}
}  // namespace

std::string TestPKI::make(const CertSpec& spec) {
    // Stored so that later specs can look up this key type. Making the same name again replaces
    // the entry and its files.
    specs_[spec.name] = spec;
    const std::string key = keyPath(spec.name);
    if (!spec.reuseKeyOf.empty()) {
        // The key is copied under this spec's own name, so everything that follows, including
        // certificates issued by it, finds it through keyPath(). keyType plays no part in this
        // branch.
        openssl({"pkey", "-in", keyPath(spec.reuseKeyOf), "-out", key});
    } else if (spec.keyType == "ED25519") {
        openssl({"genpkey", "-algorithm", "ED25519", "-out", key});
    } else if (spec.keyType == "RSA") {
        openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key});
    } else {
        // Any other keyType is passed on as a curve name, so "P-384" becomes
        // "ec_paramgen_curve:P-384".
        openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + spec.keyType, "-out", key});
    }
    const std::string cnf = dir_.file(spec.name + ".cnf");
    // The dn section stays empty because the subject comes from -subj. The ext section is written
    // even without extensions, since both signing commands refer to it.
    writeText(cnf, "[req]\ndistinguished_name=dn\n[dn]\n[ext]\n" + spec.extensions + "\n");
    const std::string out = certPath(spec.name);
    // The prefix makes openssl read the digits as hex; a bare number would be taken as decimal.
    const std::string serial = spec.serial.empty() ? randomSerial() : "0x" + spec.serial;
    std::string signerKeyType = spec.keyType;
    // The digest option depends on the key that signs, not on the key being certified. at() throws
    // if the issuer has not been made yet.
    if (!spec.issuer.empty()) signerKeyType = specs_.at(spec.issuer).keyType;
    if (!spec.reuseKeyOf.empty() && spec.issuer.empty()) signerKeyType = specs_.at(spec.reuseKeyOf).keyType;
    std::vector<std::string> digest;
    // Ed25519 fixes its own hashing, so no digest option is passed for it.
    if (signerKeyType != "ED25519") digest = {"-" + spec.digest};
    if (spec.issuer.empty()) {
        std::vector<std::string> args{"req", "-x509", "-new", "-key", key, "-subj", spec.subject, "-days",
                                      std::to_string(spec.days), "-config", cnf, "-extensions", "ext", "-set_serial",
                                      serial, "-out", out};
        args.insert(args.end(), digest.begin(), digest.end());
        openssl(args);
    } else {
        // Issuing takes two steps: the request carries the subject and public key, then the
        // issuer's key signs it. The extensions are read from the config file in the second step,
        // not from the request.
        const std::string csr = dir_.file(spec.name + ".csr");
        openssl({"req", "-new", "-key", key, "-subj", spec.subject, "-config", cnf, "-out", csr});
        std::vector<std::string> args{"x509", "-req", "-in", csr, "-CA", certPath(spec.issuer), "-CAkey",
                                      keyPath(spec.issuer), "-set_serial", serial, "-days", std::to_string(spec.days),
                                      "-extfile", cnf, "-extensions", "ext", "-out", out};
        args.insert(args.end(), digest.begin(), digest.end());
        openssl(args);
    }
    return out;
}

Bytes TestPKI::der(const std::string& name) const {
    const std::string derPath = dir_.file(name + ".der");
    openssl({"x509", "-in", certPath(name), "-outform", "DER", "-out", derPath});
    return readBytes(derPath);
}

bool opensslVerifyAccepts(const TempDir& dir, const std::vector<std::string>& rootPaths, const std::string& leafPath,
                          const std::vector<std::string>& intermediatePaths, const std::string& host,
                          std::optional<TimePoint> at) {
    std::string rootsText, untrustedText;
    // PEM certificates can simply follow one another in a file, so a list of paths becomes the
    // single file that each option takes.
    for (const auto& r : rootPaths) rootsText += readText(r);
    for (const auto& i : intermediatePaths) untrustedText += readText(i);
    // The file names are fixed, so calls that share a directory overwrite each other's bundles.
    const std::string rootsFile = dir.file("verify-roots.pem");
    const std::string untrustedFile = dir.file("verify-untrusted.pem");
    writeText(rootsFile, rootsText);
    const char* hostOption = parseIPAddressLiteral(host) ? "-verify_ip" : "-verify_hostname";
    std::vector<std::string> argv{"openssl", "verify", "-x509_strict", "-purpose", "sslserver", hostOption, host,
                                  "-CAfile", rootsFile};
    if (!untrustedText.empty()) {
        writeText(untrustedFile, untrustedText);
        argv.insert(argv.end(), {"-untrusted", untrustedFile});
    }
    if (at) {
        argv.insert(argv.end(), {"-attime", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                                at->time_since_epoch()).count())});
    }
    argv.push_back(leafPath);
    // A rejected chain is an ordinary answer here, so the exit code becomes the result.
    return runProcess(argv).exitCode == 0;
}

}  // namespace corvalis::x509::testing

#include "corvalis/x509/asn1_builder.h"
#include "der_builders.h"

namespace corvalis::x509::testing {

Bytes buildCertificate(const std::string& subjectCN, const std::string& issuerCN, const Bytes& subjectSpki,
                       const std::vector<Bytes>& extensions, const SigningKey& issuerKey, TimePoint notBefore,
                       TimePoint notAfter) {
    // Any kind other than the two curves gets the Ed25519 identifier.
    const char* algorithm = issuerKey.kind() == SigningKey::Kind::p256   ? "1.2.840.10045.4.3.2"
                            : issuerKey.kind() == SigningKey::Kind::p384 ? "1.2.840.10045.4.3.3"
                                                                         : "1.3.101.112";
    const Bytes algorithmId = ASN1Builder::sequence({ASN1Builder::objectIdentifier(OID(algorithm))});
    // The order is fixed by the X.509 structure. Version 2 is the encoded form of v3, and the
    // serial is the same for every certificate built here. Extensions are taken as given, so
    // duplicates and malformed values pass through.
    std::vector<Bytes> tbsParts{
        ASN1Builder::contextSpecific(0, ASN1Builder::integer(std::int64_t{2}), true),
        ASN1Builder::integer(std::int64_t{0x1234}),
        algorithmId,
        nameWithCN(issuerCN),
        ASN1Builder::sequence({ASN1Builder::utcTime(notBefore), ASN1Builder::utcTime(notAfter)}),
        nameWithCN(subjectCN),
        subjectSpki,
    };
    // X.509 does not allow an empty extension list, so the field is left out altogether.
    if (!extensions.empty()) tbsParts.push_back(ASN1Builder::contextSpecific(3, ASN1Builder::sequence(extensions), true));
    const Bytes tbs = ASN1Builder::sequence(tbsParts);
    // The signature covers exactly the bytes placed in the outer sequence below, and the same
    // algorithmId appears inside and outside so that the two agree.
    const Bytes signature = issuerKey.sign(tbs);
    return ASN1Builder::sequence({tbs, algorithmId, ASN1Builder::bitString(signature)});
}

}  // namespace corvalis::x509::testing
