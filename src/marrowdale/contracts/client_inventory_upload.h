#pragma once
// The inventory of one client's installed managed files.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace marrowdale::contracts {

/// One installed managed file; the clients send the status "verified".
struct ClientInventoryFile {
    std::string section;         ///< "section"
    std::string name;            ///< "name"
    std::int64_t sizeBytes = 0;  ///< "size_bytes"
    std::string sha256;          ///< "sha256"
    std::string status;          ///< "status"

    friend bool operator==(const ClientInventoryFile&, const ClientInventoryFile&) = default;

    [[nodiscard]] nlohmann::json toJson() const;
    static ClientInventoryFile fromJson(const nlohmann::json& value, const std::string& path);
};

struct ClientInventoryUpload {
    std::string clientID;                    ///< "client_id"
    std::string reportedAt;                  ///< "reported_at"
    std::vector<ClientInventoryFile> files;  ///< "files"

    friend bool operator==(const ClientInventoryUpload&, const ClientInventoryUpload&) = default;

    [[nodiscard]] nlohmann::json toJson() const;
    static ClientInventoryUpload fromJson(const nlohmann::json& value, const std::string& path);
};

}  // namespace marrowdale::contracts
