/*
 * Plays the HTTP/3 layer for both ends of a test connection. The serving loop hands each incoming
 * stream to its own coroutine, which reads the leading varint and passes the stream to the
 * registry, or else parses it as a CONNECT line. The connecting side writes that line and waits
 * for a status line. Both ends give the registry whatever bytes followed the newline, since
 * capsules may share a read with it.
 */
#include "support/session_double.h"

#include "corvalis/common/varint.h"

namespace corvalis::webtransport::testing {

std::shared_ptr<SessionDouble> SessionDouble::make(asio::any_io_executor executor,
                                                   std::shared_ptr<quic::QUICConnectionProtocol> quic,
                                                   std::optional<std::uint64_t> maxSessions,
                                                   WebTransportSessionLimits limits) {
    auto self = std::shared_ptr<SessionDouble>(new SessionDouble(executor, std::move(quic)));
    // Set after construction because the registry takes its host as a shared_ptr, which does not
    // exist inside the constructor.
    self->registry_ = std::make_shared<WebTransportSessionRegistry>(executor, self, maxSessions, limits);
    return self;
}

asio::awaitable<void> SessionDouble::sendPriorityUpdate(std::uint64_t, quic::StreamPriority) {
    ++priorityUpdatesSent;
    co_return;
}

void SessionDouble::startServing() {
    // The captured pointer keeps this object alive while the loop runs; detached drops an
    // exception that ends it.
    asio::co_spawn(executor_, [self = shared_from_this()] { return self->serveStreams(); }, asio::detached);
}

asio::awaitable<void> SessionDouble::serveStreams() {
    while (auto stream = co_await quic_->incomingStreams().next()) {
        // One coroutine per stream, so a silent stream does not hold up the next.
        asio::co_spawn(executor_, [self = shared_from_this(), s = *stream] { return self->handleStream(s); },
                       asio::detached);
    }
}

asio::awaitable<void> SessionDouble::handleStream(std::shared_ptr<quic::QUICStreamProtocol> stream) {
    Bytes first;
    try {
        first = co_await stream->read();
    } catch (const std::exception&) {
        co_return;
    }
    if (first.empty()) co_return;
    auto type = Varint::decode(first);
    if (!type) co_return;
    Bytes rest(first.begin() + static_cast<std::ptrdiff_t>(type->second), first.end());
    if (stream->isUnidirectional()) {
        if (type->first.value() == kWebTransportUniStreamType)
            co_await registry_->routeWebTransportUniStream(stream, std::move(rest));
        co_return;
    }
    // A request line also decodes as a varint: "CO" (0x43 0x4F) gives 847. Client bidirectional
    // stream IDs are multiples of 4, so that never matches a session's CONNECT stream.
    if (registry_->ownsSession(type->first.value())) {
        co_await registry_->deliverBidirectionalStream(type->first.value(), stream, std::move(rest));
        co_return;
    }
    // The request line of the stand-in CONNECT.
    Bytes line = first;
    while (std::find(line.begin(), line.end(), '\n') == line.end()) {
        Bytes more = co_await stream->read();
        if (more.empty()) co_return;
        line.insert(line.end(), more.begin(), more.end());
    }
    const auto newline = std::find(line.begin(), line.end(), '\n');
    const std::string request(line.begin(), newline);
    Bytes buffered(newline + 1, line.end());
    if (request.rfind("CONNECT ", 0) != 0) co_return;
    int status = admit(request.substr(8));
    // A limit of zero or none skips this check; with a limit of 1 and one session active, 200
    // becomes 429.
    if (status == 200 && registry_->maxSessions().value_or(0) != 0 &&
        registry_->activeWebTransportSessionCount() >= *registry_->maxSessions())
        status = 429;
    const std::string answer = std::to_string(status) + "\n";
    // Written before the session exists, so the status line precedes anything the session sends.
    co_await stream->write(Bytes(answer.begin(), answer.end()));
    if (status != 200) {
        co_await stream->closeWrite();
        co_return;
    }
    co_await registry_->createWebTransportSession(stream, WebTransportSession::Role::server, std::move(buffered));
}

asio::awaitable<std::shared_ptr<WebTransportSession>> SessionDouble::connect(std::string path) {
    auto stream = co_await quic_->openStream();
    const std::string request = "CONNECT " + path + "\n";
    co_await stream->write(Bytes(request.begin(), request.end()));
    Bytes line;
    while (std::find(line.begin(), line.end(), '\n') == line.end()) {
        Bytes more = co_await stream->read();
        if (more.empty()) throw std::runtime_error("CONNECT stream ended before the answer");
        line.insert(line.end(), more.begin(), more.end());
    }
    const auto newline = std::find(line.begin(), line.end(), '\n');
    http3::HTTP3ResponseHead head;
    head.status = std::stoi(std::string(line.begin(), newline));
    // A refusal is not filtered here: the registry call receives any numeric status.
    co_return co_await registry_->createClientWebTransportSession(stream, head, Bytes(newline + 1, line.end()));
}

}  // namespace corvalis::webtransport::testing
