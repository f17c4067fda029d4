/*
 * Gathers the server addresses, versions, checksums, download URLs and size cap fixed at compile
 * time into one shared read-only object, and stops the compile when a definition it needs is
 * missing.
 */
#include "marrowdale/client/settings/built_in_settings.h"

// Every value arrives as a compile definition from the build; see
// cmake/MarrowdaleSettings.cmake for the defaults and the cache variables.
#if !defined(MARROWDALE_SERVER_BASE_URL) || !defined(MARROWDALE_GAME_SERVER_HOST) ||               \
    !defined(MARROWDALE_JAVA_ARCHIVE_NAME) || !defined(MARROWDALE_JAVA_ARCHIVE_SHA256) ||          \
    !defined(MARROWDALE_JAVA_DOWNLOAD_URL) || !defined(MARROWDALE_NEOFORGE_INSTALLER_SHA256) ||    \
    !defined(MARROWDALE_NEOFORGE_DOWNLOAD_URL) || !defined(MARROWDALE_OUTSIDE_ARTIFACT_MAX_BYTES)
#error "built-in settings are missing; build through CMake"
#endif

namespace marrowdale::client {

const BuiltInSettings& builtInSettings() {
    // Initialised by position, so the order here must match the fields of BuiltInSettings: two
    // swapped strings would still compile. The version strings and the installer name are
    // literals, while the checksums and URLs are build definitions, so a version bump has to
    // change both together.
    static const BuiltInSettings settings{
        MARROWDALE_SERVER_BASE_URL,
        MARROWDALE_GAME_SERVER_HOST,
        "25.0.3",
        "9",
        "Eclipse Temurin",
        MARROWDALE_JAVA_ARCHIVE_NAME,
        MARROWDALE_JAVA_ARCHIVE_SHA256,
        MARROWDALE_JAVA_DOWNLOAD_URL,
        "26.1.2",
        "26.1.2.76",
        "neoforge-26.1.2.76-installer.jar",
        MARROWDALE_NEOFORGE_INSTALLER_SHA256,
        MARROWDALE_NEOFORGE_DOWNLOAD_URL,
        std::int64_t{MARROWDALE_OUTSIDE_ARTIFACT_MAX_BYTES},
    };
    // The object is built once, on the first call, even when threads race for it; later calls
    // return the same one.
    return settings;
}

}  // namespace marrowdale::client
