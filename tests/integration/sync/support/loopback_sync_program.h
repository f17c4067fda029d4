// The sync program built against the loopback settings, and the names those settings give,
// for the tests that run it as a player would.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "marrowdale/client/settings/built_in_settings.h"
#include "sync_test_support.h"

namespace marrowdale::testing {

/// The release the sync tests publish.
inline constexpr const char* kRelease = "release_20260501_V3";

/// marrowdale-client-sync, built with the loopback settings.
inline std::filesystem::path loopbackSyncProgram() { return binaryDir() / "bin/marrowdale-client-sync-loopback"; }

/// The file name of the Java archive the client's settings name.
inline std::string javaArchiveName() { return client::builtInSettings().javaArchiveName; }

/// The release options that publish the stand-in Java runtime and loader installer.
inline std::vector<std::string> fakeRuntimeReleaseOptions() {
    const std::filesystem::path fake = binaryDir() / "fake-runtime";
    return {"--add", "tools/" + javaArchiveName() + "=" + (fake / javaArchiveName()).string(), "--add",
            "tools/neoforge-26.1.2.76-installer.jar=" + (fake / "neoforge-26.1.2.76-installer.jar").string()};
}

}  // namespace marrowdale::testing
