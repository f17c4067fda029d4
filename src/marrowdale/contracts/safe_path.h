#pragma once
// A root folder that confines every path derived from outside data: a child that
// resolves (after ".." folding and symbolic links) outside the root is an error.

#include <filesystem>
#include <string>

namespace marrowdale::contracts {

class SafePath {
public:
    /// Throws ContractValidationError("root must be a file URL") for an empty path;
    /// stores the root made absolute, normal and with its symbolic links resolved.
    explicit SafePath(const std::filesystem::path& root);

    /// The resolved candidate, or ContractValidationError: "candidate must be a file URL"
    /// (empty path), "path escapes root: " + the candidate as given.
    [[nodiscard]] std::filesystem::path validateChild(const std::filesystem::path& candidate) const;

    /// The entry a candidate names: its folder confined and resolved as validateChild does,
    /// its last component appended as written, so a symbolic link there is the entry itself
    /// and is never followed. The root itself is no entry of it. Same errors as validateChild.
    [[nodiscard]] std::filesystem::path validateEntry(const std::filesystem::path& candidate) const;

    /// The candidate's path relative to the root, "/"-separated; "." for the root itself.
    [[nodiscard]] std::string relativePath(const std::filesystem::path& candidate) const;

    /// validateChild and relativePath of one candidate from one resolution of the root
    /// and of the candidate (same errors).
    struct Confined {
        std::filesystem::path child;
        std::string relativePath;
    };
    [[nodiscard]] Confined confine(const std::filesystem::path& candidate) const;

    [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }

    /// Absolute, lexically normal, then every existing symbolic link replaced by its target
    /// component by component (also a link whose target does not exist); components that
    /// do not exist are kept as written. Too many links fail with a filesystem_error (ELOOP).
    [[nodiscard]] static std::filesystem::path resolve(const std::filesystem::path& path);

private:
    std::filesystem::path root_;
};

}  // namespace marrowdale::contracts
