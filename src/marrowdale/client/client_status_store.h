#pragma once
// The only writer of the local DuckDB database and the owner of its schema.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "marrowdale/client/client_default_health.h"
#include "marrowdale/client/client_status_types.h"
#include "marrowdale/client/client_sync_configuration.h"
#include "marrowdale/contracts/file_inventory.h"

namespace marrowdale::client {

class ClientStatusStore {
public:
    static constexpr int schemaVersion = 2;

    explicit ClientStatusStore(std::filesystem::path databaseURL) : databaseURL_(std::move(databaseURL)) {}

    [[nodiscard]] const std::filesystem::path& databaseURL() const { return databaseURL_; }

    /// One client_state row, outside a transaction.
    void recordClientState(const std::string& key, const std::string& value) const;
    /// One status check, as one transaction with the trimming of old rows.
    void record(const ClientStatusSnapshot& snapshot) const;
    /// One sync run, as one transaction with the trimming of old rows.
    void record(const ClientSyncResult& syncResult, const std::vector<ClientDefaultHealthRow>& defaultsHealth,
                const std::vector<contracts::FileInventoryEntry>& installedFiles) const;

    /// The schema script (nine tables, two migrations, seven indexes), idempotent.
    static std::string schemaScript(std::chrono::system_clock::time_point now);
    /// 'text' with every single quote doubled.
    static std::string quoted(const std::string& text);
    /// TIMESTAMP 'yyyy-MM-dd HH:mm:ss' in UTC.
    static std::string duckTimestamp(std::chrono::system_clock::time_point time);
    /// The same for an internet date-time text; the current time when it does not parse.
    static std::string sqlTimestamp(const std::string& iso8601);

private:
    void initialize() const;
    void execute(const std::string& script) const;
    void executeTransactional(const std::vector<std::string>& statements) const;

    std::filesystem::path databaseURL_;
};

}  // namespace marrowdale::client
