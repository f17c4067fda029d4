/*
 * Carries the outcome of one write as a flag plus values that may be absent, with conversion to
 * and from JSON.
 */
#pragma once
// The server's acknowledgement of one write.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace marrowdale::contracts {

struct ClientWriteAck {
    bool ok = false;                      ///< "ok"
    // An absent value differs from an empty or zero one: an ack with files = 0 is unequal to one
    // without files.
    std::optional<std::string> clientID;  ///< "client_id"
    std::optional<std::int64_t> files;    ///< "files"
    std::optional<std::int64_t> events;   ///< "events"

    friend bool operator==(const ClientWriteAck&, const ClientWriteAck&) = default;

    [[nodiscard]] nlohmann::json toJson() const;
    static ClientWriteAck fromJson(const nlohmann::json& value, const std::string& path);
};

}  // namespace marrowdale::contracts
