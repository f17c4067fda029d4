/*
 * Runs the HTTP client against local servers and checks its retries, pauses, body limits,
 * connection and TLS session reuse, trust anchors, redirects, stops and failed writes, then checks
 * the URL helpers. A typical test scripts a server's answer, sends a request to its URL, and
 * compares the result or the ClientHTTPError with what the server counted. Retry tests inject a
 * sleep function that records the pauses, so they do not wait. TLS tests choose the trusted CA
 * through environment variables, which belong to the whole process: they must be set before the
 * request and cleared afterwards, or later tests inherit them.
 */
#include "marrowdale/client/client_http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <sys/resource.h>

#include <csignal>
#include <future>
#include <thread>

#include "../../integration/sync/support/sync_test_support.h"
#include "keep_alive_server.h"

namespace marrowdale::client {
namespace {

using testing::ScriptedHTTPServer;
namespace fs = std::filesystem;

// The sleep function keeps a reference to `waits`, so the vector must outlive the returned client;
// the tests declare it first. As nothing really sleeps, the length of `waits` is the number of
// pauses between attempts and its values are the delays the policy asked for.
ClientHTTPClient recordingClient(ClientHTTPRetryPolicy policy, std::vector<std::uint64_t>& waits) {
    ClientHTTPClient client(policy);
    client.setSleepFunction([&waits](std::uint64_t ns) { waits.push_back(ns); });
    return client;
}

// Zero or negative attempts would mean no request at all, so the policy raises them: both 0 and -3
// give 1. The defaults are pinned here because other tests build their expected pauses on them,
// with a base delay of 0.7 s in nanoseconds.
TEST(ClientHTTPRetryPolicyTest, AttemptsBelowOneBecomeOne) {
    EXPECT_EQ(ClientHTTPRetryPolicy(0).maxAttempts(), 1);
    EXPECT_EQ(ClientHTTPRetryPolicy(-3).maxAttempts(), 1);
    ClientHTTPRetryPolicy defaults;
    EXPECT_EQ(defaults.maxAttempts(), 4);
    EXPECT_EQ(defaults.requestTimeoutSeconds(), 300.0);
    EXPECT_EQ(defaults.baseDelayNanoseconds(), 700'000'000u);
}

// The pause after attempt n is the base times 2^(n-1), with the factor held at 16. Attempt 4 gives
// 0.7 s * 8 = 5.6 s, attempt 5 gives 0.7 s * 16 = 11.2 s, and attempts 6 and 7 stay there. Seven
// values are enough for eight attempts, since no pause follows the last one.
TEST(ClientHTTPRetryPolicyTest, BackoffDoublesUpToSixteenTimesTheBase) {
    ClientHTTPRetryPolicy policy(8, 300, 700'000'000);
    std::vector<std::uint64_t> expected = {700'000'000, 1'400'000'000, 2'800'000'000, 5'600'000'000,
                                           11'200'000'000, 11'200'000'000, 11'200'000'000};
    for (std::int64_t attempt = 1; attempt <= 7; ++attempt) {
        // Attempts count from 1 and the vector from 0, hence the shift by one.
        EXPECT_EQ(policy.backoffNanoseconds(attempt), expected[static_cast<size_t>(attempt - 1)]) << attempt;
    }
}

// The limit on the whole transfer is the larger of the request timeout and 900 s: a timeout of 40
// is raised to 900, while 1200 is kept.
TEST(ClientHTTPRetryPolicyTest, WholeTransferLimitIsAtLeast900Seconds) {
    EXPECT_EQ(ClientHTTPRetryPolicy(4, 40).resourceTimeoutSeconds(), 900.0);
    EXPECT_EQ(ClientHTTPRetryPolicy(4, 1200).resourceTimeoutSeconds(), 1200.0);
}

// Four attempts have three gaps, so three pauses are expected: 0.7, 1.4 and 2.8 s. The last 503 is
// reported to the caller without a further pause.
TEST(ClientHTTPClientTest, ServiceUnavailableIsAskedFourTimesWithGrowingWaits) {
    ScriptedHTTPServer server([](const auto&) { return ScriptedHTTPServer::Response{503, "busy"}; });
    std::vector<std::uint64_t> waits;
    ClientHTTPClient client = recordingClient(ClientHTTPRetryPolicy(), waits);
    const std::string url = server.url("/downloads/current-release.json");
    try {
        (void)client.data(url, {});
        FAIL() << "expected an error";
    } catch (const ClientHTTPError& error) {
        EXPECT_EQ(error.kind(), ClientHTTPError::Case::httpStatus);
        EXPECT_EQ(std::string(error.what()), "HTTP 503 for " + url);
    }
    EXPECT_EQ(server.requestCount("/downloads/current-release.json"), 4);
    EXPECT_EQ(waits, (std::vector<std::uint64_t>{700'000'000, 1'400'000'000, 2'800'000'000}));
}

TEST(ClientHTTPClientTest, RetryableFailureThenSuccessReturnsTheSecondAnswer) {
    // The handler runs on the server's side while the test thread waits in the client, so the
    // counter it changes is kept under a lock.
    std::mutex m;
    int calls = 0;
    ScriptedHTTPServer server([&](const auto&) {
        std::lock_guard lock(m);
        return ++calls == 1 ? ScriptedHTTPServer::Response{503, "busy"} : ScriptedHTTPServer::Response{200, "ready"};
    });
    std::vector<std::uint64_t> waits;
    ClientHTTPClient client = recordingClient(ClientHTTPRetryPolicy(), waits);
    EXPECT_EQ(client.data(server.url("/x"), {}), "ready");
    EXPECT_EQ(server.requestCount("/x"), 2);
    // One failure before the success means exactly one pause; a second entry would show a pause
    // after an answer that was already good.
    EXPECT_EQ(waits.size(), 1u);
}

TEST(ClientHTTPClientTest, StatusCodesThatAreNotRetriedFailAfterOneAttempt) {
    // A new server and a new `waits` for each code keep the counts apart, so one request per code
    // can be checked. 304 is in the list because it also counts as a failure here, although it is
    // not a 4xx code.
    for (int status : {404, 400, 401, 403, 304, 418}) {
        ScriptedHTTPServer server([status](const auto&) { return ScriptedHTTPServer::Response{status, ""}; });
        std::vector<std::uint64_t> waits;
        ClientHTTPClient client = recordingClient(ClientHTTPRetryPolicy(4, 30, 1000), waits);
        const std::string url = server.url("/f");
        try {
            (void)client.data(url, {});
            // ADD_FAILURE records the problem and lets the loop go on to the other codes; FAIL
            // would return from the whole test.
            ADD_FAILURE() << status;
        } catch (const ClientHTTPError& error) {
            EXPECT_EQ(std::string(error.what()), "HTTP " + std::to_string(status) + " for " + url);
        }
        EXPECT_EQ(server.requestCount("/f"), 1) << status;
        EXPECT_TRUE(waits.empty()) << status;
    }
}

// 408 and 429 are the 4xx codes shown to be retried, and 500 and 599 are the two ends of the 5xx
// range. With three attempts allowed, a count of 3 shows that the client used them all before
// throwing.
TEST(ClientHTTPClientTest, TooManyRequestsAndRequestTimeoutAreRetried) {
    for (int status : {429, 408, 500, 599}) {
        ScriptedHTTPServer server([status](const auto&) { return ScriptedHTTPServer::Response{status, ""}; });
        std::vector<std::uint64_t> waits;
        ClientHTTPClient client = recordingClient(ClientHTTPRetryPolicy(3, 30, 1000), waits);
        EXPECT_THROW((void)client.data(server.url("/f"), {}), ClientHTTPError);
        EXPECT_EQ(server.requestCount("/f"), 3) << status;
    }
}

// A 200 without a body is an error for a download, and a final one: the default policy would allow
// four attempts, yet the server sees one request. The empty temporary file has to be removed on
// this path too.
TEST(ClientHTTPClientTest, EmptyDownloadFailsAtOnce) {
    ScriptedHTTPServer server([](const auto&) { return ScriptedHTTPServer::Response{200, ""}; });
    std::vector<std::uint64_t> waits;
    ClientHTTPClient client = recordingClient(ClientHTTPRetryPolicy(), waits);
    testing::TempDir dir;
    const std::string url = server.url("/downloads/releases/r/client-files/mods/a.jar");
    try {
        (void)client.download(url, {}, dir.path());
        FAIL();
    } catch (const ClientHTTPError& error) {
        EXPECT_EQ(error.kind(), ClientHTTPError::Case::emptyDownload);
        EXPECT_EQ(std::string(error.what()), "empty download from " + url);
    }
    EXPECT_EQ(server.requestCount("/downloads/releases/r/client-files/mods/a.jar"), 1);
    EXPECT_TRUE(fs::is_empty(dir.path())) << "no temporary file is left behind";
}

TEST(ClientHTTPClientTest, DownloadHandsTheCallerAFileInTheGivenFolder) {
    ScriptedHTTPServer server([](const auto&) { return ScriptedHTTPServer::Response{200, "jar bytes"}; });
    ClientHTTPClient client(ClientHTTPRetryPolicy(1, 30, 0));
    testing::TempDir dir;
    fs::path file = client.download(server.url("/a.jar"), {{"X-Test", "1"}}, dir.path());
    EXPECT_EQ(file.parent_path(), dir.path());
    EXPECT_EQ(testing::readFile(file), "jar bytes");
    // The header goes out as X-Test and is looked up as x-test, because the scripted server stores
    // header names in lower case. Calling at() makes a missing header throw instead of passing
    // unnoticed.
    EXPECT_EQ(server.requests().at(0).headers.at("x-test"), "1");
}

// No status arrives when the connection is dropped, so the error kind is transport, and it is
// retried like a 503. A base of 5 ns doubles to 10, which gives two pauses for three attempts. Of
// the message, the test requires just the URL.
TEST(ClientHTTPClientTest, DroppedConnectionIsRetriedAsATransportFailure) {
    ScriptedHTTPServer server([](const auto&) {
        ScriptedHTTPServer::Response r;
        r.dropConnection = true;
        return r;
    });
    std::vector<std::uint64_t> waits;
    ClientHTTPClient client = recordingClient(ClientHTTPRetryPolicy(3, 30, 5), waits);
    try {
        (void)client.data(server.url("/gone"), {});
        FAIL();
    } catch (const ClientHTTPError& error) {
        EXPECT_EQ(error.kind(), ClientHTTPError::Case::transport);
        EXPECT_NE(std::string(error.what()).find(server.url("/gone")), std::string::npos);
    }
    EXPECT_EQ(server.requestCount("/gone"), 3);
    EXPECT_EQ(waits, (std::vector<std::uint64_t>{5, 10}));
}

TEST(ClientHTTPClientTest, SendCarriesMethodHeadersAndBody) {
    // The server echoes the method and body, so the returned text proves both arrived; the header
    // is checked separately in the recorded request.
    ScriptedHTTPServer server([](const ScriptedHTTPServer::Request& r) {
        return ScriptedHTTPServer::Response{200, r.method + ":" + r.body};
    });
    ClientHTTPClient client(ClientHTTPRetryPolicy(1, 30, 0));
    HTTPRequest request{"POST", server.url("/api"), {{"Content-Type", "application/json"}}, "{\"a\":1}"};
    EXPECT_EQ(client.send(request), "POST:{\"a\":1}");
    EXPECT_EQ(server.requests().at(0).headers.at("content-type"), "application/json");
}

TEST(ClientHTTPClientTest, RecordsTheNegotiatedProtocolOfTheLatestRequest) {
    ScriptedHTTPServer plain([](const auto&) { return ScriptedHTTPServer::Response{200, "x"}; });
    testing::NginxReleaseServer nginx;
    testing::writeFile(nginx.siteRoot() / "hello.txt", "hello over TLS");
    nginx.start();
    ::setenv("SSL_CERT_FILE", nginx.caFile().c_str(), 1);

    ClientHTTPClient client(ClientHTTPRetryPolicy(1, 30, 0));
    // Before the first request there is no protocol to report, so the value is empty. Each later
    // check follows one request, because a new request replaces the recorded value: http/1.1 from
    // the plain server, then h2 from nginx.
    EXPECT_EQ(client.lastNegotiatedProtocol(), std::nullopt);
    (void)client.data(plain.url("/"), {});
    EXPECT_EQ(client.lastNegotiatedProtocol(), "http/1.1");
    EXPECT_EQ(client.data(nginx.baseURL() + "hello.txt", {}), "hello over TLS");
    EXPECT_EQ(client.lastNegotiatedProtocol(), "h2");
    // The copy has made no request of its own, so an answer of h2 can come only from state shared
    // with the original.
    ClientHTTPClient copy = client;
    EXPECT_EQ(copy.lastNegotiatedProtocol(), "h2") << "copies share the recorder";
    ::unsetenv("SSL_CERT_FILE");
}

// Repeating a failed verification would give the same result, so although four attempts are
// allowed the client must throw without a single pause.
TEST(ClientHTTPClientTest, UntrustedCertificateFailsWithoutRetry) {
    testing::NginxReleaseServer nginx;
    testing::writeFile(nginx.siteRoot() / "hello.txt", "x");
    nginx.start();
    testing::TempDir other;
    // A CA file that does not hold the server's CA.
    testing::runProcess({"/bin/bash", testing::releaseServerScript().string(), "pki", other.path().string()});
    ::setenv("SSL_CERT_FILE", (other.path() / "ca.pem").c_str(), 1);
    std::vector<std::uint64_t> waits;
    ClientHTTPClient client = recordingClient(ClientHTTPRetryPolicy(4, 30, 1000), waits);
    EXPECT_THROW((void)client.data(nginx.baseURL() + "hello.txt", {}), ClientHTTPError);
    EXPECT_TRUE(waits.empty());
    ::unsetenv("SSL_CERT_FILE");
}

TEST(ClientHTTPClientTest, AFolderOfHashedCertificatesServesAsTheTrustAnchorsWithoutACAFile) {
    testing::NginxReleaseServer nginx;
    testing::writeFile(nginx.siteRoot() / "hello.txt", "hello over TLS");
    nginx.start();
    testing::TempDir other;
    testing::runProcess({"/bin/bash", testing::releaseServerScript().string(), "pki", other.path().string()});
    struct Case {
        const char* name;
        fs::path ca;
        // Decides which outcome the row expects. The row with the other CA shows that the folder
        // is really used for verification, since the same set-up with a different certificate has
        // to fail.
        bool trusted;
    };
    for (const Case& c : {Case{"the server's CA", nginx.caFile(), true}, Case{"another CA", other.path() / "ca.pem", false}}) {
        SCOPED_TRACE(c.name);
        // Each row gets its own folder; otherwise the server's CA from the first row would still
        // be there and the second row would succeed.
        testing::TempDir folder;
        fs::copy_file(c.ca, folder.path() / "ca.pem");
        // OpenSSL looks up a CA in a folder by a file name made from the hash of its subject. The
        // rehash command creates those names; a file called just ca.pem would not be found.
        testing::runProcess({"/usr/bin/openssl", "rehash", folder.path().string()});
        ::unsetenv("SSL_CERT_FILE");
        ::setenv("SSL_CERT_DIR", folder.path().c_str(), 1);
        std::vector<std::uint64_t> waits;
        ClientHTTPClient client = recordingClient(ClientHTTPRetryPolicy(4, 30, 1000), waits);
        if (c.trusted) {
            EXPECT_EQ(client.data(nginx.baseURL() + "hello.txt", {}), "hello over TLS");
        } else {
            EXPECT_THROW((void)client.data(nginx.baseURL() + "hello.txt", {}), ClientHTTPError);
            EXPECT_TRUE(waits.empty());
        }
        ::unsetenv("SSL_CERT_DIR");
    }
}

// ---- connections, limits, schemes -------------------------------------------

using testing::KeepAliveServer;
using namespace std::chrono_literals;

/// A test CA and a server certificate for 127.0.0.1 (release_server.sh pki).
class TestPKI {
public:
    // `dir_` is built before the constructor body runs, so the folder exists when the script
    // writes the CA and the server certificate into it.
    TestPKI() {
        testing::runProcess({"/bin/bash", testing::releaseServerScript().string(), "pki", dir_.path().string()});
    }
    const fs::path& folder() const { return dir_.path(); }
    fs::path caFile() const { return dir_.path() / "ca.pem"; }

private:
    // The folder belongs to this object, so declare a TestPKI before the servers and TrustedCA
    // values that use its files.
    testing::TempDir dir_;
};

/// SSL_CERT_FILE for the life of the value.
class TrustedCA {
public:
    // setenv copies the text, so the path may be a temporary, as in `TrustedCA
    // trusted(pki.caFile())`.
    explicit TrustedCA(const fs::path& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
    // Clears the variable rather than putting back an earlier value, so the lives of two TrustedCA
    // values must not overlap: the end of the inner one would leave the outer one without its CA.
    ~TrustedCA() { ::unsetenv("SSL_CERT_FILE"); }
};

// The body is captured by value because the handler outlives the argument. The result of respond()
// becomes the handler's own result, which tells the server whether to keep the connection for
// another request; returning false closes it.
KeepAliveServer::Handler answering(const std::string& body) {
    return [body](const KeepAliveServer::Request&, KeepAliveServer::Connection& c) { return c.respond(200, body); };
}

TEST(ClientHTTPConnectionTest, RequestsOfOneClientReuseItsConnections) {
    KeepAliveServer server(answering(std::string(100'000, 'z')));
    ClientHTTPClient client(ClientHTTPRetryPolicy(1, 30, 0));
    testing::TempDir dir;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(client.data(server.url("/d" + std::to_string(i)), {}).size(), 100'000u);
        // The limit equals the body's size of 100'000 bytes, so this is also the largest download
        // that still counts as complete.
        const DownloadedFile file = client.download(server.url("/f" + std::to_string(i)), {}, dir.path(), 100'000);
        EXPECT_EQ(file.sizeBytes, 100'000);
        fs::remove(file.path);
    }
    EXPECT_EQ(server.connections(), 1) << "20 requests one after another share one connection";

    // Four threads at once use at most four connections, whatever their number of requests.
    std::vector<std::future<void>> workers;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop changes it while the workers run. It also
        // keeps the paths apart: t * 10 + i covers 0 to 39 without repeats.
        workers.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < 10; ++i) {
                const fs::path file = client.download(server.url("/p" + std::to_string(t * 10 + i)), {}, dir.path());
                fs::remove(file);
            }
        }));
    }
    for (auto& worker : workers) {
        // get() rethrows an exception from the worker, so a failed download fails the test.
        worker.get();
    }
    // 20 requests from the first loop plus 4 * 10 from the threads. The limit of four connections
    // below covers both phases, so the connection left over from the first loop has to be reused
    // by the threads.
    EXPECT_EQ(server.requests(), 60);
    EXPECT_LE(server.connections(), 4);
}

TEST(ClientHTTPConnectionTest, NewConnectionsResumeTheTLSSessionAndEveryTransferIsStillVerified) {
    TestPKI pki;
    KeepAliveServer keeping(answering("secure"), pki.folder());
    // This one closes the connection after every answer: each request needs a new one.
    KeepAliveServer closing([](const KeepAliveServer::Request&, KeepAliveServer::Connection& c) {
        (void)c.respond(200, "closed after");
        return false;
    }, pki.folder());
    ClientHTTPClient client(ClientHTTPRetryPolicy(1, 30, 0));
    {
        // The inner scope ends this value before the other CA is set below, as the destructor
        // clears the variable.
        TrustedCA trusted(pki.caFile());
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(client.data(keeping.url("/k"), {}), "secure");
        }
        EXPECT_EQ(keeping.connections(), 1);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(client.data(closing.url("/c"), {}), "closed after");
        }
        EXPECT_EQ(closing.connections(), 5);
        EXPECT_EQ(closing.resumedSessions(), 4) << "every connection after the first resumes the session";
    }
    // Trust changes: neither a kept connection nor a kept session lets a request past
    // the verification against the new trust anchors.
    TestPKI other;
    TrustedCA untrusted(other.caFile());
    EXPECT_THROW((void)client.data(keeping.url("/after"), {}), ClientHTTPError);
    EXPECT_THROW((void)client.data(closing.url("/after"), {}), ClientHTTPError);
    // The counts are still those from before the change of CA. Verification fails during the
    // handshake, before an HTTP request is sent, so the servers have nothing new to count.
    EXPECT_EQ(keeping.requests(), 10);
    EXPECT_EQ(closing.requests(), 5);
}

/// Streams a body of 64 KiB pieces (announced as `announced` bytes, or chunked when 0)
/// until the client goes away or 10 s pass; counts what it sent.
KeepAliveServer::Handler endless(std::int64_t announced, std::atomic<std::int64_t>& sent) {
    // `sent` is held by reference and written from the server's side, so it must be atomic and be
    // declared before the server that uses this handler.
    return [announced, &sent](const KeepAliveServer::Request&, KeepAliveServer::Connection& c) {
        const std::string head = announced > 0
                                     ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n"
                                     : std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        if (!c.write(head)) {
            return false;
        }
        const std::string piece(64 * 1024, 'e');
        // A chunk starts with its size in hexadecimal: 0x10000 is 65'536, the 64 KiB of `piece`.
        // The closing chunk of size 0 is not sent, so the client cannot take the body for
        // finished.
        const std::string chunk = announced > 0 ? piece : "10000\r\n" + piece + "\r\n";
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline && c.write(chunk)) {
            // Counts body bytes without the chunk framing, and a piece only once its write has
            // succeeded.
            sent += static_cast<std::int64_t>(piece.size());
        }
        return false;
    };
}

TEST(ClientHTTPLimitTest, ADownloadStopsOneBytePastItsExpectedSize) {
    struct Case {
        const char* name;
        std::int64_t announced;
    };
    for (const Case& c : {Case{"chunked", 0}, Case{"announced 300 MB", 300'000'000}}) {
        SCOPED_TRACE(c.name);
        std::atomic<std::int64_t> sent{0};
        KeepAliveServer server(endless(c.announced, sent));
        ClientHTTPClient client(ClientHTTPRetryPolicy(3, 30, 0));
        testing::TempDir dir;
        // The limit is 204'800 bytes and the file ends up with 204'801. The extra byte is what
        // tells a body that is too long from one that fits exactly. The result comes back with
        // `exceededLimit` set instead of an exception, even when the announced length already
        // shows that the body is too long.
        const DownloadedFile file = client.download(server.url("/mods/a.jar"), {}, dir.path(), 200 * 1024);
        EXPECT_TRUE(file.exceededLimit);
        EXPECT_EQ(file.sizeBytes, 200 * 1024 + 1);
        EXPECT_EQ(fs::file_size(file.path), 200u * 1024 + 1);
        EXPECT_EQ(file.sha256, testing::sha256OfFile(file.path)) << "the digest is that of the bytes in the file";
        EXPECT_EQ(server.requests(), 1) << "an over-long body is not asked for again";
        // What the server got rid of is bounded by socket buffers, not by its body.
        EXPECT_LT(sent.load(), 64 * 1024 * 1024);
    }
}

TEST(ClientHTTPLimitTest, DownloadHashesWhatItWrites) {
    std::string body;
    for (int i = 0; i < 300'000; ++i) {
        // i * 7 alone would repeat every 256 bytes; i / 251 shifts the pattern, so byte 0 is 0 and
        // byte 256 is 1. Blocks that were lost, doubled or swapped would therefore change the
        // content and the digest.
        body.push_back(static_cast<char>(i * 7 + i / 251));
    }
    KeepAliveServer server(answering(body));
    ClientHTTPClient client(ClientHTTPRetryPolicy(1, 30, 0));
    testing::TempDir dir;
    // A limit equal to the body's size must not set `exceededLimit`; that needs at least one byte
    // more.
    const DownloadedFile exact = client.download(server.url("/x"), {}, dir.path(), static_cast<std::int64_t>(body.size()));
    EXPECT_FALSE(exact.exceededLimit);
    EXPECT_EQ(exact.sizeBytes, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(testing::readFile(exact.path), body);
    EXPECT_EQ(exact.sha256, testing::sha256OfFile(exact.path));
}

TEST(ClientHTTPLimitTest, BodiesOverTheLimitFailWithTheURLAndAreNotRetried) {
    struct Case {
        const char* name;
        std::int64_t announced;
    };
    for (const Case& c : {Case{"chunked", 0}, Case{"announced 300 MB", 300'000'000}}) {
        SCOPED_TRACE(c.name);
        std::atomic<std::int64_t> sent{0};
        KeepAliveServer server(endless(c.announced, sent));
        std::vector<std::uint64_t> waits;
        // Four attempts are allowed, so one request and no pauses show that the client treats an
        // oversized body as final and did not just run out of attempts.
        ClientHTTPClient client = recordingClient(ClientHTTPRetryPolicy(4, 30, 1000), waits);
        const std::string url = server.url("/downloads/current-release.json");
        try {
            (void)client.data(url, {});
            ADD_FAILURE() << "expected an error";
        } catch (const ClientHTTPError& error) {
            EXPECT_EQ(error.kind(), ClientHTTPError::Case::bodyTooLarge);
            // 1'048'576 bytes is 1 MiB, the limit data() uses when the caller passes none. Unlike
            // download(), it throws past the limit, so the caller gets no partial body.
            EXPECT_EQ(std::string(error.what()), "response from " + url + " is larger than 1048576 bytes");
        }
        EXPECT_EQ(server.requests(), 1);
        EXPECT_TRUE(waits.empty());
        EXPECT_LT(sent.load(), 64 * 1024 * 1024);
    }
    // A manifest may be larger, up to its own limit.
    KeepAliveServer big(answering(std::string(3 << 20, 'm')));
    ClientHTTPClient client(ClientHTTPRetryPolicy(1, 30, 0));
    EXPECT_EQ(client.data(big.url("/client-sync-manifest.tsv"), {}, ClientHTTPClient::manifestBodyLimit).size(),
              3u << 20);
    // The same 3 MiB body that passed with the manifest limit fails here, because the limit comes
    // from the argument and not from the file name in the URL.
    EXPECT_THROW((void)client.data(big.url("/current-release.json"), {}), ClientHTTPError);
}

TEST(ClientHTTPSchemeTest, AURLWithoutSchemeMeansHTTPS) {
    TestPKI pki;
    TrustedCA trusted(pki.caFile());
    KeepAliveServer tls(answering("over TLS"), pki.folder());
    ClientHTTPClient client(ClientHTTPRetryPolicy(1, 30, 0));
    // The text before the first colon is an address here, not a scheme, so the client has to read
    // it as host and port and then add https.
    EXPECT_EQ(client.data("127.0.0.1:" + std::to_string(tls.port()) + "/hello", {}), "over TLS");
    EXPECT_EQ(client.data(appendURLPath("127.0.0.1:" + std::to_string(tls.port()), "downloads/current-release.json"), {}),
              "over TLS");

    // A plain HTTP server addressed without a scheme is spoken to in TLS, which it does
    // not understand: nothing goes to it in the clear.
    KeepAliveServer plain(answering("in the clear"));
    EXPECT_THROW((void)client.data("127.0.0.1:" + std::to_string(plain.port()) + "/hello", {}), ClientHTTPError);
    // A TLS handshake reaches the plain server, but it is not an HTTP request, so the count stays
    // at 0.
    EXPECT_EQ(plain.requests(), 0);

    const auto parts = parseURL("marrowdale.example/api");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->host, "marrowdale.example");
}

TEST(ClientHTTPSchemeTest, ARequestThatStartedOnHTTPSNeverFollowsARedirectToHTTP) {
    TestPKI pki;
    TrustedCA trusted(pki.caFile());
    KeepAliveServer plain(answering("in the clear"));
    std::string plainTarget = plain.url("/leak");
    // The handler reads this by reference, because the URL needs the port of a server that does
    // not exist yet. It has to be filled in after the server is built and before the first
    // request.
    std::string tlsTarget;
    KeepAliveServer tls(
        [&](const KeepAliveServer::Request& r, KeepAliveServer::Connection& c) {
            if (r.path == "/to-http") {
                return c.respond(302, "", plainTarget);
            }
            if (r.path == "/to-https") {
                return c.respond(301, "", tlsTarget);
            }
            return c.respond(200, "landed");
        },
        pki.folder());
    tlsTarget = tls.url("/landed");
    ClientHTTPClient client(ClientHTTPRetryPolicy(3, 30, 0));
    testing::TempDir dir;
    struct Case {
        const char* name;
        // Each row is a different way of sending a request. The redirect rule must hold in all of
        // them, so a new request method belongs in this table too.
        std::function<void(const std::string&)> request;
    };
    const std::vector<Case> cases = {
        {"data", [&](const std::string& url) { (void)client.data(url, {}); }},
        {"download", [&](const std::string& url) { (void)client.download(url, {}, dir.path()); }},
        {"download with limit", [&](const std::string& url) { (void)client.download(url, {}, dir.path(), 100); }},
        {"send", [&](const std::string& url) { (void)client.send(HTTPRequest{"GET", url, {}, {}}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.request(tls.url("/to-http")), ClientHTTPError);
        // Redirects as such still work: https to https is followed to /landed. The failure above
        // is therefore due to the change of scheme.
        EXPECT_NO_THROW(c.request(tls.url("/to-https")));
    }
    // This check has to come before the request through `hop`, which does reach the plain server.
    EXPECT_EQ(plain.requests(), 0);
    // From http, redirects go anywhere http or https.
    KeepAliveServer hop([&](const KeepAliveServer::Request&, KeepAliveServer::Connection& c) {
        return c.respond(302, "", plainTarget);
    });
    EXPECT_EQ(client.data(hop.url("/x"), {}), "in the clear");
}

/// Sends `pieces` pieces of 40 bytes, one every 100 ms, then stalls (when `stall`) until
/// the client goes away or 10 s pass.
KeepAliveServer::Handler trickle(int pieces, bool stall) {
    return [pieces, stall](const KeepAliveServer::Request&, KeepAliveServer::Connection& c) {
        // When stalling, the handler announces far more than it sends, so the client goes on
        // waiting for the rest. Otherwise the length matches the pieces exactly, 40 * 30 = 1200
        // bytes, and the body is complete.
        const std::int64_t total = stall ? 1'000'000 : 40 * pieces;
        if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n")) {
            return false;
        }
        for (int i = 0; i < pieces; ++i) {
            std::this_thread::sleep_for(100ms);
            if (!c.write(std::string(40, 't'))) {
                return false;
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // stopping() is checked every 20 ms so that shutting the server down does not have to wait
        // for the full 10 s.
        while (stall && !c.stopping() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
}

TEST(ClientHTTPLimitTest, OutsideArtifactsMayTakeLongAsLongAsTheyMove) {
    // The same shape as the production limits (no whole-transfer cap, a low-speed
    // limit), scaled down to seconds.
    const HTTPTransferLimits limits{5, 10, 2};
    testing::TempDir dir;
    {
        // 3 s at 400 B/s: longer than the low-speed window, far above the limit.
        KeepAliveServer slow(trickle(30, false));
        const PlainDownloadResult answer = ClientHTTPClient::plainDownload(slow.url("/jdk.tar.gz"), dir / "a", limits);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(fs::file_size(dir / "a"), 1200u);
    }
    {
        // Three pieces arrive within 0.3 s, then nothing more. Once the speed has stayed too low
        // for the 2 s window the transfer is given up, long before the handler's own 10 s are
        // over.
        KeepAliveServer stalled(trickle(3, true));
        try {
            (void)ClientHTTPClient::plainDownload(stalled.url("/jdk.tar.gz"), dir / "b", limits);
            ADD_FAILURE() << "expected an error";
        } catch (const ClientHTTPError& error) {
            EXPECT_EQ(error.kind(), ClientHTTPError::Case::transport);
            EXPECT_TRUE(error.isRetryable()) << "a time-out";
        }
        // The pieces that did arrive must not remain under the destination name, where they could
        // pass for a finished file.
        EXPECT_FALSE(fs::exists(dir / "b"));
    }
    const HTTPTransferLimits standard = HTTPTransferLimits::outsideArtifact();
    EXPECT_EQ(standard.lowSpeedBytesPerSecond, 1024);
    EXPECT_EQ(standard.lowSpeedSeconds, 60);
}

// A stop requested where the row says: by the server's handler while the body arrives
// (the transfer ends at once, its file removed), or in the pause after a retryable answer
// (no later attempt is made). Either way the download, or the GET into memory (a release
// descriptor, a manifest), fails as stopped.
TEST(ClientHTTPStopTest, AStopEndsADownloadWithoutAnotherAttempt) {
    struct Case {
        const char* name;
        bool midBody;
        // Pauses expected. A stop in mid-body ends the first attempt, so there are none; after a
        // 503 the client enters one pause, and the stop falls into it.
        int waits;
        bool intoMemory;
    };
    const Case cases[] = {
        {"download stopped while the body arrives", true, 0, false},
        {"download stopped in the pause after a 503", false, 1, false},
        {"GET into memory stopped while the body arrives", true, 0, true},
        {"GET into memory stopped in the pause after a 503", false, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the server and the client, as the handler and the sleep function both
        // use it by reference.
        std::stop_source stopper;
        KeepAliveServer server([&](const KeepAliveServer::Request&, KeepAliveServer::Connection& connection) {
            if (!c.midBody) {
                return connection.respond(503, "busy");
            }
            if (!connection.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(40, 't'))) {
                return false;
            }
            // Comes after the header and 40 of the 1'000'000 announced bytes, so the client has a
            // transfer under way that cannot have finished.
            stopper.request_stop();
            // Goes on sending until the client is gone (or 10 s pass).
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!connection.stopping() && std::chrono::steady_clock::now() < deadline &&
                   connection.write(std::string(40, 't'))) {
                std::this_thread::sleep_for(50ms);
            }
            return false;
        });
        testing::TempDir dir;
        ClientHTTPClient client(ClientHTTPRetryPolicy(4, 30.0, 1'000'000));
        int waits = 0;
        // Requesting the stop from inside the sleep function places it in the pause without
        // relying on timing. The client then has to look at the token before its next attempt, or
        // the server would count a second request.
        client.setSleepFunction([&](std::uint64_t) {
            ++waits;
            stopper.request_stop();
        });
        try {
            if (c.intoMemory) {
                (void)client.data(server.url("/mods/a.jar"), {}, 1'000'000, stopper.get_token());
            } else {
                (void)client.download(server.url("/mods/a.jar"), {}, dir.path(), 1'000'000, stopper.get_token());
            }
            ADD_FAILURE() << "expected an error";
        } catch (const ClientHTTPError& error) {
            EXPECT_EQ(error.kind(), ClientHTTPError::Case::stopped);
            EXPECT_EQ(std::string(error.what()), "transfer from " + server.url("/mods/a.jar") + " stopped");
            EXPECT_FALSE(error.isRetryable());
        }
        EXPECT_EQ(server.requests(), 1);
        EXPECT_EQ(waits, c.waits);
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

// A host that sends more than an outside artefact's cap is stopped there, whether it
// announced the length or just keeps sending, and the partial file is gone; a body of
// exactly the cap is kept.
TEST(ClientHTTPLimitTest, OutsideArtifactPastItsCapFailsAndLeavesNoFile) {
    constexpr std::int64_t cap = 1000;
    struct Case {
        const char* what;
        // With a length the client can know from the header that the body is too long; without one
        // it has to count the bytes as they arrive. Both ways must end in the same error.
        std::optional<std::int64_t> announced;  // Content-Length, or none (a body until close)
        std::int64_t sent;                      // what the host sends at most
        bool fits;
    };
    const std::vector<Case> cases = {
        {"announced past the cap", 5000, 5000, false},
        {"endless, unannounced", std::nullopt, std::int64_t{64} << 20, false},
        {"exactly the cap", cap, cap, true},
        {"exactly the cap, unannounced", std::nullopt, cap, true},
    };
    testing::TempDir dir;
    // Gives each row its own file name, so a file kept by a row that fits cannot affect a later
    // check.
    int n = 0;
    for (const Case& c : cases) {
        std::atomic<std::int64_t> written{0};
        KeepAliveServer host([&c, &written](const KeepAliveServer::Request&, KeepAliveServer::Connection& connection) {
            // Without a Content-Length the end of the body is the closing of the connection, which
            // the handler brings about by returning false. This is how the unannounced body of
            // exactly 1000 bytes ends properly.
            std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
            if (c.announced) head += "Content-Length: " + std::to_string(*c.announced) + "\r\n";
            if (!connection.write(head + "\r\n")) return false;
            // One piece is exactly the cap, so the first one still fits and the second is past it.
            const std::string piece(1000, 'j');
            while (written < c.sent && !connection.stopping() && connection.write(piece)) written += 1000;
            return false;
        });
        const fs::path destination = dir / ("jdk-" + std::to_string(n++) + ".tar.gz");
        const std::string url = host.url("/jdk.tar.gz");
        const HTTPTransferLimits limits{5, 10, 5, cap};
        if (c.fits) {
            EXPECT_EQ(ClientHTTPClient::plainDownload(url, destination, limits).status, 200) << c.what;
            EXPECT_EQ(fs::file_size(destination), static_cast<std::uintmax_t>(cap)) << c.what;
            continue;
        }
        try {
            (void)ClientHTTPClient::plainDownload(url, destination, limits);
            ADD_FAILURE() << c.what << ": expected an error";
        } catch (const ClientHTTPError& error) {
            EXPECT_EQ(error.kind(), ClientHTTPError::Case::bodyTooLarge) << c.what;
            EXPECT_STREQ(error.what(), ("response from " + url + " is larger than 1000 bytes").c_str()) << c.what;
        }
        EXPECT_FALSE(fs::exists(destination)) << c.what;
        // The announced body has just 5000 bytes, which may all fit into socket buffers before the
        // client gives up, so the count would prove nothing. Of the 64 MiB in the unannounced row,
        // a part must remain unsent.
        if (!c.announced) {
            EXPECT_LT(written.load(), c.sent) << c.what << ": the transfer was not stopped";
        }
    }
    // Unless told otherwise a transfer has the cap this build was configured with.
    EXPECT_EQ(HTTPTransferLimits().maximumBytes, builtInSettings().outsideArtifactMaximumBytes);
    EXPECT_EQ(HTTPTransferLimits::outsideArtifact().maximumBytes, std::int64_t{MARROWDALE_OUTSIDE_ARTIFACT_MAX_BYTES});
}

TEST(ClientHTTPLimitTest, AFailedLocalWriteSaysWhatHappenedAndWhere) {
    // The 1 MiB body equals the limit passed to download(), so the size limit cannot be what
    // fails; the file-size limit of 64 KiB is reached first.
    KeepAliveServer server(answering(std::string(1 << 20, 'w')));
    ClientHTTPClient client(ClientHTTPRetryPolicy(3, 30, 0));
    testing::TempDir dir;
    // A file-size limit makes the write fail like a full disk does, with its own errno.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // By default SIGXFSZ ends the process. While it is ignored, the write returns an error
    // instead, and the client can report it.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    // Lowers the soft limit alone. The hard limit stays as it was, so the old value can be set
    // again without special rights.
    rlimit small = old;
    small.rlim_cur = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // Filled in the handler and checked after the limit is restored, as the limit holds for every
    // file this process writes. If nothing is thrown the text stays empty and the prefix check
    // below fails.
    std::string text;
    try {
        (void)client.download(server.url("/mods/big.jar"), {}, dir.path(), 1 << 20);
    } catch (const ClientHTTPError& error) {
        text = error.what();
        EXPECT_EQ(error.kind(), ClientHTTPError::Case::fileWrite);
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    // rfind with position 0 can match only at the start, so this is a prefix check. The rest of
    // the temporary file's name varies and is left open.
    EXPECT_EQ(text.rfind("cannot write " + dir.path().string() + "/.marrowdale-download-", 0), 0u) << text;
    EXPECT_NE(text.find(": File too large"), std::string::npos) << text;
    EXPECT_EQ(server.requests(), 1) << "a local write failure is not retried";
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A space becomes %20 and the brackets %5B and %5D, while the slashes between segments stay as
// they are. A base with or without its final slash gives the same URL, with neither a doubled nor
// a missing slash.
TEST(URLPathTest, SegmentsArePercentEncodedAndTheBaseSlashDoesNotMatter) {
    const std::string path = "downloads/releases/r/client-files/mods/beta mod [1.2].jar";
    const std::string expected =
        "https://h.example/api/downloads/releases/r/client-files/mods/beta%20mod%20%5B1.2%5D.jar";
    EXPECT_EQ(appendURLPath("https://h.example/api/", path), expected);
    EXPECT_EQ(appendURLPath("https://h.example/api", path), expected);
    EXPECT_EQ(appendURLPath("https://h.example/", "downloads/current-release.json"),
              "https://h.example/downloads/current-release.json");
}

TEST(URLPathTest, SchemesAndLoopbackHosts) {
    EXPECT_TRUE(hasURLScheme("https://x/y"));
    EXPECT_TRUE(hasURLScheme("file:/x"));
    EXPECT_FALSE(hasURLScheme("downloads/releases/x"));
    // A colon after a slash belongs to the path, so this is not a scheme; "file:/x" above is one
    // even without a double slash.
    EXPECT_FALSE(hasURLScheme("/downloads/x:y"));
    EXPECT_TRUE(isLoopbackHost("127.0.0.1"));
    // The whole 127.x.x.x range is loopback, not just 127.0.0.1.
    EXPECT_TRUE(isLoopbackHost("127.8.9.10"));
    EXPECT_TRUE(isLoopbackHost("::1"));
    EXPECT_TRUE(isLoopbackHost("localhost"));
    EXPECT_FALSE(isLoopbackHost("128.0.0.1"));
    // This is a host name that merely begins like a loopback address and may resolve to anywhere,
    // so comparing the start of the text is not enough.
    EXPECT_FALSE(isLoopbackHost("127.0.0.1.example"));
    // The scheme comes back in lower case and the IPv6 host without its brackets, which is the
    // form isLoopbackHost accepts above. The colons inside the brackets must not be taken for the
    // start of the port.
    auto parts = parseURL("HTTPS://[::1]:8443/api");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->host, "::1");
    EXPECT_EQ(parts->port, "8443");
}

}  // namespace
}  // namespace marrowdale::client
