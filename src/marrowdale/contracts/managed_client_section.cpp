/*
 * Turns a section into its name and back, with the switch as the one source of the names.
 */
#include "marrowdale/contracts/managed_client_section.h"

namespace marrowdale::contracts {

std::string_view rawValue(ManagedClientSection section) noexcept {
    switch (section) {
        case ManagedClientSection::mods: return "mods";
        case ManagedClientSection::resourcepacks: return "resourcepacks";
        case ManagedClientSection::shaderpacks: return "shaderpacks";
        case ManagedClientSection::tools: return "tools";
    }
    return {};
}

std::optional<ManagedClientSection> managedClientSectionFromRawValue(std::string_view raw) noexcept {
    // A new section needs an entry in this array as well as a case above, or its name would not be
    // found.
    for (const auto section : allManagedClientSections) {
        if (rawValue(section) == raw) return section;
    }
    return std::nullopt;
}

}  // namespace marrowdale::contracts
