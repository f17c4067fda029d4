// Chain validation time, ours next to OpenSSL's X509_verify_cert over the same
// certificates (written with our DER writer, P-256 keys):
//   - a 3-certificate chain (leaf, intermediate, trusted root);
//   - the same chain with the intermediate excluding 1000 DNS subtrees and the
//     leaf naming 1000 hosts: 1,000,000 comparisons, the most the budget allows;
//   - 2048 names against 2048 constraints, which the budget refuses.
// Both sides keep the root and the intermediate decoded across iterations and decode
// the leaf afresh in each (both keep what they work out on a certificate object).
// After the table it prints each case's ratio ours / OpenSSL.

#include <benchmark/benchmark.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvalis/x509/asn1_builder.h"
#include "corvalis/x509/signing_key.h"
#include "corvalis/x509/x509_validator.h"
#include "../../tests/corvalis/x509/der_builders.h"

using namespace corvalis::x509;

namespace {

using corvalis::x509::testing::extension;
using corvalis::x509::testing::nameWithCN;
using corvalis::x509::testing::p256SubjectPublicKeyInfo;

// Joins encoded pieces end to end with no header of its own. An implicitly tagged list needs this,
// since its context tag stands in place of the SEQUENCE header.
Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// In a GeneralName the DNS form is an implicit, primitive [2], so the characters are the content
// directly, with no string type inside.
Bytes dnsName(const std::string& name) {
    return ASN1Builder::encode(ASN1Tag::contextSpecific(2, false), Bytes(name.begin(), name.end()));
}

// Builds the part to be signed, signs exactly those DER bytes with the issuer's key and wraps both
// with the algorithm. The subject key only supplies the public key, so passing the same key twice
// gives a self-signed certificate.
Bytes certificate(const std::string& subject, const std::string& issuer, std::int64_t serial, const SigningKey& subjectKey,
                  const SigningKey& issuerKey, const std::vector<Bytes>& extensions) {
    // Validity is set around the moment of building, from one hour before to 24 hours after, so a
    // chain must be used by the process that made it.
    const TimePoint now = currentTime();
    // X.509 wants the same algorithm identifier inside the signed part and beside the signature,
    // hence one value used twice.
    const Bytes algorithm = ASN1Builder::sequence({ASN1Builder::objectIdentifier(OID("1.2.840.10045.4.3.2"))});
    // Version is written as 2, which means v3, the version that allows the extensions placed under
    // tag [3].
    const Bytes tbs = ASN1Builder::sequence({
        ASN1Builder::contextSpecific(0, ASN1Builder::integer(std::int64_t{2}), true),
        ASN1Builder::integer(serial),
        algorithm,
        nameWithCN(issuer),
        ASN1Builder::sequence({ASN1Builder::utcTime(now - std::chrono::hours(1)),
                               ASN1Builder::utcTime(now + std::chrono::hours(24))}),
        nameWithCN(subject),
        p256SubjectPublicKeyInfo(subjectKey),
        ASN1Builder::contextSpecific(3, ASN1Builder::sequence(extensions), true),
    });
    return ASN1Builder::sequence({tbs, algorithm, ASN1Builder::bitString(issuerKey.sign(tbs))});
}

// DER bytes rather than decoded objects, so each library decodes the same input for itself.
struct Chain {
    Bytes root, intermediate, leaf;
};

/// Root, intermediate (with `excludedCount` excluded DNS subtrees when not
/// zero) and a leaf for api.zone.example naming `nameCount` hosts in all.
Chain makeChain(std::size_t excludedCount, std::size_t nameCount) {
    const SigningKey rootKey = SigningKey::generateP256();
    const SigningKey intKey = SigningKey::generateP256();
    const SigningKey leafKey = SigningKey::generateP256();
    const Bytes caBC = ASN1Builder::sequence({ASN1Builder::boolean(true)});
    // Bits count from the high end: 0x06 sets bits 5 and 6, keyCertSign and cRLSign, and the one
    // bit left over is declared unused.
    const Bytes caKU = ASN1Builder::bitString(Bytes{0x06}, 1);
    // Fixed fillers, not hashes of the keys. What matters is that a certificate's authority
    // identifier equals its issuer's subject identifier: the leaf carries intId, the intermediate
    // rootId.
    const Bytes rootId(20, 0x11), intId(20, 0x22), leafId(20, 0x33);
    const auto aki = [](const Bytes& id) {
        return ASN1Builder::sequence({ASN1Builder::contextSpecific(0, id, false)});
    };
    Chain chain;
    chain.root = certificate("Bench Root", "Bench Root", 1, rootKey, rootKey,
                             {extension("2.5.29.19", true, caBC), extension("2.5.29.15", true, caKU),
                              extension("2.5.29.14", false, ASN1Builder::octetString(rootId))});
    std::vector<Bytes> intExtensions{extension("2.5.29.19", true, caBC), extension("2.5.29.15", true, caKU),
                                     extension("2.5.29.14", false, ASN1Builder::octetString(intId)),
                                     extension("2.5.29.35", false, aki(rootId))};
    // With no subtrees the extension is left out altogether, because the standard does not allow
    // an empty subtree list.
    if (excludedCount > 0) {
        std::vector<Bytes> subtrees;
        for (std::size_t i = 0; i < excludedCount; ++i) {
            // No leaf name lies under other.example, so no comparison ends in a match: the leaf
            // stays acceptable and every name has to be held against every subtree.
            subtrees.push_back(ASN1Builder::sequence({dnsName("x" + std::to_string(i) + ".other.example")}));
        }
        // Tag [1] holds the excluded subtrees; [0] would make them the permitted ones and turn the
        // leaf's names away.
        intExtensions.push_back(extension(
            "2.5.29.30", true, ASN1Builder::sequence({ASN1Builder::contextSpecific(1, concat(subtrees), true)})));
    }
    chain.intermediate = certificate("Bench Intermediate", "Bench Root", 2, intKey, rootKey, intExtensions);
    // The first name is the host both sides ask for, so the loop starts at 1: a count of 1000 adds
    // host1 to host999.
    std::vector<Bytes> names{dnsName("api.zone.example")};
    for (std::size_t i = 1; i < nameCount; ++i) names.push_back(dnsName("host" + std::to_string(i) + ".zone.example"));
    // The leaf allows digitalSignature (0x80 with 7 unused bits) and server authentication,
    // matching the server purpose both runs require.
    chain.leaf = certificate(
        "api.zone.example", "Bench Intermediate", 3, leafKey, intKey,
        {extension("2.5.29.15", true, ASN1Builder::bitString(Bytes{0x80}, 7)),
         extension("2.5.29.37", false, ASN1Builder::sequence({ASN1Builder::objectIdentifier(OID("1.3.6.1.5.5.7.3.1"))})),
         extension("2.5.29.17", false, ASN1Builder::sequence(names)), extension("2.5.29.14", false, ASN1Builder::octetString(leafId)),
         extension("2.5.29.35", false, aki(intId))});
    return chain;
}

// Decodes the issuers and sets up the validator before the timed loop. Each iteration then checks
// its verdict, so a case that accepts or refuses wrongly ends in an error instead of a time.
void runOurs(benchmark::State& state, const Chain& chain, bool expectAccepted) {
    const auto root = X509Certificate::parse(chain.root);
    const std::vector<X509Certificate> intermediates{X509Certificate::parse(chain.intermediate)};
    X509ValidationOptions options;
    options.requiredEKU = RequiredEKU::serverAuth;
    options.hostname = "api.zone.example";
    const X509Validator validator({root}, options);
    for (auto _ : state) {
        bool accepted = true;
        // Parsing sits inside the try as well, so a leaf refused while decoding counts as a
        // refusal just like one refused by the validator.
        try {
            const auto leaf = X509Certificate::parse(chain.leaf);
            benchmark::DoNotOptimize(validator.buildValidatedChain(leaf, intermediates));
        } catch (const X509Error&) {
            accepted = false;
        }
        if (accepted != expectAccepted) {
            state.SkipWithError("unexpected verdict");
            break;
        }
    }
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
// d2i_X509 moves the pointer it is given past what it read, so it gets a local copy. It returns
// null when the bytes do not decode.
X509Ptr openSSLCertificate(const Bytes& der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

// The counterpart of runOurs: same host, server purpose and verdict check, with the store and the
// untrusted stack built outside the timed loop.
void runOpenSSL(benchmark::State& state, const Chain& chain, bool expectAccepted) {
    auto root = openSSLCertificate(chain.root);
    auto intermediate = openSSLCertificate(chain.intermediate);
    auto leafTemplate = Bytes(chain.leaf);
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    // The store takes its own reference to the root, so `root` still releases only its own.
    X509_STORE_add_cert(store.get(), root.get());
    // The stack only borrows its certificates. sk_X509_free releases the stack alone; freeing the
    // elements too would release the intermediate twice.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                        [](STACK_OF(X509)* s) { sk_X509_free(s); });
    sk_X509_push(untrusted.get(), intermediate.get());
    for (auto _ : state) {
        // A fresh leaf each time: OpenSSL caches decoded extensions on the object.
        auto leaf = openSSLCertificate(leafTemplate);
        // Declared after the leaf, so it is destroyed first; the context points at the leaf
        // without owning it.
        std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
        X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get());
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
        X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
        X509_VERIFY_PARAM_set1_host(param, "api.zone.example", 0);
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
        // Only 1 means verified; zero and negative results both count as a refusal.
        const bool accepted = X509_verify_cert(ctx.get()) == 1;
        if (accepted != expectAccepted) {
            state.SkipWithError(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
            break;
        }
    }
}

// Each chain is built on first use and then kept, so key generation and signing stay out of the
// timed loops and both libraries get identical bytes.
const Chain& plainChain() {
    static const Chain chain = makeChain(0, 1);
    return chain;
}
const Chain& budgetChain() {
    static const Chain chain = makeChain(1000, 1000);
    return chain;
}
// 2048 by 2048 is 4,194,304 pairs, about four times budgetChain, and both sides are expected to
// refuse it.
const Chain& overBudgetChain() {
    static const Chain chain = makeChain(2048, 2048);
    return chain;
}

// The text after BM_Ours_ and BM_OpenSSL_ must be the same within a pair, since printRatios
// matches cases by it.
void BM_Ours_P256Chain(benchmark::State& state) { runOurs(state, plainChain(), true); }
void BM_OpenSSL_P256Chain(benchmark::State& state) { runOpenSSL(state, plainChain(), true); }
void BM_Ours_NameConstraints1000x1000(benchmark::State& state) { runOurs(state, budgetChain(), true); }
void BM_OpenSSL_NameConstraints1000x1000(benchmark::State& state) { runOpenSSL(state, budgetChain(), true); }
void BM_Ours_NameConstraints2048x2048Refused(benchmark::State& state) { runOurs(state, overBudgetChain(), false); }
void BM_OpenSSL_NameConstraints2048x2048Refused(benchmark::State& state) { runOpenSSL(state, overBudgetChain(), false); }

// Both halves of a pair need the same unit: the reporter divides times already converted to it, so
// mixing micro- and milliseconds would put the ratio off by 1000.
BENCHMARK(BM_Ours_P256Chain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSSL_P256Chain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_NameConstraints1000x1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSL_NameConstraints1000x1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_NameConstraints2048x2048Refused)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSL_NameConstraints2048x2048Refused)->Unit(benchmark::kMillisecond);

/// The console table, then ours / OpenSSL for every case both ran.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Prints as usual, then stores one time per case. With repetitions, plain runs overwrite one
    // another until the median replaces them.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // One run per case, or with --benchmark_repetitions the median of the repetitions.
        for (const Run& run : runs) {
            // A case that ended in SkipWithError has no usable time, so it gets no ratio.
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            Times& times = times_[run.run_name.function_name];
            // Once a median is stored, a plain run cannot replace it.
            if (times.fromMedian && !median) continue;
            times = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime(), median};
        }
    }

    void printRatios() const {
        std::printf("\nratio ours / OpenSSL X509_verify_cert (1.00 = as fast; goal <= 1.00)\n");
        for (const auto& [name, ours] : times_) {
            const std::string prefix = "BM_Ours_";
            // Searching back from position 0 can match only there, so this is a starts-with test;
            // it also passes over the OpenSSL entries, which are looked up as peers.
            if (name.rfind(prefix, 0) != 0) continue;
            const std::string which = name.substr(prefix.size());
            const auto peer = times_.find("BM_OpenSSL_" + which);
            // A filter or an error can leave a case without its peer. Zero times are skipped too,
            // as they are the divisors.
            if (peer == times_.end() || peer->second.real <= 0 || peer->second.cpu <= 0) continue;
            std::printf("  %-36s real %.2f  cpu %.2f\n", which.c_str(), ours.real / peer->second.real,
                        ours.cpu / peer->second.cpu);
        }
    }

private:
    struct Times {
        double real = 0;
        double cpu = 0;
        bool fromMedian = false;
    };
    // Keyed by function name, so repetitions of a case share one entry.
    std::map<std::string, Times> times_;
};

}  // namespace

// Written out instead of BENCHMARK_MAIN because the reporter must outlive the run to print its
// ratios.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows, so whatever is left is an error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
