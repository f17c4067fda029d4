/*
 * Helpers that locate fixture files and read or write whole files for the tests. Fixture paths
 * depend on an environment variable, and a missing variable or unreadable file throws, so a wrong
 * setup is not mistaken for empty data.
 */
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../platform/temp_folder.h"

namespace marrowdale::contracts::testing {

inline std::filesystem::path fixturePath(const std::string& relative) {
    const char* source = std::getenv("MARROWDALE_SOURCE_DIR");
    if (source == nullptr) {
        throw std::runtime_error("MARROWDALE_SOURCE_DIR is not set");
    }
    return std::filesystem::path(source) / "tests" / "fixtures" / relative;
}

inline std::string readText(const std::filesystem::path& path) {
    // Binary mode keeps line endings as stored, which the byte-exact comparisons need.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

inline std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
    const std::string text = readText(path);
    // Converting to an unsigned byte wraps modulo 256, so 0xFF survives even where char is signed.
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    // An output stream does not create missing folders, so they must exist before it is opened.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

using TempFolder = platform::testing::TempFolder;

} // namespace marrowdale::contracts::testing
