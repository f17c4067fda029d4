#pragma once
// Settings of one sync run, its outcome and the sync engine's own error.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "marrowdale/client/client_http_client.h"
#include "marrowdale/platform/default_folders.h"

namespace marrowdale::client {

struct ClientSyncConfiguration {
    std::string serverURL;                    // base URL of the server's HTTPS API
    std::filesystem::path minecraftDirectory; // the game directory
    std::filesystem::path marrowdaleHome;     // the data home
    std::filesystem::path databaseURL;        // the local DuckDB database file
    bool allowWhileMinecraftRunning = false;
    bool reportToServer = true;
    bool manageJavaRuntime = true;
    std::optional<std::string> clientID;
    std::optional<std::string> clientAPIToken;  // absent or empty: no token
    ClientHTTPRetryPolicy retryPolicy;

    /// The standard configuration for a user's home folder on this platform: the
    /// platform's default folders, client.duckdb in the data home, the built-in server
    /// URL, the token from MARROWDALE_CLIENT_API_TOKEN when that variable is set.
    static ClientSyncConfiguration productionDefault(const std::filesystem::path& homeDirectory);
    /// The same for an explicit platform and XDG_DATA_HOME (so both mappings can be tested).
    static ClientSyncConfiguration productionDefault(const std::filesystem::path& homeDirectory,
                                                     platform::HostPlatform platform,
                                                     const std::optional<std::string>& xdgDataHome);

    /// True when a non-empty client API token is set.
    [[nodiscard]] bool hasToken() const { return clientAPIToken.has_value() && !clientAPIToken->empty(); }
};

/// The value of MARROWDALE_CLIENT_API_TOKEN as it stands, or absent when unset.
std::optional<std::string> clientAPITokenFromEnvironment();

struct ClientSyncResult {
    std::string runID;
    std::string startedAt;
    std::string finishedAt;
    std::optional<std::string> fromReleaseID;
    std::string targetReleaseID;
    std::string result;  // "ok" or "error"
    std::int64_t manifestEntries = 0;
    std::int64_t filesVerified = 0;
    std::int64_t filesDownloaded = 0;
    std::int64_t filesQuarantined = 0;
    std::string message;
    /// What the run had to do besides its work and the player should know (an unreadable
    /// local database moved aside), each told once; not part of the record's row.
    std::vector<std::string> warnings;

    bool operator==(const ClientSyncResult&) const = default;
};

class ClientSyncError : public std::exception {
public:
    enum class Case {
        invalidSection,     // "invalid manifest section: <name>"
        checksumMismatch,   // "checksum mismatch: <section>/<name>"
        minecraftRunning,   // "Minecraft appears to be running; close Minecraft before syncing"
        insecureServerURL,  // a token would travel in the clear
        childProcessTimedOut,
        stopped,            // "sync stopped": a stop was requested before the run finished
    };

    static ClientSyncError invalidSection(const std::string& name);
    static ClientSyncError checksumMismatch(const std::string& sectionAndName);
    static ClientSyncError minecraftRunning();
    static ClientSyncError insecureServerURL(const std::string& url);
    static ClientSyncError childProcessTimedOut(const std::string& program, long seconds);
    static ClientSyncError stopped();

    [[nodiscard]] Case kind() const { return kind_; }
    [[nodiscard]] const std::string& detail() const { return detail_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

private:
    ClientSyncError(Case kind, std::string detail, std::string text)
        : kind_(kind), detail_(std::move(detail)), text_(std::move(text)) {}
    Case kind_;
    std::string detail_;
    std::string text_;
};

/// A sync run that failed and has warnings to tell besides its failure (those a run that
/// succeeds gives in ClientSyncResult::warnings): thrown in place of the failure only then.
/// what() is the failure's own text; rethrowFailure() throws the failure as it was thrown.
class ClientSyncFailedWithWarnings : public std::exception {
public:
    ClientSyncFailedWithWarnings(std::exception_ptr failure, std::vector<std::string> warnings);

    [[nodiscard]] const std::vector<std::string>& warnings() const { return warnings_; }
    [[noreturn]] void rethrowFailure() const;
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

private:
    std::exception_ptr failure_;
    std::vector<std::string> warnings_;
    std::string text_;
};

}  // namespace marrowdale::client
