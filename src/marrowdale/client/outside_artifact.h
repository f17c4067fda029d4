#pragma once
// Outside artefacts (the Java runtime archive, the NeoForge installer): taken from the
// data home's bin folder, then from its cache, and only then downloaded into the cache;
// every candidate must match its expected SHA-256 exactly.

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

namespace marrowdale::client {

struct OutsideArtifact {
    std::string fileName;
    std::string sha256;
    std::string downloadURL;
    std::filesystem::path cacheFolder;  // relative to the data home, e.g. cache/java
};

/// True when `sha256` is a digest the build was given: 64 lower-case hexadecimal digits,
/// not the all-zero placeholder.
bool isConfiguredDigest(const std::string& sha256);

/// Returns the path of a verified copy. `downloadFailed` and `checksumMismatch` throw the
/// caller's own errors (a status outside 2xx, a download whose digest differs). A request
/// on `stop` ends a download under way with ClientHTTPError::stopped, nothing left of it.
std::filesystem::path prepareOutsideArtifact(const std::filesystem::path& marrowdaleHome, const OutsideArtifact& artifact,
                                             const std::function<void()>& downloadFailed,
                                             const std::function<void()>& checksumMismatch,
                                             std::stop_token stop = {});

}  // namespace marrowdale::client
