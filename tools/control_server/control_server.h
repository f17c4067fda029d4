#pragma once
// A control server for tests, on 127.0.0.1 (or ::1) with an ephemeral UDP port: Extended CONNECT
// admission that checks the bearer token and the client-id header (401 without them, 403
// for a wrong token), one scripted answer per control request, and a recording per QUIC
// connection of the CONNECT headers, the requests and the capsules the client sent. It
// issues a session ticket after every handshake (held in memory under a random identity)
// and resumes from its own tickets, without early data.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace marrowdale::tools {

class ControlServer {
public:
    struct Answer {
        /// never: the session is kept alive but no answer is written.
        enum class Kind { bytes, closeEmpty, never };
        Kind kind = Kind::bytes;
        std::string body;  // for Kind::bytes
    };
    using Handler = std::function<Answer(const nlohmann::json& request)>;

    struct Request {
        std::uint64_t connection = 0;  // 1, 2, ... in the order the connections sent a CONNECT
        std::vector<std::pair<std::string, std::string>> connectHeaders;
        std::string authority;  // the CONNECT's :authority
        std::string path;
        int status = 0;  // the CONNECT's answer
        nlohmann::json request;  // null when none was read
        std::vector<std::string> capsules;  // the client's capsules on the session, as described by the stack
        /// The connection's handshake resumed a session from a ticket: no certificate and no
        /// signature were sent.
        bool resumed = false;
    };

    struct Options {
        /// Whether connections get a session ticket (and tickets are accepted); without, every
        /// handshake is a full one.
        bool issueSessionTickets = true;
        /// The loopback address it listens on: "127.0.0.1" or "::1".
        std::string host = "127.0.0.1";
    };

    /// Starts serving at once. `certificatePEM`/`keyPEM`: the server's chain and key.
    ControlServer(std::string token, std::string certificatePEM, std::string keyPEM, Handler handler,
                  Options options);
    ControlServer(std::string token, std::string certificatePEM, std::string keyPEM, Handler handler)
        : ControlServer(std::move(token), std::move(certificatePEM), std::move(keyPEM), std::move(handler), Options{}) {}
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    /// "https://127.0.0.1:<port>/control", or "https://[::1]:<port>/control".
    [[nodiscard]] std::string sessionURL() const;
    /// The server key in X9.63 form, Base64.
    [[nodiscard]] std::string publicKeyBase64() const;
    /// A ready WebTransport preflight document that sends a client here: the session URL, the
    /// host and port and the pinned key.
    [[nodiscard]] nlohmann::json preflight() const;
    [[nodiscard]] std::vector<Request> requests() const;

    /// An answer holding exactly this JSON document.
    static Answer json(const nlohmann::json& document);

    struct State;
    struct Loop;

private:
    // The loop is declared first so it goes last: coroutines still suspended on it (an
    // answer that never comes) hold the state, and are destroyed with the loop, on the
    // destroying thread rather than on the loop's own.
    std::unique_ptr<Loop> loop_;
    std::shared_ptr<State> state_;
    std::string host_;
};

}  // namespace marrowdale::tools
