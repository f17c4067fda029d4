#include "corvalis/x509/curl_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace corvalis::x509 {

namespace {

struct Sink {
    std::vector<std::uint8_t> body;
    bool overflow = false;
};

std::size_t write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (sink->body.size() + n > CurlHTTPClient::maxResponseBytes) {
        sink->overflow = true;
        return 0;
    }
    sink->body.insert(sink->body.end(), data, data + n);
    return n;
}

HTTPResponse perform(const std::string& url, const std::vector<std::uint8_t>* body, const std::string& contentType,
                     std::chrono::milliseconds timeout) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised) throw HTTPClientError("libcurl could not be initialised");
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw HTTPClientError("libcurl could not create a transfer");
    Sink sink;
    curl_slist* headers = nullptr;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout.count())));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (body != nullptr) {
        headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    const CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    if (rc == CURLE_OPERATION_TIMEDOUT) throw HTTPTimeoutError();
    if (sink.overflow) throw HTTPClientError("response larger than " + std::to_string(CurlHTTPClient::maxResponseBytes) + " bytes");
    if (rc != CURLE_OK) throw HTTPClientError(std::string("HTTP request failed: ") + curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return {std::move(sink.body), static_cast<int>(status)};
}

}  // namespace

HTTPResponse CurlHTTPClient::post(const std::string& url, const std::vector<std::uint8_t>& body,
                                  const std::string& contentType, std::chrono::milliseconds timeout) {
    return perform(url, &body, contentType, timeout);
}

HTTPResponse CurlHTTPClient::get(const std::string& url, std::chrono::milliseconds timeout) {
    return perform(url, nullptr, {}, timeout);
}

}  // namespace corvalis::x509
