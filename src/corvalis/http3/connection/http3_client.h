#pragma once
// A request-level HTTP/3 client: connections pooled by authority, opened
// through a caller-given factory, reused while ready, released once closed.

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvalis/http3/connection/http3_connection.h"

namespace corvalis::http3 {

class HTTP3Client : public std::enable_shared_from_this<HTTP3Client> {
public:
    struct Configuration {
        HTTP3Settings settings;
        int maxConcurrentRequests = 100;
        Duration idleTimeout = std::chrono::seconds(30);
        bool autoRetry = true;
        int maxConnections = 16;
        static Configuration defaults() { return {}; }
    };
    /// Opens a QUIC connection to a host and port.
    using ConnectionFactory =
        std::function<asio::awaitable<std::shared_ptr<quic::QUICConnectionProtocol>>(std::string host, std::uint16_t port)>;

    static std::shared_ptr<HTTP3Client> create(Configuration configuration, ConnectionFactory factory = {});
    static std::shared_ptr<HTTP3Client> build(ConnectionFactory factory, const std::function<void(Configuration&)>& configure);

    [[nodiscard]] const Configuration& configuration() const noexcept { return configuration_; }

    asio::awaitable<HTTP3Response> request(HTTP3Request request);
    asio::awaitable<HTTP3Response> get(std::string url, HeaderList headers = {});
    asio::awaitable<HTTP3Response> post(std::string url, Bytes body, HeaderList headers = {});
    asio::awaitable<HTTP3Response> post(std::string url, HeaderList headers, HTTP3BodyProducer producer);
    asio::awaitable<HTTP3Response> put(std::string url, Bytes body, HeaderList headers = {});
    asio::awaitable<HTTP3Response> delete_(std::string url, HeaderList headers = {});

    /// Puts a connection into the pool (replacing, not closing, the one there).
    void setConnection(std::shared_ptr<HTTP3Connection> connection, const std::string& authority);
    /// Removes the pool entry and closes its connection.
    asio::awaitable<void> removeConnection(const std::string& authority);
    [[nodiscard]] std::size_t connectionCount() const noexcept { return connections_.size(); }
    [[nodiscard]] std::vector<std::string> connectedAuthorities() const;
    [[nodiscard]] bool isClosed() const noexcept { return isClosed_; }
    asio::awaitable<void> close();

    /// Host and port of an authority ("h:8443", "[::1]:443"); 443 when none fits.
    static std::pair<std::string, std::uint16_t> parseAuthority(const std::string& authority);

private:
    HTTP3Client(Configuration configuration, ConnectionFactory factory)
        : configuration_(std::move(configuration)), factory_(std::move(factory)) {}
    asio::awaitable<std::shared_ptr<HTTP3Connection>> getOrCreateConnection(const std::string& authority);
    asio::awaitable<std::shared_ptr<HTTP3Connection>> createConnection(const std::string& authority);
    void watch(const std::shared_ptr<HTTP3Connection>& connection, const std::string& authority);

    Configuration configuration_;
    std::map<std::string, std::shared_ptr<HTTP3Connection>> connections_;
    ConnectionFactory factory_;
    bool isClosed_ = false;
};

}  // namespace corvalis::http3
