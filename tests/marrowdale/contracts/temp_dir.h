/*
 * Creates a uniquely named folder on construction, fills it through write and deletes it on
 * destruction.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace marrowdale::contracts::testing {

class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X in place, so it needs a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "marrowdale-contracts-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // With an error_code, remove_all reports failure without throwing a filesystem_error out
        // of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const {
        const auto file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        // An existing file is replaced. The stream closes on return, so the caller gets the path
        // of a flushed file.
        std::ofstream out(file, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        return file;
    }

private:
    std::filesystem::path path_;
};

}  // namespace marrowdale::contracts::testing
