#include "marrowdale/client/client_http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "../../integration/sync/support/sync_test_support.h"

namespace marrowdale::client {
namespace {

using testing::ScriptedHTTPServer;
namespace fs = std::filesystem;

ClientHTTPClient recordingClient(ClientHTTPRetryPolicy policy, std::vector<std::uint64_t>& waits) {
    ClientHTTPClient client(policy);
    client.setSleepFunction([&waits](std::uint64_t ns) { waits.push_back(ns); });
    return client;
}

TEST(ClientHTTPRetryPolicyTest, AttemptsBelowOneBecomeOne) {
    EXPECT_EQ(ClientHTTPRetryPolicy(0).maxAttempts(), 1);
    EXPECT_EQ(ClientHTTPRetryPolicy(-3).maxAttempts(), 1);
    ClientHTTPRetryPolicy defaults;
    EXPECT_EQ(defaults.maxAttempts(), 4);
    EXPECT_EQ(defaults.requestTimeoutSeconds(), 300.0);
    EXPECT_EQ(defaults.baseDelayNanoseconds(), 700'000'000u);
}

TEST(ClientHTTPRetryPolicyTest, BackoffDoublesUpToSixteenTimesTheBase) {
    ClientHTTPRetryPolicy policy(8, 300, 700'000'000);
    std::vector<std::uint64_t> expected = {700'000'000, 1'400'000'000, 2'800'000'000, 5'600'000'000,
                                           11'200'000'000, 11'200'000'000, 11'200'000'000};
    for (std::int64_t attempt = 1; attempt <= 7; ++attempt) {
        EXPECT_EQ(policy.backoffNanoseconds(attempt), expected[static_cast<size_t>(attempt - 1)]) << attempt;
    }
}

TEST(ClientHTTPRetryPolicyTest, WholeTransferLimitIsAtLeast900Seconds) {
    EXPECT_EQ(ClientHTTPRetryPolicy(4, 40).resourceTimeoutSeconds(), 900.0);
    EXPECT_EQ(ClientHTTPRetryPolicy(4, 1200).resourceTimeoutSeconds(), 1200.0);
}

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
    EXPECT_EQ(waits.size(), 1u);
}

TEST(ClientHTTPClientTest, StatusCodesThatAreNotRetriedFailAfterOneAttempt) {
    for (int status : {404, 400, 401, 403, 304, 418}) {
        ScriptedHTTPServer server([status](const auto&) { return ScriptedHTTPServer::Response{status, ""}; });
        std::vector<std::uint64_t> waits;
        ClientHTTPClient client = recordingClient(ClientHTTPRetryPolicy(4, 30, 1000), waits);
        const std::string url = server.url("/f");
        try {
            (void)client.data(url, {});
            ADD_FAILURE() << status;
        } catch (const ClientHTTPError& error) {
            EXPECT_EQ(std::string(error.what()), "HTTP " + std::to_string(status) + " for " + url);
        }
        EXPECT_EQ(server.requestCount("/f"), 1) << status;
        EXPECT_TRUE(waits.empty()) << status;
    }
}

TEST(ClientHTTPClientTest, TooManyRequestsAndRequestTimeoutAreRetried) {
    for (int status : {429, 408, 500, 599}) {
        ScriptedHTTPServer server([status](const auto&) { return ScriptedHTTPServer::Response{status, ""}; });
        std::vector<std::uint64_t> waits;
        ClientHTTPClient client = recordingClient(ClientHTTPRetryPolicy(3, 30, 1000), waits);
        EXPECT_THROW((void)client.data(server.url("/f"), {}), ClientHTTPError);
        EXPECT_EQ(server.requestCount("/f"), 3) << status;
    }
}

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
    EXPECT_EQ(server.requests().at(0).headers.at("x-test"), "1");
}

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
    EXPECT_EQ(client.lastNegotiatedProtocol(), std::nullopt);
    (void)client.data(plain.url("/"), {});
    EXPECT_EQ(client.lastNegotiatedProtocol(), "http/1.1");
    EXPECT_EQ(client.data(nginx.baseURL() + "hello.txt", {}), "hello over TLS");
    EXPECT_EQ(client.lastNegotiatedProtocol(), "h2");
    ClientHTTPClient copy = client;
    EXPECT_EQ(copy.lastNegotiatedProtocol(), "h2") << "copies share the recorder";
    ::unsetenv("SSL_CERT_FILE");
}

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
    EXPECT_FALSE(hasURLScheme("/downloads/x:y"));
    EXPECT_TRUE(isLoopbackHost("127.0.0.1"));
    EXPECT_TRUE(isLoopbackHost("127.8.9.10"));
    EXPECT_TRUE(isLoopbackHost("::1"));
    EXPECT_TRUE(isLoopbackHost("localhost"));
    EXPECT_FALSE(isLoopbackHost("128.0.0.1"));
    EXPECT_FALSE(isLoopbackHost("127.0.0.1.example"));
    auto parts = parseURL("HTTPS://[::1]:8443/api");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->host, "::1");
    EXPECT_EQ(parts->port, "8443");
}

}  // namespace
}  // namespace marrowdale::client
