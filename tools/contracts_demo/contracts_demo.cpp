// contracts_demo <release directory>
// Reads current-release.json, validates it, parses the manifest it names and checks every
// listed file (confined to the release directory) by size and SHA-256.
#include "marrowdale/contracts/client_sync_manifest.h"
#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/current_release.h"
#include "marrowdale/contracts/file_inventory.h"
#include "marrowdale/contracts/json_codec.h"
#include "marrowdale/contracts/release_identifier.h"
#include "marrowdale/contracts/safe_path.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace marrowdale::contracts;

namespace {

// Reads in binary mode so that sizes and hashes taken from the text fit the bytes on disk; an
// empty file gives an empty string, and only a file that can't be opened throws.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string orDash(const std::optional<std::string>& value) { return value ? *value : "-"; }

}  // namespace

// Exit status 2 means wrong usage, 1 a mismatching file or any standard exception, 0 that every
// listed file matched. The descriptor is printed before the manifest is read, so a failure further
// on still leaves that part on stdout.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: contracts_demo <release directory>\n";
        return 2;
    }
    try {
        const SafePath root{fs::path(argv[1])};
        // decode() only has to yield the fields; validate() must pass before any of them is used
        // to build a path or is printed as valid.
        const CurrentRelease release = CurrentReleaseValidator::decode(readFile(root.validateChild(root.root() / "current-release.json")));
        CurrentReleaseValidator::validate(release);
        const ReleaseIdentifier id(release.releaseID);
        std::cout << "release descriptor (valid)\n"
                  << "  release_id        " << id.description() << " (date " << id.date() << ", version "
                  << id.version() << ", suffix " << orDash(id.suffix()) << ")\n"
                  << "  status            " << release.status << "\n"
                  << "  created_at        " << release.createdAt << "\n"
                  << "  activated_at      " << orDash(release.activatedAt) << "\n"
                  << "  minecraft_version " << orDash(release.minecraftVersion) << "\n"
                  << "  loader_version    " << orDash(release.loaderVersion) << "\n"
                  << "  manifest_url      " << release.manifestURL << "\n"
                  << "  client_zip_url    " << release.clientZipURL << " sha256 " << release.clientZipSHA256 << "\n"
                  << "  mrpack_url        " << release.mrpackURL << " sha256 " << release.mrpackSHA256 << "\n"
                  << "  notes             " << release.notes << "\n";

        // With fs::path, joining an absolute right side drops the left one, so the joined path has
        // to pass validateChild() before it is opened.
        const fs::path manifestPath = root.validateChild(root.root() / release.manifestURL);
        const ClientSyncManifest manifest = ClientSyncManifestParser::parse(readFile(manifestPath));
        std::cout << "manifest: " << manifest.entries.size() << " entries\n";
        int bad = 0;
        for (const auto& entry : manifest.entries) {
            // This check stands outside the inner try: an exception from it ends the whole run
            // through the outer catch instead of counting as one bad file.
            const fs::path file = root.validateChild(root.root() / entry.urlPath);
            bool ok = false;
            // A filesystem_error from one file counts as a mismatch, so the remaining entries are
            // still checked and listed.
            try {
                ok = FileInventory::verify(file, entry.sizeBytes, entry.sha256);
            } catch (const fs::filesystem_error&) {
                ok = false;
            }
            // With three entries of which one fails, bad ends at 1 and the exit status is 1.
            bad += ok ? 0 : 1;
            std::cout << "  " << (ok ? "verified " : "MISMATCH ") << entry.section << "/" << entry.name << "  "
                      << entry.sizeBytes << " bytes  sha256 " << entry.sha256 << "\n";
        }
        std::cout << "descriptor as JSON: " << encodeJson(release) << "\n";
        if (bad > 0) {
            std::cout << bad << " file(s) do not match the manifest\n";
            return 1;
        }
        std::cout << "all " << manifest.entries.size() << " files match the manifest\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "contracts_demo failed: " << e.what() << "\n";
        return 1;
    }
}
