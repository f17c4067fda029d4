/*
 * Holds one control request as a single struct shared by all actions, rather than a type for each.
 * The action string says what is asked, the client ID and token go with it, and the optional
 * members carry whatever that action needs. The struct itself doesn't enforce which of them are
 * set.
 */
#pragma once
// One control request, written as JSON on a WebTransport bidirectional stream.

#include "marrowdale/contracts/client_defaults_event_upload.h"
#include "marrowdale/contracts/client_diagnostics_upload.h"
#include "marrowdale/contracts/client_inventory_upload.h"
#include "marrowdale/contracts/client_registration_request.h"
#include "marrowdale/contracts/client_status_report.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace marrowdale::contracts {

/// Actions: "fetch_events", "ack_event", "current_release", "sync_run_report", "inventory_upload", "defaults_events_upload", "register_client", "diagnostics_upload".
struct WebTransportControlRequest {
    // A plain string, so fromJson doesn't reject an action it doesn't know; the code that
    // dispatches on it must handle that case.
    std::string action;                                       ///< "action"
    std::string clientID;                                     ///< "client_id"
    std::string clientAPIToken;                               ///< "client_api_token"
    std::optional<std::string> afterEventID;                  ///< "after_event_id"
    // Signed and unchecked here, so zero and negative values can reach the code that uses it.
    std::optional<std::int64_t> limit;                        ///< "limit"
    std::optional<std::string> eventID;                       ///< "event_id"
    std::optional<std::string> receivedAt;                    ///< "received_at"
    std::optional<ClientRegistrationRequest> registration;    ///< "registration"
    std::optional<ClientStatusReport> statusReport;           ///< "status_report"
    std::optional<ClientInventoryUpload> inventory;           ///< "inventory"
    std::optional<ClientDiagnosticsUpload> diagnostics;       ///< "diagnostics"
    std::optional<ClientDefaultsEventUpload> defaultsEvents;  ///< "defaults_events"

    // Compares member by member, nested uploads included; two unset optionals count as equal.
    friend bool operator==(const WebTransportControlRequest&, const WebTransportControlRequest&) = default;

    [[nodiscard]] nlohmann::json toJson() const;
    static WebTransportControlRequest fromJson(const nlohmann::json& value, const std::string& path);
};

}  // namespace marrowdale::contracts
