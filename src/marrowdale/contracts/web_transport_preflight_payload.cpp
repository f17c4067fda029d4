/*
 * Converts the preflight answer to and from JSON. It carries the server's address details, its
 * readiness, and the protocol features it requires. Reading treats every field as required except
 * the reason for missing support and the server's public key.
 */
#include "marrowdale/contracts/web_transport_preflight_payload.h"

#include "marrowdale/contracts/json_codec.h"

namespace marrowdale::contracts {

// Writes the readiness flag and the unsupported reason independently, so whoever fills the struct
// must keep the two consistent. The keys are the ones fromJson reads.
nlohmann::json WebTransportPreflightPayload::toJson() const {
    return json_codec::ObjectWriter()
        .field("api_version", apiVersion)
        .field("server_time", serverTime)
        .field("draft", draft)
        .field("endpoint", endpoint)
        .field("session_url", sessionURL)
        .field("public_host", publicHost)
        .field("public_port", publicPort)
        .field("ready", ready)
        .field("unsupported_reason", unsupportedReason)
        .field("upgrade_token", upgradeToken)
        .field("required_http3_settings", requiredHTTP3Settings)
        .field("requires_quic_datagrams", requiresQUICDatagrams)
        .field("requires_reset_stream_at", requiresResetStreamAt)
        .field("uses_nginx", usesNginx)
        .field("nginx_role", nginxRole)
        .field("server_public_key_x963_base64", serverPublicKeyX963Base64)
        .take();
}

// The values are taken as they come: the port isn't range-checked, the URL isn't parsed and the
// key stays in its text form. A caller has to do those checks before using them. New fields must
// be placed here in declaration order.
WebTransportPreflightPayload WebTransportPreflightPayload::fromJson(const nlohmann::json& value, const std::string& path) {
    const json_codec::ObjectReader r(value, path);
    return WebTransportPreflightPayload{
        .apiVersion = r.requiredString("api_version"),
        .serverTime = r.requiredString("server_time"),
        .draft = r.requiredString("draft"),
        .endpoint = r.requiredString("endpoint"),
        .sessionURL = r.requiredString("session_url"),
        .publicHost = r.requiredString("public_host"),
        .publicPort = r.requiredInt64("public_port"),
        .ready = r.requiredBool("ready"),
        .unsupportedReason = r.optionalString("unsupported_reason"),
        .upgradeToken = r.requiredString("upgrade_token"),
        .requiredHTTP3Settings = r.requiredUInt64Map("required_http3_settings"),
        .requiresQUICDatagrams = r.requiredBool("requires_quic_datagrams"),
        .requiresResetStreamAt = r.requiredBool("requires_reset_stream_at"),
        .usesNginx = r.requiredBool("uses_nginx"),
        .nginxRole = r.requiredString("nginx_role"),
        .serverPublicKeyX963Base64 = r.optionalString("server_public_key_x963_base64"),
    };
}

}  // namespace marrowdale::contracts
