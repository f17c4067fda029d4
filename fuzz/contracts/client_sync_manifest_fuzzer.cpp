// Any text either parses into entries that keep the manifest rules or fails with a
// contract error naming a line.
#include "marrowdale/contracts/client_sync_manifest.h"
#include "marrowdale/contracts/contract_validation.h"
#include "marrowdale/contracts/contract_validation_error.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

using namespace marrowdale::contracts;

// An abort is how a broken rule reaches the fuzzer as a crash. Exceptions of other types are not
// caught here, so they end the run too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const ClientSyncManifest manifest = ClientSyncManifestParser::parse(text);
        std::set<std::string> keys;
        for (const auto& e : manifest.entries) {
            // The insert comes last and fails on a repeated key, so a name may recur in another
            // section but not within one. The tab keeps section "ab" with "c" apart from "a" with
            // "bc".
            if (e.sizeBytes < 0 || !ContractValidation::isSHA256Hex(e.sha256) || e.name.empty() ||
                e.name.front() == '.' || e.name.find('/') != std::string::npos ||
                e.urlPath.find("..") != std::string::npos || !e.urlPath.starts_with("downloads/releases/") ||
                !keys.insert(e.section + '\t' + e.name).second) {
                std::abort();
            }
        }
    } catch (const ContractValidationError& e) {
        if (!std::string_view(e.what()).starts_with("line ")) std::abort();
    }
    return 0;
}
