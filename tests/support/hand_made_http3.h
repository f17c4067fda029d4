#pragma once
// Hand-made HTTP/3 bytes for QUIC tests that talk to HTTP/3 peers without our HTTP/3 layer:
// a GET or POST request with QPACK static-table references only (RFC 9204, no dynamic table),
// DATA framing (RFC 9114 section 7.2), and a tiny responder for our QUIC server.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvalis/common/bytes.h"
#include "corvalis/quic/endpoint/managed_connection.h"
#include "corvalis/quic/endpoint/quic_connection_protocol.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"

namespace corvalis::testing {

/// Appends `v` as a QUIC variable-length integer (RFC 9000 section 16).
void appendVarint(Bytes& out, std::uint64_t v);

/// A HEADERS frame for GET (or POST) https://localhost<path>.
Bytes requestHeaders(const std::string& path, bool post = false);

/// `payload` as one DATA frame.
Bytes dataFrame(const Bytes& payload);

/// The DATA payloads of a response stream; nothing when the framing is broken.
std::optional<Bytes> responseBody(const Bytes& stream);

/// On one accepted connection: our control stream with an empty SETTINGS frame, then every
/// request stream read to its end and answered with ":status 200" (QPACK static index 25) and
/// `body` as one DATA frame. Ends when the connection has no more incoming streams.
asio::awaitable<void> answerEveryRequest(std::shared_ptr<quic::QUICConnectionProtocol> connection,
                                         std::shared_ptr<const Bytes> body);

/// Every connection that `server` accepts, answered as answerEveryRequest() does; each is added
/// to `accepted` (when given) as it arrives. Ends when the endpoint stops accepting; `server`
/// and `accepted` must outlive it.
asio::awaitable<void> answerEveryConnection(quic::QUICEndpoint& server, std::shared_ptr<const Bytes> body,
                                            std::vector<std::shared_ptr<quic::ManagedConnection>>* accepted = nullptr);

/// The body that answers the request on the stream of this ID.
using BodyForStream = std::function<std::shared_ptr<const Bytes>(std::uint64_t streamID)>;

/// As answerEveryRequest(), each request answered with the body `bodyFor` gives for its stream.
asio::awaitable<void> answerEveryRequest(std::shared_ptr<quic::QUICConnectionProtocol> connection, BodyForStream bodyFor);

/// As answerEveryConnection(), each request answered with the body `bodyFor` gives for its stream.
asio::awaitable<void> answerEveryConnection(quic::QUICEndpoint& server, BodyForStream bodyFor,
                                            std::vector<std::shared_ptr<quic::ManagedConnection>>* accepted = nullptr);

}  // namespace corvalis::testing
