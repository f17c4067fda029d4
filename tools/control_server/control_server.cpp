/*
 * Runs a WebTransport server over HTTP/3 on its own loop thread, which checks a bearer token,
 * records what clients ask and answers through a caller's handler. The constructor fills State,
 * then builds endpoint and server on the loop thread and waits there for the port. An extended
 * CONNECT goes to admit(), which records it, reads one JSON document from the client's first
 * bidirectional stream, calls the handler and writes its answer. Callers' threads read the
 * recording through requests(), so it is guarded by a mutex. The destructor stops and releases
 * server and endpoint on the loop thread before that thread goes.
 */
#include "control_server.h"

#include <asio.hpp>
#include <map>
#include <string_view>
#include <memory>

#include "corvalis/http3/server/http3_server.h"
#include "corvalis/quic/endpoint/event_loop_thread.h"
#include "corvalis/quic/endpoint/quic_endpoint.h"
#include "corvalis/quic/endpoint/managed_connection.h"
#include "corvalis/tls/engine/session_ticket_store.h"
#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/webtransport/session/webtransport_http3.h"
#include "corvalis/webtransport/session/webtransport_session_registry.h"
#include "corvalis/x509/pem_loader.h"

namespace marrowdale::tools {

namespace quic = corvalis::quic;
namespace http3 = corvalis::http3;
namespace wt = corvalis::webtransport;
using namespace std::chrono_literals;

namespace {

// Standard base64 with padding: three bytes become four characters of 6 bits each. The bytes 77,
// 97, 110 give "TWFu".
std::string base64(const corvalis::Bytes& bytes) {
    static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
    }
    // One or two bytes left over are shifted to the top of the 24 bits and the missing characters
    // become '=': 77 alone gives "TQ==", 77 and 97 give "TWE=".
    if (i + 1 == bytes.size()) {
        const std::uint32_t v = bytes[i] << 16;
        out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    }
    return out;
}

// The first field with exactly this name wins, and a missing field looks the same as an empty one.
// The result is a view into `headers`, which must outlive it.
std::string_view header(const http3::HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (key == name) return value;
    }
    return {};
}

/// Whether the QUIC connection under `connection` resumed a session from a ticket.
bool resumedSession(const http3::HTTP3Connection& connection) {
    // Either cast failing means the TLS state can't be asked, which is reported as not resumed.
    const auto managed = std::dynamic_pointer_cast<quic::ManagedConnection>(connection.quicConnection());
    if (!managed) return false;
    const auto tls = std::dynamic_pointer_cast<corvalis::tls::TLS13Handler>(managed->underlyingTLSProvider());
    return tls && tls->isResumed();
}

/// Whether `authorization` is "Bearer <token>".
bool bears(std::string_view authorization, std::string_view token) {
    constexpr std::string_view scheme = "Bearer ";
    // The exact length is compared first, so nothing may follow the token: for the token "abc"
    // only the 10 characters "Bearer abc" pass. The scheme's case counts too.
    return authorization.size() == scheme.size() + token.size() && authorization.starts_with(scheme) &&
           authorization.substr(scheme.size()) == token;
}

}  // namespace

// Shared by the ControlServer and the coroutines on its loop. Token, handler and public key are
// set before the server starts; server and endpoint are created, stopped and reset on the loop
// thread.
struct ControlServer::State : std::enable_shared_from_this<ControlServer::State> {
    std::string token;
    Handler handler;
    std::string publicKey;
    std::shared_ptr<quic::QUICEndpoint> endpoint;
    std::shared_ptr<http3::HTTP3Server> server;
    std::uint16_t port = 0;

    // Guards `requests` and `connections`, and is never held across a co_await, which would stall
    // callers of requests().
    mutable std::mutex mutex;
    // Entries are only appended, so an index from record() stays valid although growth may move
    // the elements.
    std::vector<Request> requests;
    // Keyed by each connection's ownership, which the weak pointer holds on to: a connection
    // made after an earlier one is freed may take its address, never its key.
    std::map<std::weak_ptr<const void>, std::uint64_t, std::owner_less<>> connections;

    // Appends the request and returns its index. Connections are numbered from 1 in order of first
    // sight: requests on connections A, B, A get the numbers 1, 2, 1 and the indexes 0, 1, 2.
    std::size_t record(Request request, const std::shared_ptr<const void>& connection) {
        std::lock_guard lock(mutex);
        // emplace() leaves an existing key's number alone, so a further request on a known
        // connection gets the number it had.
        auto [it, added] = connections.emplace(connection, connections.size() + 1);
        request.connection = it->second;
        requests.push_back(std::move(request));
        return requests.size() - 1;
    }

    // Handles one extended CONNECT from its headers to the end of its session. The caller holds a
    // shared pointer to this State while it runs.
    asio::awaitable<void> admit(http3::ExtendedConnectContext context) {
        Request request;
        request.connectHeaders = context.request.headers;
        request.authority = context.request.authority;
        request.path = context.request.path;
        request.resumed = resumedSession(*context.connection);
        const std::string_view authorization = header(context.request.headers, "authorization");
        const std::string_view clientID = header(context.request.headers, "x-marrowdale-client-id");
        // A missing header is reported before a wrong token: a correct token without a client ID
        // still gets 401.
        if (authorization.empty() || clientID.empty()) {
            request.status = 401;
        } else if (!bears(authorization, token)) {
            request.status = 403;
        } else {
            request.status = 200;
        }
        // Copied out because the request is moved into the recording, which happens before the
        // reply so that refused attempts show up as well.
        const int status = request.status;
        const std::size_t index = record(std::move(request), context.connection);
        if (status != 200) {
            co_await context.reject(status, {});
            co_return;
        }
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        // The registry is on the connection before accept() replies, so it is in place when the
        // client acts on the reply.
        auto registry = wt::installWebTransport(context.connection, executor);
        co_await context.accept({});
        auto session =
            co_await registry->createWebTransportSession(context.stream, wt::WebTransportSession::Role::server,
                                                         context.initialData);
        std::optional<wt::WebTransportStream> stream = co_await session->incomingBidirectionalStreams().next();
        // A session that ends without opening a stream leaves its entry with headers and status
        // only.
        if (!stream) co_return;
        std::string body;
        // An empty piece marks the end of the client's side; the document is parsed only once it
        // is complete.
        while (true) {
            corvalis::Bytes piece = co_await stream->read(65'536);
            if (piece.empty()) break;
            body.append(piece.begin(), piece.end());
        }
        // The pointer lets the handler run after the lock is released, so a handler may itself
        // call requests(), which takes this non-recursive mutex.
        const nlohmann::json* document = nullptr;
        {
            std::lock_guard lock(mutex);
            // Parsing with exceptions turned off turns malformed or empty input into a discarded
            // value, which the handler gets like any other document. The entry is looked up by
            // index because other sessions may have grown the vector during the awaits.
            requests[index].request = nlohmann::json::parse(body, nullptr, false);
            document = &requests[index].request;
        }
        // Only this loop's thread adds requests, so the recorded document stays in place while
        // the handler reads it (other threads only copy the recording).
        const Answer answer = handler(*document);
        // 120 rounds of 5 s hold the session for at most ten minutes.
        if (answer.kind == Answer::Kind::never) {
            // The session stays alive (a datagram every 5 s keeps the connection from
            // going idle), but the answer never comes.
            for (int i = 0; i < 120; ++i) {
                asio::steady_timer tick(executor, 5s);
                asio::error_code stopped;
                co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, stopped));
                // redirect_error puts a cancelled wait into `stopped` instead of throwing.
                if (stopped) co_return;
                bool gone = false;
                try {
                    corvalis::Bytes beat(1, '.');
                    co_await session->sendDatagram(std::move(beat));
                } catch (const std::exception&) {
                    gone = true;  // the client has closed
                }
                if (gone) co_return;
            }
            co_return;
        }
        // Any other kind writes nothing, so the client sees its stream end without a byte.
        if (answer.kind == Answer::Kind::bytes) {
            corvalis::Bytes bytes(answer.body.begin(), answer.body.end());
            co_await stream->write(std::move(bytes));
        }
        co_await stream->closeWrite();
        // The client's capsules until its session ends (its CLOSE_WEBTRANSPORT_SESSION).
        while (std::optional<wt::WebTransportCapsule> capsule = co_await session->capsuleEvents().next()) {
            // Locked anew for each capsule and released before the next one is awaited.
            std::lock_guard lock(mutex);
            requests[index].capsules.push_back(capsule->description());
        }
    }
};

struct ControlServer::Loop {
    quic::EventLoopThread thread;
};

// Compact text without indentation; dump() throws when a string isn't valid UTF-8.
ControlServer::Answer ControlServer::json(const nlohmann::json& document) { return Answer{Answer::Kind::bytes, document.dump()}; }

// Returns once the server is listening and its port is known. Exceptions from loading the PEM
// texts reach the caller before anything is started on the loop.
ControlServer::ControlServer(std::string token, std::string certificatePEM, std::string keyPEM, Handler handler,
                             Options options)
    : loop_(std::make_unique<Loop>()), state_(std::make_shared<State>()), host_(options.host) {
    state_->token = std::move(token);
    state_->handler = std::move(handler);
    auto loaded = corvalis::x509::PEMLoader::loadCertificateAndKey(certificatePEM, keyPEM);
    state_->publicKey = base64(loaded.signingKey.publicKeyBytes());

    quic::QUICConfiguration configuration;
    configuration.alpn = {"h3"};
    configuration.enableDatagrams = true;
    // The HTTP/3 server's SETTINGS go right behind its handshake flight (0.5-RTT data); under a
    // handshake flood connections are handed over complete.
    configuration.earlyHandOverLimit = 16;
    // The certificate and key are read once; every connection's handshake gets a copy. The
    // tickets live in this server's memory under random identities; early data stays refused
    // (the configuration allows none).
    auto tickets = options.issueSessionTickets ? std::make_shared<corvalis::tls::SessionTicketStore>() : nullptr;
    // The factory keeps one ticket store for all connections, which lets a later connection resume
    // with a ticket an earlier one was given. Without issueSessionTickets the pointer is null and
    // no store is set.
    configuration.tlsProviderFactory =
        [tls = corvalis::tls::TLSConfiguration::server(loaded.signingKey, loaded.certificateChain, {"h3"}),
         tickets](bool) {
            auto handler = std::make_shared<corvalis::tls::TLS13Handler>(tls);
            if (tickets) handler->setServerTicketStore(tickets);
            return handler;
        };
    std::shared_ptr<State> state = state_;
    state->port = loop_->thread.call<std::uint16_t>(
        [state, configuration, host = host_]() -> asio::awaitable<std::uint16_t> {
            const asio::any_io_executor executor = co_await asio::this_coro::executor;
            state->endpoint = quic::QUICEndpoint::create(executor, configuration, true);
            // Port 0 lets the system choose a free port; localAddress() below tells which.
            state->endpoint->serve(host, 0);
            http3::HTTP3Settings settings;
            // WebTransport over HTTP/3 builds on extended CONNECT and HTTP datagrams, so both have
            // to be offered.
            settings.enableConnectProtocol = true;
            settings.enableH3Datagram = true;
            settings.webtransportMaxSessions = 1;
            state->server = http3::HTTP3Server::create(settings);
            state->server->onRequest([](http3::HTTP3RequestContext context) -> asio::awaitable<void> {
                co_await context.respond(404, {}, {});
            });
            // State owns the server and the server keeps this callback; a shared pointer here
            // would close a cycle and neither would be freed.
            std::weak_ptr<State> weak = state;
            state->server->onExtendedConnect([weak](http3::ExtendedConnectContext context) -> asio::awaitable<void> {
                if (auto self = weak.lock()) co_await self->admit(std::move(context));
            });
            // Spawned instead of awaited, because the port has to be returned while serving goes
            // on.
            asio::awaitable<void> serving = state->server->serve(state->endpoint->incomingConnections());
            asio::co_spawn(executor, std::move(serving), asio::detached);
            co_return state->endpoint->localAddress()->port;
        },
        10s);
}

// Two steps on the loop thread: an orderly stop, then the release, which is attempted even when
// the first step threw. Exceptions are swallowed because one leaving a destructor would terminate
// the program.
ControlServer::~ControlServer() {
    std::shared_ptr<State> state = state_;
    try {
        loop_->thread.call<bool>(
            [state]() -> asio::awaitable<bool> {
                co_await state->server->stop(0ms);
                co_await state->endpoint->stop();
                co_return true;
            },
            10s);
    } catch (const std::exception&) {
    }
    try {
        loop_->thread.call<bool>(
            [state]() -> asio::awaitable<bool> {
                state->endpoint->stopNow();
                state->server.reset();
                state->endpoint.reset();
                co_return true;
            },
            5s);
    } catch (const std::exception&) {
    }
    // The local `state` still holds State while the loop is torn down, so it is freed only after
    // loop_ is gone.
    state_.reset();
    loop_.reset();
}

// Written once before the constructor returns, so it is read without the lock.
std::uint16_t ControlServer::port() const { return state_->port; }

std::string ControlServer::sessionURL() const {
    const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return "https://" + host + ":" + std::to_string(state_->port) + "/control";
}

std::string ControlServer::publicKeyBase64() const { return state_->publicKey; }

// Only the URL, host, port and public key come from this server; the rest is constant, server_time
// included. public_host carries an IPv6 address without the brackets session_url has.
nlohmann::json ControlServer::preflight() const {
    return {{"api_version", "1"},
            {"server_time", "2026-05-01T09:30:00Z"},
            {"draft", "draft-15"},
            {"endpoint", "wt"},
            {"session_url", sessionURL()},
            {"public_host", host_},
            {"public_port", port()},
            {"ready", true},
            {"upgrade_token", "webtransport-h3"},
            {"required_http3_settings", nlohmann::json::object()},
            {"requires_quic_datagrams", true},
            {"requires_reset_stream_at", false},
            {"uses_nginx", false},
            {"nginx_role", "none"},
            {"server_public_key_x963_base64", publicKeyBase64()}};
}

// Returns a copy taken under the lock. An entry appears at admission and gains its document and
// capsules later, so a caller waiting for those has to ask again.
std::vector<ControlServer::Request> ControlServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

}  // namespace marrowdale::tools
