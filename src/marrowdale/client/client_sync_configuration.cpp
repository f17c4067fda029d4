/*
 * Builds the production settings of a sync run and the texts of the sync's two exception types.
 * The short productionDefault reads the platform and XDG_DATA_HOME, then hands them to the longer
 * overload, which fills the struct.
 */
#include "marrowdale/client/client_sync_configuration.h"

#include <cstdlib>

#include "marrowdale/client/settings/built_in_settings.h"

namespace marrowdale::client {

std::optional<std::string> clientAPITokenFromEnvironment() {
    // A variable set to nothing yields an empty string, not an absent value; hasToken() treats
    // both as no token.
    if (const char* value = std::getenv("MARROWDALE_CLIENT_API_TOKEN"); value != nullptr) {
        return std::string(value);
    }
    return std::nullopt;
}

// Even with platform and XDG_DATA_HOME passed in, the token is still read from the process
// environment.
ClientSyncConfiguration ClientSyncConfiguration::productionDefault(const std::filesystem::path& homeDirectory,
                                                                   platform::HostPlatform hostPlatform,
                                                                   const std::optional<std::string>& xdgDataHome) {
    const platform::DefaultFolders folders = platform::defaultFolders(hostPlatform, homeDirectory, xdgDataHome);
    // Values bind by position, so they must follow the declaration order of the fields: swapped
    // bools would still compile. The absent clientID makes the engine fall back to the host name.
    return ClientSyncConfiguration{
        builtInSettings().serverBaseURL,
        folders.gameDirectory,
        folders.dataHome,
        folders.dataHome / "client.duckdb",
        false,
        true,
        true,
        std::nullopt,
        clientAPITokenFromEnvironment(),
        ClientHTTPRetryPolicy(4, 300.0, 700'000'000ULL),
    };
}

ClientSyncConfiguration ClientSyncConfiguration::productionDefault(const std::filesystem::path& homeDirectory) {
    std::optional<std::string> xdg;
    if (const char* value = std::getenv("XDG_DATA_HOME"); value != nullptr) {
        xdg = value;
    }
    return productionDefault(homeDirectory, platform::currentHostPlatform(), xdg);
}

ClientSyncError ClientSyncError::invalidSection(const std::string& name) {
    return ClientSyncError(Case::invalidSection, name, "invalid manifest section: " + name);
}

ClientSyncError ClientSyncError::checksumMismatch(const std::string& sectionAndName) {
    return ClientSyncError(Case::checksumMismatch, sectionAndName, "checksum mismatch: " + sectionAndName);
}

ClientSyncError ClientSyncError::minecraftRunning() {
    return ClientSyncError(Case::minecraftRunning, "",
                           "Minecraft appears to be running; close Minecraft before syncing");
}

// Also raised for a URL that does not parse; a loopback host is let through without https.
ClientSyncError ClientSyncError::insecureServerURL(const std::string& url) {
    return ClientSyncError(Case::insecureServerURL, url,
                           "refusing to send the client API token to a server URL that is not https: " + url);
}

ClientSyncError ClientSyncError::stopped() { return ClientSyncError(Case::stopped, "", "sync stopped"); }

ClientSyncError ClientSyncError::childProcessTimedOut(const std::string& program, long seconds) {
    // For pgrep and 30 the text reads "pgrep did not finish within 30 s and was stopped"; detail()
    // holds just "pgrep".
    return ClientSyncError(Case::childProcessTimedOut, program,
                           program + " did not finish within " + std::to_string(seconds) + " s and was stopped");
}

ClientSyncFailedWithWarnings::ClientSyncFailedWithWarnings(std::exception_ptr failure, std::vector<std::string> warnings)
    : failure_(std::move(failure)), warnings_(std::move(warnings)) {
    // An exception_ptr can be read only by rethrowing it, so failure must not be null. The text is
    // copied so that what() needs no rethrow.
    try {
        std::rethrow_exception(failure_);
    } catch (const std::exception& error) {
        text_ = error.what();
    } catch (...) {
        text_ = "unknown error";
    }
}

void ClientSyncFailedWithWarnings::rethrowFailure() const {
    // Keeps the original type, so a caller can still catch ClientSyncError and check kind().
    std::rethrow_exception(failure_);
}

}  // namespace marrowdale::client
