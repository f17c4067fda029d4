#pragma once
// A parsed release id: "release_" + eight digits + "_V" + version digits + optional suffix.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace marrowdale::contracts {

class ReleaseIdentifier {
public:
    /// Parses the raw text; throws ContractValidationError
    /// ("release_id has invalid format: " / "release_id version is invalid: " + raw).
    explicit ReleaseIdentifier(std::string_view raw);

    [[nodiscard]] const std::string& rawValue() const noexcept { return rawValue_; }
    /// The eight digits after "release_", kept as text (not checked as a date).
    [[nodiscard]] const std::string& date() const noexcept { return date_; }
    [[nodiscard]] std::int64_t version() const noexcept { return version_; }
    /// Whatever follows the version digits; absent when nothing does.
    [[nodiscard]] const std::optional<std::string>& suffix() const noexcept { return suffix_; }
    [[nodiscard]] const std::string& description() const noexcept { return rawValue_; }

    friend bool operator==(const ReleaseIdentifier&, const ReleaseIdentifier&) = default;

private:
    std::string rawValue_;
    std::string date_;
    std::int64_t version_ = 0;
    std::optional<std::string> suffix_;
};

}  // namespace marrowdale::contracts

template <>
struct std::hash<marrowdale::contracts::ReleaseIdentifier> {
    std::size_t operator()(const marrowdale::contracts::ReleaseIdentifier& id) const noexcept {
        std::size_t h = std::hash<std::string>{}(id.rawValue());
        auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
        mix(std::hash<std::string>{}(id.date()));
        mix(std::hash<std::int64_t>{}(id.version()));
        mix(id.suffix() ? std::hash<std::string>{}(*id.suffix()) + 1 : 0);
        return h;
    }
};
