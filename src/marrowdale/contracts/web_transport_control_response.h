/*
 * Holds the answer to any control request in one struct: an outcome flag, an error text and an
 * optional slot for each kind of result. Callers test a slot before reading it.
 */
#pragma once
// The server's answer to one control request.

#include "marrowdale/contracts/client_write_ack.h"
#include "marrowdale/contracts/control_event.h"
#include "marrowdale/contracts/current_release.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace marrowdale::contracts {

struct WebTransportControlResponse {
    // Starts as false, so a default-made answer doesn't report success until someone sets it.
    bool ok = false;                               ///< "ok"
    std::optional<std::string> error;              ///< "error"
    std::optional<ControlEventBatch> batch;        ///< "batch"
    std::optional<ClientWriteAck> ack;             ///< "ack"
    std::optional<CurrentRelease> currentRelease;  ///< "current_release"
    std::string serverTime;                        ///< "server_time"

    friend bool operator==(const WebTransportControlResponse&, const WebTransportControlResponse&) = default;

    [[nodiscard]] nlohmann::json toJson() const;
    static WebTransportControlResponse fromJson(const nlohmann::json& value, const std::string& path);
};

}  // namespace marrowdale::contracts
