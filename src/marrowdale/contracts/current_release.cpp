/*
 * Converts release descriptors to and from JSON and checks them. Decoding tests the shape of the
 * document alone, so a caller that needs the contract's rules has to call validate afterwards.
 * Validation goes through the fields in a fixed order and stops at the first broken rule, with
 * each URL tied to the folder of the descriptor's own release ID.
 */
#include "marrowdale/contracts/current_release.h"

#include "marrowdale/contracts/contract_validation.h"
#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/json_codec.h"
#include "marrowdale/contracts/release_identifier.h"

namespace marrowdale::contracts {

nlohmann::json CurrentRelease::toJson() const {
    return json_codec::ObjectWriter()
        .field("release_id", releaseID)
        .field("created_at", createdAt)
        .field("activated_at", activatedAt)
        .field("status", status)
        .field("minecraft_version", minecraftVersion)
        .field("loader_version", loaderVersion)
        .field("server_key", serverKey)
        .field("manifest_url", manifestURL)
        .field("client_zip_url", clientZipURL)
        .field("client_zip_sha256", clientZipSHA256)
        .field("mrpack_url", mrpackURL)
        .field("mrpack_sha256", mrpackSHA256)
        .field("notes", notes)
        .take();
}

CurrentRelease CurrentRelease::fromJson(const nlohmann::json& value, const std::string& path) {
    const json_codec::ObjectReader r(value, path);
    // URLs and hashes are taken as plain strings here; their form is checked by
    // CurrentReleaseValidator::validate.
    return CurrentRelease{
        .releaseID = r.requiredString("release_id"),
        .createdAt = r.requiredString("created_at"),
        .activatedAt = r.optionalString("activated_at"),
        .status = r.requiredString("status"),
        .minecraftVersion = r.optionalString("minecraft_version"),
        .loaderVersion = r.optionalString("loader_version"),
        .serverKey = r.requiredString("server_key"),
        .manifestURL = r.requiredString("manifest_url"),
        .clientZipURL = r.requiredString("client_zip_url"),
        .clientZipSHA256 = r.requiredString("client_zip_sha256"),
        .mrpackURL = r.requiredString("mrpack_url"),
        .mrpackSHA256 = r.requiredString("mrpack_sha256"),
        .notes = r.requiredString("notes"),
    };
}

namespace {

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A URL scheme: a letter, then letters, digits, "+", "-" or ".", then ":" before any "/".
bool hasURLScheme(std::string_view text) {
    // A scheme needs a leading letter, so "/downloads" and "1a:b" are no match.
    if (text.empty() || !isAlpha(text[0])) return false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return true;
        // A "/" ends the search: "downloads/a:b" stops at index 9, so its later colon does not
        // count as a scheme.
        if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return false;
    }
    return false;
}

// Changes A to Z alone, independent of the locale; other bytes, including those of UTF-8
// sequences, stay as they are.
std::string toLowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

CurrentRelease CurrentReleaseValidator::decode(std::string_view bytes) { return decodeJson<CurrentRelease>(bytes); }

void CurrentReleaseValidator::validateRelativeReleaseURL(std::string_view path, std::string_view releaseID,
                                                         const std::optional<std::string_view>& expectedSuffix,
                                                         const std::optional<std::string_view>& expectedExtension,
                                                         std::string_view field) {
    const std::string f(field);
    if (path.empty()) throw ContractValidationError(f + " is required");
    // A text such as "C:/pack.zip" is refused here too, since a drive letter looks like a scheme.
    if (hasURLScheme(path)) throw ContractValidationError(f + " must be a relative release URL");
    // Any two adjacent dots are refused, not just a whole ".." segment, so "pack..zip" fails as
    // well.
    if (path.find("..") != std::string_view::npos) throw ContractValidationError(f + " must not contain parent traversal");
    if (path.find('\\') != std::string_view::npos) throw ContractValidationError(f + " must use forward slashes");
    // This also catches "//host/file", which has no scheme and so passes the scheme test above.
    if (path.find("//") != std::string_view::npos) {
        throw ContractValidationError(f + " must not contain empty path segments");
    }
    std::string_view rest = path;
    // One leading slash is optional. A second one cannot remain, because "//" was refused above.
    if (rest.starts_with('/')) rest.remove_prefix(1);
    // The closing slash keeps similar IDs apart: for release "r1" the folder is
    // "downloads/releases/r1/", which "downloads/releases/r10/a.zip" does not start with.
    const std::string folder = "downloads/releases/" + std::string(releaseID) + "/";
    if (!rest.starts_with(folder)) throw ContractValidationError(f + " must stay inside " + folder);
    // The suffix is compared with its case, unlike the extension below.
    if (expectedSuffix && !rest.ends_with(*expectedSuffix)) {
        throw ContractValidationError(f + " must end with " + std::string(*expectedSuffix));
    }
    // Only the path is lowered, so the expected extension must be passed in lower case: "pack.ZIP"
    // matches ".zip", but nothing would match ".ZIP".
    if (expectedExtension && !toLowerASCII(rest).ends_with(*expectedExtension)) {
        throw ContractValidationError(f + " must end with " + std::string(*expectedExtension));
    }
}

// The ReleaseIdentifier is built and dropped at once, for the checks of its constructor. It comes
// first because the ID then forms part of the folder that the URLs must lie in. Notes and the
// optional fields are not checked.
void CurrentReleaseValidator::validate(const CurrentRelease& release) {
    (void)ReleaseIdentifier(release.releaseID);
    ContractValidation::require(!release.createdAt.empty(), "created_at is required");
    ContractValidation::require(!release.status.empty(), "status is required");
    ContractValidation::require(!release.serverKey.empty(), "server_key is required");
    constexpr std::string_view manifestSuffix = "/client-sync-manifest.tsv";
    // Tested ahead of the general URL check to give a more specific message; an empty manifest URL
    // therefore fails with this text and not with "is required".
    ContractValidation::require(release.manifestURL.ends_with(manifestSuffix),
                                "manifest_url must point to client-sync-manifest.tsv");
    // The slash that starts the suffix may be the one that ends the release folder, so a manifest
    // directly inside the folder passes.
    validateRelativeReleaseURL(release.manifestURL, release.releaseID, manifestSuffix, std::nullopt, "manifest_url");
    validateRelativeReleaseURL(release.clientZipURL, release.releaseID, std::nullopt, ".zip", "client_zip_url");
    validateRelativeReleaseURL(release.mrpackURL, release.releaseID, std::nullopt, ".mrpack", "mrpack_url");
    ContractValidation::requireSHA256(release.clientZipSHA256, "client_zip_sha256");
    ContractValidation::requireSHA256(release.mrpackSHA256, "mrpack_sha256");
}

}  // namespace marrowdale::contracts
