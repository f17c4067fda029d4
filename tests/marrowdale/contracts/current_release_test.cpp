/*
 * Checks the release descriptor in two stages: the rules CurrentReleaseValidator applies to its
 * fields, and the JSON form it is read from and written to. One valid sample serves both stages.
 * Rule tests change a copy of it and compare the first error message, and JSON tests compare
 * decoded text with it or alter single keys in the document. The sample and the JSON text
 * therefore have to be changed together.
 */
#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/current_release.h"
#include "marrowdale/contracts/json_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace marrowdale::contracts {
namespace {

const std::string kReleaseHex = "3f" + std::string(62, 'a');
// The directory repeats the sample's release ID, because the URLs must stay inside the folder of
// their own release. Changing one without the other makes the sample invalid.
const std::string kDir = "downloads/releases/release_20250101_V3/";

// Empty notes are valid, unlike an empty status, creation time or server key. The two absent
// optionals match the JSON text below, where one key is left out and the other is null.
CurrentRelease sample() {
    return CurrentRelease{
        .releaseID = "release_20250101_V3",
        .createdAt = "2025-01-01T10:00:00Z",
        .activatedAt = std::nullopt,
        .status = "active",
        .minecraftVersion = "1.21.1",
        .loaderVersion = std::nullopt,
        .serverKey = "marrowdale",
        .manifestURL = kDir + "client-sync-manifest.tsv",
        .clientZipURL = kDir + "client.zip",
        .clientZipSHA256 = kReleaseHex,
        .mrpackURL = kDir + "pack.mrpack",
        .mrpackSHA256 = std::string(64, '0'),
        .notes = "",
    };
}

// Returns the message of the first rule that fails, or the marker when validation passes.
std::string releaseErrorOf(const CurrentRelease& r) {
    try {
        CurrentReleaseValidator::validate(r);
    } catch (const ContractValidationError& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(CurrentReleaseValidator, AcceptsAWellFormedDescriptor) {
    EXPECT_EQ(releaseErrorOf(sample()), "<no error>");
    // Three changes sit in one copy because each is meant to pass; a failure prints the message,
    // which names the field.
    auto r = sample();
    r.manifestURL = "/" + r.manifestURL;  // one leading slash is tolerated
    r.clientZipURL = kDir + "Client.ZIP";  // the extension test ignores case
    r.status = " ";                        // blanks are not empty
    EXPECT_EQ(releaseErrorOf(r), "<no error>");
}

// The change edits a valid descriptor in place, so a case states only what it breaks.
struct Case {
    std::function<void(CurrentRelease&)> change;
    std::string message;
};

// Several cases fix the order of checks. The https URL contains a double slash too, yet is
// reported as not relative. The mrpack URL downloads/releases/ lacks the extension as well, but
// the folder rule comes first. An ID ending in V99999999999999999999 has the right shape and fails
// later, since 20 nines exceed 64 bits. An empty manifest URL gets the file name message, while an
// empty client zip URL is reported as required.
TEST(CurrentReleaseValidator, ReportsTheFirstBrokenRule) {
    // Differs from the sample's folder in the version only. The release_20250101_V3x case is
    // similar: it shares the text up to V3, so the comparison has to include the closing slash.
    const std::string other = "downloads/releases/release_20250101_V4/";
    const Case cases[] = {
        {[](auto& r) { r.releaseID = "release_2025_V3"; }, "release_id has invalid format: release_2025_V3"},
        {[](auto& r) { r.releaseID = "release_20250101_V99999999999999999999"; },
         "release_id version is invalid: release_20250101_V99999999999999999999"},
        {[](auto& r) { r.createdAt = ""; }, "created_at is required"},
        {[](auto& r) { r.status = ""; }, "status is required"},
        {[](auto& r) { r.serverKey = ""; }, "server_key is required"},
        {[](auto& r) { r.manifestURL = ""; }, "manifest_url must point to client-sync-manifest.tsv"},
        {[](auto& r) { r.manifestURL = kDir + "CLIENT-SYNC-MANIFEST.TSV"; },
         "manifest_url must point to client-sync-manifest.tsv"},
        {[](auto& r) { r.manifestURL = "https://example.org/" + kDir + "client-sync-manifest.tsv"; },
         "manifest_url must be a relative release URL"},
        {[](auto& r) { r.manifestURL = kDir + "x/../client-sync-manifest.tsv"; },
         "manifest_url must not contain parent traversal"},
        {[](auto& r) { r.manifestURL = kDir + "x\\/client-sync-manifest.tsv"; },
         "manifest_url must use forward slashes"},
        {[](auto& r) { r.manifestURL = "//" + kDir + "client-sync-manifest.tsv"; },
         "manifest_url must not contain empty path segments"},
        {[&](auto& r) { r.manifestURL = other + "client-sync-manifest.tsv"; },
         "manifest_url must stay inside downloads/releases/release_20250101_V3/"},
        {[](auto& r) { r.clientZipURL = ""; }, "client_zip_url is required"},
        {[](auto& r) { r.clientZipURL = "s3:" + kDir + "client.zip"; }, "client_zip_url must be a relative release URL"},
        {[](auto& r) { r.clientZipURL = kDir + "archive..zip"; }, "client_zip_url must not contain parent traversal"},
        {[](auto& r) { r.clientZipURL = kDir + "client.tar"; }, "client_zip_url must end with .zip"},
        {[](auto& r) { r.clientZipURL = "downloads/releases/release_20250101_V3x/client.zip"; },
         "client_zip_url must stay inside downloads/releases/release_20250101_V3/"},
        {[](auto& r) { r.mrpackURL = kDir + "pack.zip"; }, "mrpack_url must end with .mrpack"},
        {[](auto& r) { r.mrpackURL = "downloads/releases/" ; }, "mrpack_url must stay inside downloads/releases/release_20250101_V3/"},
        {[](auto& r) { r.clientZipSHA256 = "sha256:" + kReleaseHex; }, "client_zip_sha256 must be lowercase 64-character SHA256 hex"},
        {[](auto& r) { r.clientZipSHA256 = kReleaseHex + "\n"; }, "client_zip_sha256 must be lowercase 64-character SHA256 hex"},
        {[](auto& r) { r.mrpackSHA256 = std::string(64, 'A'); }, "mrpack_sha256 must be lowercase 64-character SHA256 hex"},
    };
    for (const auto& c : cases) {
        // A fresh sample per case keeps an earlier change from causing the error seen in a later
        // one.
        auto r = sample();
        c.change(r);
        EXPECT_EQ(releaseErrorOf(r), c.message);
    }
}

// Covers three things beside the required keys: activated_at is left out, loader_version is null,
// and an extra key with nested content must be ignored.
const char* kJson = R"({"release_id":"release_20250101_V3","created_at":"2025-01-01T10:00:00Z","status":"active",
 "server_key":"marrowdale","manifest_url":"downloads/releases/release_20250101_V3/client-sync-manifest.tsv",
 "client_zip_url":"downloads/releases/release_20250101_V3/client.zip",
 "client_zip_sha256":"3faaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
 "mrpack_url":"downloads/releases/release_20250101_V3/pack.mrpack",
 "mrpack_sha256":"0000000000000000000000000000000000000000000000000000000000000000",
 "notes":"","minecraft_version":"1.21.1","loader_version":null,"unknown":[1,{"x":null}]})";

TEST(CurrentRelease, DecodesOptionalKeysMissingOrNullAsAbsent) {
    const CurrentRelease r = CurrentReleaseValidator::decode(kJson);
    EXPECT_EQ(r, sample());
    EXPECT_FALSE(r.activatedAt);
    EXPECT_FALSE(r.loaderVersion);
}

TEST(CurrentRelease, EncodesWithoutNullsAndReadsBackEqual) {
    auto r = sample();
    const std::string text = encodeJson(r);
    // A plain text search is enough because no sample value contains the word null.
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_EQ(text.find("activated_at"), std::string::npos);
    // Empty text is kept as a value, unlike an absent optional. The search expects compact output
    // with no space after the colon.
    EXPECT_NE(text.find(R"("notes":"")"), std::string::npos);
    EXPECT_EQ(CurrentReleaseValidator::decode(text), r);
    r.activatedAt = "2025-01-02T00:00:00Z";
    r.loaderVersion = "21.1.77";
    EXPECT_EQ(CurrentReleaseValidator::decode(encodeJson(r)), r);
}

TEST(CurrentRelease, RequiredKeysMustBePresentAndText) {
    auto doc = nlohmann::json::parse(kJson);
    // When remove is set the key is erased and value is not used, so those rows carry a filler
    // null. This separates an absent key from a null one for notes.
    struct Bad {
        std::string key;
        nlohmann::json value;
        bool remove;
        JsonDecodingError::Kind kind;
    };
    const Bad cases[] = {
        {"notes", nullptr, true, JsonDecodingError::Kind::keyNotFound},
        {"notes", nullptr, false, JsonDecodingError::Kind::valueNotFound},
        {"release_id", 3, false, JsonDecodingError::Kind::typeMismatch},
        {"activated_at", false, false, JsonDecodingError::Kind::typeMismatch},
        {"mrpack_sha256", nullptr, true, JsonDecodingError::Kind::keyNotFound},
    };
    for (const auto& c : cases) {
        auto d = doc;
        // Assigning also adds a key the document lacks. That is how activated_at gets false, which
        // shows that an optional key must still be text when it is present and not null.
        if (c.remove) d.erase(c.key); else d[c.key] = c.value;
        try {
            (void)CurrentReleaseValidator::decode(d.dump());
            ADD_FAILURE() << c.key;
        } catch (const JsonDecodingError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.key;
            // For a top-level field the path is the bare key, with no prefix.
            EXPECT_EQ(e.path(), c.key);
        }
    }
    // An array and a string are valid JSON but not an object; the lone brace and the empty text do
    // not parse at all. Both sorts must surface as JsonDecodingError, so callers need not catch
    // the JSON library's own exceptions.
    for (const std::string text : {"[]", "{", "", "\"x\""}) {
        EXPECT_THROW((void)CurrentReleaseValidator::decode(text), JsonDecodingError) << text;
    }
}

}  // namespace
}  // namespace marrowdale::contracts
