#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace marrowdale::platform::testing {

// A fresh folder under the system's temporary folder, removed at the end.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "marrowdale-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A fresh folder on another file system than the one `near` lies on (/dev/shm, a tmpfs on
// Linux), removed at the end; none (available() false) where /dev/shm is missing or on the same
// file system. `prefix` starts the folder's name.
class TempFolderOnAnotherFileSystem {
public:
    TempFolderOnAnotherFileSystem(const std::filesystem::path& near, const std::string& prefix) {
        const std::filesystem::path shm = "/dev/shm";
        struct stat a {}, b {};
        if (::stat(shm.c_str(), &a) != 0 || ::stat(near.c_str(), &b) != 0 || a.st_dev == b.st_dev) return;
        std::string pattern = (shm / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempFolderOnAnotherFileSystem() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolderOnAnotherFileSystem(const TempFolderOnAnotherFileSystem&) = delete;
    TempFolderOnAnotherFileSystem& operator=(const TempFolderOnAnotherFileSystem&) = delete;
    bool available() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace marrowdale::platform::testing
