// Feeds arbitrary bytes to the settings-file JSON reader. A document that reads must
// write back to text that reads as the same values (numbers with their own text), and
// nothing may nest deeper than the limit.
#include "marrowdale/contracts/settings_json.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using marrowdale::contracts::SettingsJSON;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto kept = SettingsJSON::parse(text);
    const auto values = SettingsJSON::parse(text, false);
    if (kept.has_value() != values.has_value()) {
        std::abort();
    }
    if (!kept) {
        return 0;
    }
    const std::string written = kept->write();
    const auto again = SettingsJSON::parse(written, false);
    if (!again || again->root != values->root) {
        std::abort();
    }
    return 0;
}
