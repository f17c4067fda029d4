/*
 * Describes what a client learns from the preflight before it opens a WebTransport session: where
 * to connect, whether the server is ready, and which HTTP/3 settings and transport features are
 * required. The struct only carries this data and compares or converts it; acting on it is left to
 * the caller.
 */
#pragma once
// The server's answer to the WebTransport preflight (api/v1/transport/webtransport/preflight).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace marrowdale::contracts {

// The flags and the port have initializers, so a default-made payload reads as not ready instead
// of holding indeterminate values.
struct WebTransportPreflightPayload {
    std::string apiVersion;                                      ///< "api_version"
    std::string serverTime;                                      ///< "server_time"
    std::string draft;                                           ///< "draft"
    std::string endpoint;                                        ///< "endpoint"
    std::string sessionURL;                                      ///< "session_url"
    std::string publicHost;                                      ///< "public_host"
    // Wider than a port number needs, so check for 1 to 65535 before narrowing it.
    std::int64_t publicPort = 0;                                 ///< "public_port"
    bool ready = false;                                          ///< "ready"
    std::optional<std::string> unsupportedReason;                ///< "unsupported_reason"
    std::string upgradeToken;                                    ///< "upgrade_token"
    // Setting names map to unsigned 64-bit values; std::map keeps the names unique and iterates
    // them in sorted order.
    std::map<std::string, std::uint64_t> requiredHTTP3Settings;  ///< "required_http3_settings"
    bool requiresQUICDatagrams = false;                          ///< "requires_quic_datagrams"
    bool requiresResetStreamAt = false;                          ///< "requires_reset_stream_at"
    bool usesNginx = false;                                      ///< "uses_nginx"
    std::string nginxRole;                                       ///< "nginx_role"
    // Unset when the answer has no key, so test it before decoding.
    std::optional<std::string> serverPublicKeyX963Base64;        ///< "server_public_key_x963_base64"

    friend bool operator==(const WebTransportPreflightPayload&, const WebTransportPreflightPayload&) = default;

    [[nodiscard]] nlohmann::json toJson() const;
    static WebTransportPreflightPayload fromJson(const nlohmann::json& value, const std::string& path);
};

}  // namespace marrowdale::contracts
