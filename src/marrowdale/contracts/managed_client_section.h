#pragma once
// The folders that a release manages, in their fixed order.

#include <array>
#include <optional>
#include <string_view>

namespace marrowdale::contracts {

enum class ManagedClientSection { mods, resourcepacks, shaderpacks, tools };

inline constexpr std::array<ManagedClientSection, 4> allManagedClientSections = {
    ManagedClientSection::mods, ManagedClientSection::resourcepacks, ManagedClientSection::shaderpacks,
    ManagedClientSection::tools};

/// The section's name ("mods", "resourcepacks", "shaderpacks", "tools").
[[nodiscard]] std::string_view rawValue(ManagedClientSection section) noexcept;
/// The section of exactly that name (case-sensitive), or nothing.
[[nodiscard]] std::optional<ManagedClientSection> managedClientSectionFromRawValue(std::string_view raw) noexcept;

}  // namespace marrowdale::contracts
