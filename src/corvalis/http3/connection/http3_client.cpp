/*
 * Sends HTTP requests over a pool of connections keyed by authority. A request takes the ready
 * connection of its authority or has one opened through the factory, initialized and pooled, and
 * is then sent on it. Close observers take connections out of the pool when they close, so the map
 * can change during any co_await; entries are therefore moved out or erased before the code
 * suspends. Coroutines that use the client after a wait hold a shared pointer to it. The pool has
 * no lock, so its users must not run in parallel.
 */
#include "corvalis/http3/connection/http3_client.h"

#include <charconv>

namespace corvalis::http3 {

std::shared_ptr<HTTP3Client> HTTP3Client::create(Configuration configuration, ConnectionFactory factory) {
    // The constructor is private, which rules out std::make_shared. The client must be owned by a
    // shared_ptr, because its coroutines call shared_from_this().
    return std::shared_ptr<HTTP3Client>(new HTTP3Client(std::move(configuration), std::move(factory)));
}

std::shared_ptr<HTTP3Client> HTTP3Client::build(ConnectionFactory factory,
                                                const std::function<void(Configuration&)>& configure) {
    Configuration configuration = Configuration::defaults();
    // The callback changes a copy of the defaults, so it needs to set only what differs; an empty
    // function leaves them all.
    if (configure) configure(configuration);
    return create(std::move(configuration), std::move(factory));
}

namespace {

std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number that fits: "65535" is taken, while "65536", "443x" and
    // "+443" are refused. Digits too many for unsigned are reported through ec.
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

HTTP3Error closedClient() { return HTTP3Error::internalError("Client is closed"); }

}  // namespace

std::pair<std::string, std::uint16_t> HTTP3Client::parseAuthority(const std::string& authority) {
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close != std::string::npos) {
            // The brackets are removed from the host: "[::1]:8443" gives "::1" and 8443. If the
            // text after the bracket is no valid port, the host is kept and 443 is used.
            std::string host = authority.substr(1, close - 1);
            const std::string rest = authority.substr(close + 1);
            if (!rest.empty() && rest.front() == ':') {
                if (auto port = parsePort(std::string_view(rest).substr(1))) return {host, *port};
            }
            return {host, 443};
        }
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    const auto colon = authority.find(':');
    if (colon != std::string::npos) {
        // Split at the first ':' only; empty parts are dropped.
        if (colon > 0) parts.push_back(authority.substr(0, colon));
        if (colon + 1 < authority.size()) parts.push_back(authority.substr(colon + 1));
        start = 1;
    }
    (void)start;
    // Only a host followed by a valid port is split, so "h:8443" gives "h" and 8443. An IPv6
    // address without brackets such as "fe80::1" splits into "fe80" and ":1", which is no port,
    // and so falls through to be returned whole with 443.
    if (parts.size() == 2) {
        if (auto port = parsePort(parts[1])) return {parts[0], *port};
    }
    return {authority, 443};
}

void HTTP3Client::watch(const std::shared_ptr<HTTP3Connection>& connection, const std::string& authority) {
    // A connection that closes leaves the pool at once.
    std::weak_ptr<HTTP3Client> weakClient = weak_from_this();
    // The connection stores this observer, so a strong pointer to the connection would form a
    // cycle that keeps it alive. The weak client pointer lets the client go before its
    // connections.
    std::weak_ptr<HTTP3Connection> weakConnection = connection;
    connection->addCloseObserver([weakClient, weakConnection, authority] {
        auto client = weakClient.lock();
        if (!client) return;
        auto it = client->connections_.find(authority);
        // The entry may belong to a newer connection for the same authority by now; comparing the
        // pointers keeps that one in the pool.
        if (it != client->connections_.end() && it->second == weakConnection.lock()) client->connections_.erase(it);
    });
}

void HTTP3Client::setConnection(std::shared_ptr<HTTP3Connection> connection, const std::string& authority) {
    watch(connection, authority);
    // On a closed connection the observer has already run inside watch(), before there was an
    // entry to remove. Adding it now would leave a dead entry that no observer clears.
    if (connection->isClosed()) return;
    connections_[authority] = std::move(connection);
}

asio::awaitable<void> HTTP3Client::removeConnection(const std::string& authority) {
    auto self = shared_from_this();
    auto it = connections_.find(authority);
    if (it == connections_.end()) co_return;
    auto connection = std::move(it->second);
    // Erased before the wait, so no request can pick up the connection while it closes, and no
    // iterator is used after the suspension. The close observer then finds nothing to remove.
    connections_.erase(it);
    co_await connection->close(HTTP3ErrorCode::noError);
}

std::vector<std::string> HTTP3Client::connectedAuthorities() const {
    std::vector<std::string> keys;
    for (const auto& [authority, connection] : connections_) keys.push_back(authority);
    return keys;
}

asio::awaitable<void> HTTP3Client::close() {
    auto self = shared_from_this();
    if (isClosed_) co_return;
    // Set before the first wait, so that requests started during the shutdown are refused and a
    // second close() returns at once.
    isClosed_ = true;
    // The loop runs over a separate map because each close triggers an observer that may erase
    // from connections_, which would invalidate the iteration.
    auto connections = std::move(connections_);
    connections_.clear();
    for (auto& [authority, connection] : connections) co_await connection->close(HTTP3ErrorCode::noError);
}

asio::awaitable<std::shared_ptr<HTTP3Connection>> HTTP3Client::getOrCreateConnection(const std::string& authority) {
    auto self = shared_from_this();
    if (auto it = connections_.find(authority); it != connections_.end()) {
        if (it->second->isReady()) co_return it->second;
        connections_.erase(it);  // left running for the requests that hold it
    }
    // A limit of zero or less turns eviction off. Otherwise the first entry in key order goes, not
    // the oldest or least used: with a limit of 2 and "a.example" and "b.example" pooled,
    // "a.example" is closed.
    if (configuration_.maxConnections > 0 && connections_.size() >= static_cast<std::size_t>(configuration_.maxConnections)) {
        auto evicted = std::move(connections_.begin()->second);
        connections_.erase(connections_.begin());
        co_await evicted->close(HTTP3ErrorCode::noError);
    }
    auto connection = co_await createConnection(authority);
    watch(connection, authority);
    // As in setConnection(), a connection that closed while it was being opened stays out of the
    // pool, though the caller still receives it.
    if (!connection->isClosed()) connections_[authority] = connection;
    co_return connection;
}

asio::awaitable<std::shared_ptr<HTTP3Connection>> HTTP3Client::createConnection(const std::string& authority) {
    const auto [host, port] = parseAuthority(authority);
    if (!factory_)
        throw HTTP3Error::internalError(
            "No connection factory configured. Provide a connectionFactory or use setConnection(_:for:).");
    // A coroutine lambda reads its captures from the callable object, so this copy keeps them
    // alive until the factory's coroutine has finished.
    auto factory = factory_;
    auto quic = co_await factory(host, port);
    auto connection = HTTP3Connection::create(std::move(quic), HTTP3Connection::Role::client, configuration_.settings);
    // An exception from here or from the factory reaches the requester before anything is pooled,
    // so the next request tries afresh.
    co_await connection->initialize();
    co_return connection;
}

asio::awaitable<HTTP3Response> HTTP3Client::request(HTTP3Request request) {
    auto self = shared_from_this();
    if (isClosed_) throw closedClient();
    // The authority is passed by reference into the request held by this coroutine, so the request
    // may be moved only after this wait has ended.
    auto connection = co_await getOrCreateConnection(request.authority);
    auto result = co_await connection->sendRequest(std::move(request));
    co_return result;
}

// The URL and headers are taken by value because the coroutine body runs only once awaited, when a
// caller's temporaries could be gone.
asio::awaitable<HTTP3Response> HTTP3Client::get(std::string url, HeaderList headers) {
    auto result = co_await request(HTTP3Request::fromURL(HTTPMethod::get, url, std::nullopt, std::move(headers)));
    co_return result;
}

asio::awaitable<HTTP3Response> HTTP3Client::post(std::string url, Bytes body, HeaderList headers) {
    auto result = co_await request(HTTP3Request::fromURL(HTTPMethod::post, url, std::nullopt, std::move(headers), std::move(body)));
    co_return result;
}

asio::awaitable<HTTP3Response> HTTP3Client::put(std::string url, Bytes body, HeaderList headers) {
    auto result = co_await request(HTTP3Request::fromURL(HTTPMethod::put, url, std::nullopt, std::move(headers), std::move(body)));
    co_return result;
}

asio::awaitable<HTTP3Response> HTTP3Client::delete_(std::string url, HeaderList headers) {
    auto result = co_await request(HTTP3Request::fromURL(HTTPMethod::delete_, url, std::nullopt, std::move(headers)));
    co_return result;
}

asio::awaitable<HTTP3Response> HTTP3Client::post(std::string url, HeaderList headers, HTTP3BodyProducer producer) {
    // This does not go through request(), since the body comes from a producer and needs
    // sendRequestWithBodyWriter(); the closed check and the pool lookup are therefore repeated
    // here.
    auto self = shared_from_this();
    auto request = HTTP3Request::fromURL(HTTPMethod::post, url, std::nullopt, std::move(headers));
    if (isClosed_) throw closedClient();
    auto connection = co_await getOrCreateConnection(request.authority);
    auto result = co_await connection->sendRequestWithBodyWriter(std::move(request), std::move(producer));
    co_return result;
}

}  // namespace corvalis::http3
