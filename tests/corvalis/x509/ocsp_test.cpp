// OCSP requests answered by `openssl ocsp`, the acceptance checks, and the
// revocation checker's modes, online against `openssl ocsp -port` on 127.0.0.1.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "corvalis/x509/asn1_parser.h"
#include "corvalis/x509/curl_http_client.h"
#include "corvalis/x509/revocation_checker.h"
#include "test_pki.h"

namespace corvalis::x509 {
namespace {

using testing::openssl;

// Runs OCSP responses through the library's verifier and the revocation checker, with openssl as
// the responder. The fixture builds one small PKI and an openssl index for the whole suite; a test
// then has a request answered for a chosen certificate and signer, and checks the status or the
// error text. Some tests alter bytes of a response at offsets found by parsing it, others replace
// the network with a scripted client, and the last one talks to a live responder. The port is
// chosen before the certificates are made, because its number is written into them, and that
// responder must later listen on it.
const std::string kOCSPCA = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash";

// Binds to port 0 on the loopback address, which makes the system pick an unused port, then reads
// the choice back with getsockname. The socket is closed again so that the responder can bind the
// port itself.
int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the structure leaves sin_port at 0, which is the request for any free port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

/// Waits (bounded) until the responder says it listens; a probe connection
/// would hold up the one-at-a-time responder.
bool waitForListening(const std::string& logPath) {
    // 100 tries with 50 ms between them bound the wait to about five seconds.
    for (int i = 0; i < 100; ++i) {
        try {
            // The log may not be readable at first, so a read that throws counts as not listening
            // yet and the loop goes on.
            if (testing::readText(logPath).find("waiting for OCSP client connections") != std::string::npos) return true;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Holds the PKI shared by the tests and the three steps most of them are made of: answer() gets a
// response from openssl, verify() checks it against the suite's CA, and failure() turns the error
// into text to compare. GoogleTest creates a new fixture object for each test, so what should
// outlast one is static.
class OCSPTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. Certificates and index.txt have to agree: the
    // serials 1001 and 1002 given here are the keys by which openssl looks up a status there.
    static void SetUpTestSuite() {
        // Comes first because the port goes into the responder URL of the certificates below, and
        // a certificate cannot be changed once signed.
        port_ = freePort();
        pki_ = new testing::TestPKI();
        auto& p = *pki_;
        const std::string aia = "\nauthorityInfoAccess=OCSP;URI:http://127.0.0.1:" + std::to_string(port_) + "/";
        p.make({.name = "ca", .subject = "/CN=OCSP Test CA", .extensions = kOCSPCA, .days = 365});
        p.make({.name = "good", .subject = "/CN=good", .issuer = "ca", .extensions = "basicConstraints=CA:FALSE" + aia,
                .serial = "1001"});
        p.make({.name = "revoked", .subject = "/CN=revoked", .issuer = "ca",
                .extensions = "basicConstraints=CA:FALSE" + aia, .serial = "1002"});
        // Serial 1003 has no line in index.txt, which is why openssl answers "unknown" for it.
        p.make({.name = "unknown", .subject = "/CN=unknown", .issuer = "ca",
                .extensions = "basicConstraints=CA:FALSE" + aia, .serial = "1003"});
        // Issued by the CA and marked for OCSPSigning, this one may answer on the CA's behalf. The
        // next one has the same issuer but the wrong purpose, so only the purpose can be the
        // reason for refusing it.
        p.make({.name = "responder", .subject = "/CN=Responder", .issuer = "ca",
                .extensions = "basicConstraints=CA:FALSE\nextendedKeyUsage=OCSPSigning"});
        p.make({.name = "nopurpose", .subject = "/CN=Not A Responder", .issuer = "ca",
                .extensions = "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth"});
        // Has the same subject name as the real CA but is a separate certificate. The foreign
        // responder issued by it therefore names the right issuer and has the right purpose, and
        // only its signature shows that the real CA did not issue it.
        p.make({.name = "otherca", .subject = "/CN=OCSP Test CA", .extensions = kOCSPCA});
        p.make({.name = "foreign", .subject = "/CN=Foreign Responder", .issuer = "otherca",
                .extensions = "basicConstraints=CA:FALSE\nextendedKeyUsage=OCSPSigning"});
        const std::string expiry = "301231235959Z";
        // The index columns are separated by tabs: status, expiry, revocation time with reason,
        // serial, file name, subject. A valid entry leaves the third column empty, hence the two
        // tabs in a row. The time 240102030405Z is 2024-01-02 03:04:05 UTC, the value
        // StatusesFromOpenSSLResponder expects back.
        testing::writeText(p.dir().file("index.txt"),
                           "V\t" + expiry + "\t\t1001\tunknown\t/CN=good\n"
                           "R\t" + expiry + "\t240102030405Z,keyCompromise\t1002\tunknown\t/CN=revoked\n");
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    /// Our request for a certificate, answered by openssl ocsp with the given signer.
    static Bytes answer(const std::string& leaf, const std::string& signer, const std::vector<std::string>& extra = {}) {
        auto& p = *pki_;
        const Bytes request = OCSP::buildRequest(p.cert(leaf), p.cert("ca"));
        // The request and response files have fixed names in the shared directory, so each call
        // overwrites those of the one before. The bytes are returned, so earlier responses stay
        // usable.
        testing::writeBytes(p.dir().file("req.der"), request);
        std::vector<std::string> args{"ocsp", "-index", p.dir().file("index.txt"), "-CA", p.certPath("ca"), "-rsigner",
                                      p.certPath(signer), "-rkey", p.keyPath(signer), "-reqin", p.dir().file("req.der"),
                                      "-respout", p.dir().file("resp.der")};
        args.insert(args.end(), extra.begin(), extra.end());
        // The response is good for a day unless the caller sets a lifetime with -nmin. Then -ndays
        // is left out, so that the short lifetime is the one that counts.
        if (std::find(extra.begin(), extra.end(), "-nmin") == extra.end()) args.insert(args.end(), {"-ndays", "1"});
        openssl(args);
        return testing::readBytes(p.dir().file("resp.der"));
    }

    // The time is read after the response exists (arguments may be evaluated in any order).
    static RevocationStatus verify(const Bytes& response, const std::string& leaf,
                                   std::optional<TimePoint> now = std::nullopt) {
        return OCSP::verifyResponse(response, pki_->cert(leaf), pki_->cert("ca"), now.value_or(currentTime()));
    }

    // Gives "no error" when verification returns any status, which matches none of the expected
    // messages. Exceptions other than RevocationError pass through and fail the test.
    static std::string failure(const Bytes& response, const std::string& leaf, std::optional<TimePoint> now = std::nullopt) {
        try {
            (void)verify(response, leaf, now);
            return "no error";
        } catch (const RevocationError& e) {
            return e.description();
        }
    }

    // Created in SetUpTestSuite and deleted in TearDownTestSuite, so it is valid in every test
    // body but not during static initialization.
    static testing::TestPKI* pki_;
    static int port_;
};
testing::TestPKI* OCSPTest::pki_ = nullptr;
int OCSPTest::port_ = 0;

// The CA signs these responses itself, so no question of delegation arises. The revoked case also
// compares reason and time, not just the kind of status.
TEST_F(OCSPTest, StatusesFromOpenSSLResponder) {
    EXPECT_EQ(verify(answer("good", "ca"), "good"), RevocationStatus::good());
    EXPECT_EQ(verify(answer("revoked", "ca"), "revoked"),
              RevocationStatus::revoked(RevocationReason::keyCompromise, makeTime(2024, 1, 2, 3, 4, 5)));
    EXPECT_EQ(verify(answer("unknown", "ca"), "unknown"), RevocationStatus::unknown());
    // A response about another certificate says nothing about this one.
    EXPECT_EQ(verify(answer("good", "ca"), "revoked"), RevocationStatus::unknown());
    // Responder named by key hash.
    EXPECT_EQ(verify(answer("good", "ca", {"-resp_key_id"}), "good"), RevocationStatus::good());
}

// A responder other than the CA needs a certificate that the CA issued and that is marked for OCSP
// signing. The two failures each miss one of these conditions and give the same message.
TEST_F(OCSPTest, DelegatedResponders) {
    EXPECT_EQ(verify(answer("good", "responder"), "good"), RevocationStatus::good());
    EXPECT_EQ(verify(answer("revoked", "responder", {"-resp_key_id"}), "revoked").kind, RevocationStatus::Kind::revoked);
    EXPECT_EQ(failure(answer("good", "nopurpose"), "good"),
              "invalidOCSPResponse(\"Responder is not authorized by the issuer\")");
    EXPECT_EQ(failure(answer("good", "foreign"), "good"),
              "invalidOCSPResponse(\"Responder is not authorized by the issuer\")");
}

// Uses one response with a lifetime of a minute and moves the clock instead of waiting. Five
// minutes ahead is about four past its end, and five minutes back is before it was produced.
TEST_F(OCSPTest, Freshness) {
    const Bytes shortLived = answer("good", "ca", {"-nmin", "1"});
    EXPECT_EQ(verify(shortLived, "good"), RevocationStatus::good());
    EXPECT_EQ(failure(shortLived, "good", currentTime() + std::chrono::minutes(5)),
              "invalidOCSPResponse(\"Response has expired\")");
    EXPECT_EQ(failure(shortLived, "good", currentTime() - std::chrono::minutes(5)),
              "invalidOCSPResponse(\"Response not yet valid\")");
}

/// The parts of a BasicOCSPResponse inside a whole response, as offsets into it.
struct ResponseLayout {
    // A half-open range: signedEnd is the offset just after the last signed byte.
    std::size_t signedBegin = 0, signedEnd = 0;  // tbsResponseData
    std::size_t carriedCertificate = 0;          // the first certificate the response carries
    Bytes carriedCertificateDER;
};

// Finds the first occurrence of part at or after from, which must not exceed the size of whole. A
// missing part throws, so a wrong offset cannot pass unnoticed into the tests that alter bytes.
std::size_t offsetIn(const Bytes& whole, const Bytes& part, std::size_t from = 0) {
    const auto it =
        std::search(whole.begin() + static_cast<std::ptrdiff_t>(from), whole.end(), part.begin(), part.end());
    if (it == whole.end()) throw std::runtime_error("part not found in the response");
    return static_cast<std::size_t>(it - whole.begin());
}

// Works only on a successful response that carries at least one certificate. It parses the
// structure to get the bytes of each part, then searches for those bytes to learn where they stand
// in the response.
ResponseLayout layoutOf(const Bytes& response) {
    const ASN1Value top = ASN1Parser::parseOne(response);
    // The outer SEQUENCE holds the status and a [0] wrapper; inside that is a SEQUENCE of a type
    // OID and an OCTET STRING. The content of that string is itself DER, the BasicOCSPResponse, so
    // it needs a second parse.
    const ASN1Value basic = ASN1Parser::parseOne(top.child(1).child(0).child(1).content());
    ResponseLayout layout;
    const Bytes& tbs = basic.child(0).rawBytes();
    layout.signedBegin = offsetIn(response, tbs);
    layout.signedEnd = layout.signedBegin + tbs.size();
    // The four children are the signed data, the signature algorithm, the signature and a [0]
    // wrapper. The wrapper holds the list of certificates, whose first entry is taken.
    layout.carriedCertificateDER = basic.child(3).child(0).child(0).rawBytes();
    // The certificates follow the signed data, so the search starts at its end and cannot match
    // anything inside it.
    layout.carriedCertificate = offsetIn(response, layout.carriedCertificateDER, layout.signedEnd);
    return layout;
}

// Every byte of what the responder signed, altered in turn, makes the response
// fail verification (the certificates it carries lie outside: see
// AlteredCarriedCertificate); so does each malformed response.
TEST_F(OCSPTest, TamperedAndMalformedResponses) {
    const X509Certificate good = pki_->cert("good");
    const X509Certificate ca = pki_->cert("ca");
    const Bytes original = answer("good", "ca");
    // The time is fixed once, so the loop judges each altered response at the same moment and none
    // can fail merely for having expired meanwhile.
    const TimePoint now = currentTime();
    // The unaltered response must pass first; otherwise the failures below would prove nothing
    // about the altered bytes.
    ASSERT_EQ(OCSP::verifyResponse(original, good, ca, now), RevocationStatus::good());
    const ResponseLayout layout = layoutOf(original);
    for (std::size_t i = layout.signedBegin; i < layout.signedEnd; ++i) {
        // Starts again from the original each time, so exactly one bit differs. Some of these bits
        // lie in DER tags and lengths, so the refusal may come from parsing as well as from the
        // signature.
        Bytes tampered = original;
        tampered[i] ^= 0x01;
        try {
            const RevocationStatus status = OCSP::verifyResponse(tampered, good, ca, now);
            ADD_FAILURE() << "byte " << i << " of " << original.size() << " altered, no error, status kind "
                          << static_cast<int>(status.kind);
        } catch (const RevocationError& e) {
            // Searching backwards from position 0 can only match at the start, so this tests for a
            // prefix. The rest of the message depends on which byte was hit.
            EXPECT_EQ(e.description().rfind("invalidOCSPResponse(", 0), 0u) << e.description();
        }
    }
    // The bytes are a SEQUENCE with one ENUMERATED, the response status. Status 3 (tryLater) is
    // returned as undetermined, where the other error statuses below throw.
    EXPECT_EQ(verify(testing::unhex("30 03 0A 01 03"), "good"), RevocationStatus::undetermined("OCSP responder busy"));
    // Status 0 claims success but no response bytes follow, so there is nothing to verify and the
    // result is unknown. In the next case the extra element is tagged [1] instead of [0] and does
    // not count as response bytes either.
    EXPECT_EQ(verify(testing::unhex("30 03 0A 01 00"), "good"), RevocationStatus::unknown());
    EXPECT_EQ(verify(testing::unhex("30 05 0A 01 00 A1 00"), "good"), RevocationStatus::unknown());
    // RFC 6960 leaves the value 4 unassigned, so it is treated as a parse failure and not as a
    // responder's error.
    EXPECT_EQ(failure(testing::unhex("30 03 0A 01 04"), "good"), "invalidOCSPResponse(\"Failed to parse OCSP response\")");
    EXPECT_EQ(failure(testing::unhex("30 03 0A 01 01"), "good"), "invalidOCSPResponse(\"Malformed request\")");
    EXPECT_EQ(failure(testing::unhex("30 03 0A 01 02"), "good"), "invalidOCSPResponse(\"OCSP responder internal error\")");
    EXPECT_EQ(failure(testing::unhex("30 03 0A 01 05"), "good"), "invalidOCSPResponse(\"Signature required\")");
    EXPECT_EQ(failure(testing::unhex("30 03 0A 01 06"), "good"), "invalidOCSPResponse(\"Unauthorized\")");
    // An empty OCTET STRING is valid DER, but the response has to be a SEQUENCE.
    EXPECT_EQ(failure(testing::unhex("04 00"), "good"), "invalidOCSPResponse(\"Failed to parse OCSP response\")");
}

// A response carries its signer's certificate outside the signed data. Signed
// by the issuer itself, the carried copy is not relied on: altered, it changes
// nothing. From a delegated responder it is checked against the issuer.
TEST_F(OCSPTest, AlteredCarriedCertificate) {
    const X509Certificate good = pki_->cert("good");
    const X509Certificate ca = pki_->cert("ca");
    // The expected text is either "good" or a full error description, so that one comparison at
    // the end of the loop covers both outcomes.
    const struct {
        const char* signer;
        std::string expected;
    } cases[] = {
        {"ca", "good"},
        {"responder", "invalidOCSPResponse(\"Responder is not authorized by the issuer\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signer);
        Bytes response = answer("good", c.signer);
        const TimePoint now = currentTime();
        const ResponseLayout layout = layoutOf(response);
        // Makes sure the layout points at the signer's certificate before a byte in it is changed.
        ASSERT_EQ(layout.carriedCertificateDER, pki_->der(c.signer));
        // The first byte of the signature algorithm's OID in the certificate's signed part: the
        // certificate still parses, naming another algorithm.
        const ASN1Value tbsCertificate = ASN1Parser::parseOne(layout.carriedCertificateDER).child(0);
        // Children 0 and 1 are the version and the serial, so child 2 is the algorithm. The check
        // of its first four bytes confirms a SEQUENCE of 10 bytes holding an OID of 8, which puts
        // the OID's first content byte at offset 4.
        const Bytes& algorithm = tbsCertificate.child(2).rawBytes();
        ASSERT_EQ(testing::hex(Bytes(algorithm.begin(), algorithm.begin() + 4)), "300a0608");
        // The search starts at the carried certificate, because the same algorithm bytes can also
        // stand earlier, as the algorithm of the response's own signature.
        const std::size_t at = offsetIn(response, algorithm, layout.carriedCertificate) + 4;
        // The first OID byte encodes two arcs as 40 * a + b. For an OID starting 1.2 it is 0x2A,
        // and the flip makes it 0x2B, which reads 1.3. Lengths are untouched, so the structure
        // still parses.
        response[at] ^= 0x01;
        std::string outcome;
        try {
            const RevocationStatus status = OCSP::verifyResponse(response, good, ca, now);
            outcome = status == RevocationStatus::good() ? "good"
                                                         : "status kind " + std::to_string(static_cast<int>(status.kind));
        } catch (const RevocationError& e) {
            outcome = e.description();
        }
        EXPECT_EQ(outcome, c.expected);
    }
}

// Pins the exact size and opening bytes of a request, then has openssl read it. The two serials
// differ in their top bit, which decides whether DER needs a padding byte.
TEST_F(OCSPTest, RequestLayout) {
    auto& p = *pki_;
    p.make({.name = "s7f", .subject = "/CN=s", .issuer = "ca", .serial = "7F112233445566778899AABBCCDDEEFF"});
    p.make({.name = "s80", .subject = "/CN=s", .issuer = "ca", .serial = "80112233445566778899AABBCCDDEEFF"});
    const Bytes small = OCSP::buildRequest(p.cert("s7f"), p.cert("ca"));
    // The serial takes 2 + 16 bytes, the two SHA-256 hashes 2 + 32 each and the algorithm 15,
    // together 101 (0x65). Five nested headers of 2 bytes bring this to 111, which leaves no room
    // for a nonce or other extension.
    EXPECT_EQ(small.size(), 111u);
    // Five nested SEQUENCE headers, each length 2 less than the one before (6d, 6b, 69, 67, 65),
    // then the SHA-256 identifier with NULL parameters and the header of the first 32-byte hash.
    EXPECT_EQ(testing::hex(Bytes(small.begin(), small.begin() + 27)),
              "306d306b30693067306530" "0d0609608648016503040201050004" "20");
    // A serial starting with 0x80 would read as negative in DER, so a zero byte goes in front and
    // the request grows by one.
    EXPECT_EQ(OCSP::buildRequest(p.cert("s80"), p.cert("ca")).size(), 112u);
    // openssl reads our request as a SHA-256 CertID for the right serial.
    testing::writeBytes(p.dir().file("r.der"), small);
    const std::string text = openssl({"ocsp", "-reqin", p.dir().file("r.der"), "-req_text"});
    EXPECT_NE(text.find("Hash Algorithm: sha256"), std::string::npos) << text;
    EXPECT_NE(text.find("Serial Number: 7F112233445566778899AABBCCDDEEFF"), std::string::npos) << text;
}

/// An HTTP client that answers from a script.
class ScriptedClient : public HTTPClient {
public:
    explicit ScriptedClient(std::function<HTTPResponse()> answer) : answer_(std::move(answer)) {}
    HTTPResponse post(const std::string& url, const std::vector<std::uint8_t>& body, const std::string& contentType,
                      std::chrono::milliseconds) override {
        // The call is recorded before the script runs, so it counts even if the script throws.
        ++calls;
        lastURL = url;
        lastContentType = contentType;
        lastBody = body;
        return answer_();
    }
    HTTPResponse get(const std::string&, std::chrono::milliseconds) override { return answer_(); }
    int calls = 0;
    std::string lastURL, lastContentType;
    Bytes lastBody;

private:
    std::function<HTTPResponse()> answer_;
};

// Goes through the modes in turn: with no evidence, with a stapled response, through a scripted
// client, and finally inside certificate validation. The pairs of calls that differ in one flag
// show which problems become a status and which an exception.
TEST_F(OCSPTest, CheckerModes) {
    const auto good = pki_->cert("good");
    const auto revoked = pki_->cert("revoked");
    const auto ca = pki_->cert("ca");
    const auto ms = std::chrono::milliseconds(2000);
    // Builds a new checker for each call, so no result can come from an earlier one. Without a
    // client argument the checker has no way to go online.
    auto check = [&](RevocationCheckMode mode, const X509Certificate& leaf, std::optional<Bytes> stapled,
                     std::shared_ptr<HTTPClient> client = nullptr) {
        return RevocationChecker(mode, ms, std::move(client)).checkRevocation(leaf, ca, stapled);
    };
    EXPECT_EQ(check(RevocationCheckMode::none(), good, std::nullopt), RevocationStatus::good());
    // The second argument chooses what a failed check does: with true it is reported as
    // undetermined, with false, as in the next check, it is thrown as a RevocationError.
    EXPECT_EQ(check(RevocationCheckMode::crl(std::nullopt, true), good, std::nullopt),
              RevocationStatus::undetermined("CRL check failed: noCRLDistributionPoint"));
    EXPECT_THROW(check(RevocationCheckMode::crl(std::nullopt, false), good, std::nullopt), RevocationError);
    EXPECT_EQ(check(RevocationCheckMode::ocspStapling(), good, std::nullopt), RevocationStatus::unknown());
    EXPECT_EQ(check(RevocationCheckMode::ocspStapling(), good, answer("good", "ca")), RevocationStatus::good());
    try {
        (void)check(RevocationCheckMode::ocspStapling(), good, Bytes{1, 2, 3});
        ADD_FAILURE();
    } catch (const RevocationError& e) {
        EXPECT_EQ(e.description(), "invalidOCSPResponse(\"Failed to parse OCSP response\")");
    }
    // The first flag allows going online and the second turns failures into undetermined. With
    // both off, a missing response is simply unknown and nothing is thrown.
    EXPECT_EQ(check(RevocationCheckMode::ocsp(false, false), good, std::nullopt), RevocationStatus::unknown());
    EXPECT_EQ(check(RevocationCheckMode::ocsp(false, true), good, std::nullopt),
              RevocationStatus::undetermined("No OCSP response available"));
    EXPECT_EQ(check(RevocationCheckMode::ocsp(true, true), good, std::nullopt),
              RevocationStatus::undetermined(
                  "OCSP fetch failed: ocspFetchFailed(\"No HTTP client configured for online OCSP check\")"));
    try {
        (void)check(RevocationCheckMode::ocsp(true, false), good, std::nullopt);
        ADD_FAILURE();
    } catch (const RevocationError& e) {
        EXPECT_EQ(e.kind(), RevocationError::Kind::ocspFetchFailed);
    }

    // Online through a scripted client: the request goes to the AIA URL.
    const Bytes goodAnswer = answer("good", "ca");
    // The script holds goodAnswer by reference, which works because goodAnswer lives until the end
    // of the test.
    auto client = std::make_shared<ScriptedClient>([&] { return HTTPResponse{goodAnswer, 200}; });
    EXPECT_EQ(check(RevocationCheckMode::ocsp(true, false), good, std::nullopt, client), RevocationStatus::good());
    EXPECT_EQ(client->lastURL, "http://127.0.0.1:" + std::to_string(port_) + "/");
    EXPECT_EQ(client->lastContentType, "application/ocsp-request");
    // Comparing with a freshly built request works because building one is repeatable: the same
    // two certificates give the same bytes.
    EXPECT_EQ(client->lastBody, OCSP::buildRequest(good, ca));
    auto notFound = std::make_shared<ScriptedClient>([] { return HTTPResponse{{}, 404}; });
    try {
        (void)check(RevocationCheckMode::ocsp(true, false), good, std::nullopt, notFound);
        ADD_FAILURE();
    } catch (const RevocationError& e) {
        EXPECT_EQ(e.description(), "ocspFetchFailed(\"Invalid HTTP response: 404\")");
    }
    // The same 404 that made the strict mode above throw ends here as undetermined, once no method
    // is left to try.
    EXPECT_EQ(check(RevocationCheckMode::bestEffort(), good, std::nullopt, notFound),
              RevocationStatus::undetermined("All revocation check methods failed"));

    // bestEffort with a stapled answer makes no request; a stapled unknown goes online.
    auto counting = std::make_shared<ScriptedClient>([&] { return HTTPResponse{goodAnswer, 200}; });
    // The scripted client would answer for the good certificate, so a request made here would show
    // both in the count and in the status.
    EXPECT_EQ(check(RevocationCheckMode::bestEffort(), revoked, answer("revoked", "ca"), counting).kind,
              RevocationStatus::Kind::revoked);
    EXPECT_EQ(counting->calls, 0);
    // The stapled response is about serial 1003, not about this leaf, and so verifies as unknown.
    // That settles nothing, so one request goes out and its answer decides.
    EXPECT_EQ(check(RevocationCheckMode::bestEffort(), good, answer("unknown", "ca"), counting), RevocationStatus::good());
    EXPECT_EQ(counting->calls, 1);

    // No OCSP responder in the certificate.
    auto any = std::make_shared<ScriptedClient>([&] { return HTTPResponse{goodAnswer, 200}; });
    // The responder certificate was made without a responder URL. A working client is supplied, so
    // the missing URL is the only thing that can stop the check.
    try {
        (void)check(RevocationCheckMode::ocsp(true, false), pki_->cert("responder"), std::nullopt, any);
        ADD_FAILURE();
    } catch (const RevocationError& e) {
        EXPECT_EQ(e.kind(), RevocationError::Kind::noOCSPResponder);
    }

    // The validator's revocation variant.
    X509ValidationOptions options;
    // The leaf certificates carry neither an extended key usage nor a key usage. Both checks are
    // switched off so that revocation alone decides the outcome.
    options.requiredEKU = std::nullopt;
    options.checkKeyUsage = false;
    const X509Validator validator({ca}, options);
    EXPECT_NO_THROW(validateWithRevocation(validator, good, {}, RevocationChecker(RevocationCheckMode::ocspStapling(), ms),
                                           answer("good", "ca")));
    try {
        // The checker returns a revoked status without throwing; it is the validation that turns
        // it into an X509Error.
        validateWithRevocation(validator, revoked, {}, RevocationChecker(RevocationCheckMode::ocspStapling(), ms),
                               answer("revoked", "ca"));
        ADD_FAILURE();
    } catch (const X509Error& e) {
        EXPECT_EQ(std::string(e.what()), "Certificate has been revoked");
    }
    // Without a stapled response the status is unknown, and validation refuses it. The soft mode
    // in the next check gives undetermined for the same lack, and that is accepted.
    EXPECT_THROW(validateWithRevocation(validator, good, {}, RevocationChecker(RevocationCheckMode::ocspStapling(), ms)),
                 X509Error);
    EXPECT_NO_THROW(validateWithRevocation(validator, good, {}, RevocationChecker(RevocationCheckMode::ocsp(false, true), ms)));
}

// Repeats the status checks over a real connection, then freezes the responder to see that the
// time limit holds. The responder uses the port written into the certificates, so the checker
// finds it by the URL alone.
TEST_F(OCSPTest, OnlineAgainstOpenSSLResponder) {
    auto& p = *pki_;
    testing::BackgroundProcess responder({"openssl", "ocsp", "-index", p.dir().file("index.txt"), "-port",
                                          std::to_string(port_), "-CA", p.certPath("ca"), "-rsigner", p.certPath("ca"),
                                          "-rkey", p.keyPath("ca"), "-ndays", "1"},
                                         p.dir().file("responder.log"));
    // Asserted, since without a listening responder the checks below would fail for the wrong
    // reason. The log is printed to show why it did not start.
    ASSERT_TRUE(waitForListening(p.dir().file("responder.log"))) << testing::readText(p.dir().file("responder.log"));
    const auto client = std::make_shared<CurlHTTPClient>();
    // The second flag is false, so a timeout reaches the test as an exception whose kind can be
    // checked.
    const RevocationChecker checker(RevocationCheckMode::ocsp(true, false), std::chrono::milliseconds(1500), client);
    EXPECT_EQ(checker.checkRevocation(p.cert("good"), p.cert("ca")), RevocationStatus::good());
    EXPECT_EQ(checker.checkRevocation(p.cert("revoked"), p.cert("ca")).kind, RevocationStatus::Kind::revoked);

    // A responder that stops answering: the check ends at the time limit.
    ASSERT_EQ(kill(responder.pid(), SIGSTOP), 0);
    // The stopped process keeps its listening socket, so the system still completes connections
    // while no answer ever comes. That gives a timeout, where a killed responder would give a
    // refused connection.
    const auto started = std::chrono::steady_clock::now();
    try {
        (void)checker.checkRevocation(p.cert("good"), p.cert("ca"));
        ADD_FAILURE() << "no timeout";
    } catch (const RevocationError& e) {
        EXPECT_EQ(e.kind(), RevocationError::Kind::timeout);
    }
    // The limit is 1.5 seconds; 30 leaves room for a slow machine and still catches a check that
    // hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // The same client is used with a shorter limit, since the time limit belongs to the checker.
    // With the soft flag the timeout becomes an undetermined status.
    const RevocationChecker soft(RevocationCheckMode::ocsp(true, true), std::chrono::milliseconds(300), client);
    EXPECT_EQ(soft.checkRevocation(p.cert("good"), p.cert("ca")), RevocationStatus::undetermined("OCSP fetch failed: timeout"));
    // A stopped process does not act on an ordinary termination signal until it is continued, so
    // it is woken before stop().
    kill(responder.pid(), SIGCONT);
    responder.stop();
}

}  // namespace
}  // namespace corvalis::x509
