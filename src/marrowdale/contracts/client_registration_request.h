/*
 * Declares the registration message as a value type whose only mandatory member is the client id;
 * its JSON conversions are defined in the matching source file.
 */
#pragma once
// A client announcing itself to the server.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace marrowdale::contracts {

struct ClientRegistrationRequest {
    std::string clientID;                    ///< "client_id"
    std::optional<std::string> displayName;  ///< "display_name"
    std::optional<std::string> osSummary;    ///< "os_summary"
    std::optional<std::string> arch;         ///< "arch"

    // Two requests are equal only when the optional members also agree, both in being present and
    // in value.
    friend bool operator==(const ClientRegistrationRequest&, const ClientRegistrationRequest&) = default;

    [[nodiscard]] nlohmann::json toJson() const;
    static ClientRegistrationRequest fromJson(const nlohmann::json& value, const std::string& path);
};

}  // namespace marrowdale::contracts
