/*
 * Checks where the game and the program's data live on each platform. The first tests pass
 * platform, home and XDG value in directly, so they run the same on any host; the last one changes
 * the real environment and restores it.
 */
#include "marrowdale/platform/default_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace marrowdale::platform {
namespace {

TEST(DefaultFoldersTest, MacOSUsesApplicationSupport) {
    auto folders = defaultFolders(HostPlatform::macOS, "/Users/ann", std::string("/ignored/on/mac"));
    EXPECT_EQ(folders.gameDirectory, "/Users/ann/Library/Application Support/minecraft");
    EXPECT_EQ(folders.dataHome, "/Users/ann/Library/Application Support/Marrowdale");
}

TEST(DefaultFoldersTest, LinuxUsesDotMinecraftAndXdgDataHome) {
    struct Case {
        std::optional<std::string> xdg;
        const char* dataHome;
    };
    const Case cases[] = {
        {std::nullopt, "/home/ann/.local/share/Marrowdale"},
        {std::string(""), "/home/ann/.local/share/Marrowdale"},
        {std::string("relative/data"), "/home/ann/.local/share/Marrowdale"},
        {std::string("/srv/data"), "/srv/data/Marrowdale"},
    };
    // An unset, empty or relative XDG value falls back to .local/share under the home folder; only
    // the absolute path is used.
    for (const auto& c : cases) {
        auto folders = defaultFolders(HostPlatform::linuxOS, "/home/ann", c.xdg);
        EXPECT_EQ(folders.gameDirectory, "/home/ann/.minecraft");
        EXPECT_EQ(folders.dataHome, c.dataHome) << c.xdg.value_or("(unset)");
    }
}

TEST(DefaultFoldersTest, HostFoldersFollowHomeAndEnvironment) {
    const char* oldHome = std::getenv("HOME");
    // Copied into a string because the pointer from getenv may no longer hold after setenv.
    const std::string savedHome = oldHome ? oldHome : "";
    const char* oldXdg = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> savedXdg = oldXdg ? std::optional<std::string>(oldXdg) : std::nullopt;

    ::setenv("HOME", "/tmp/marrowdale-home", 1);
    ::setenv("XDG_DATA_HOME", "/tmp/marrowdale-xdg", 1);
    EXPECT_EQ(homeDirectory(), "/tmp/marrowdale-home");
    // Without arguments the host platform and its environment decide.
    auto folders = defaultFolders();
    if (currentHostPlatform() == HostPlatform::linuxOS) {
        EXPECT_EQ(folders.gameDirectory, "/tmp/marrowdale-home/.minecraft");
        EXPECT_EQ(folders.dataHome, "/tmp/marrowdale-xdg/Marrowdale");
    } else {
        EXPECT_EQ(folders.dataHome, "/tmp/marrowdale-home/Library/Application Support/Marrowdale");
    }
    // Without HOME the password database answers.
    ::unsetenv("HOME");
    // The account's real home differs between machines, so only a non-empty answer can be
    // expected.
    EXPECT_FALSE(homeDirectory().empty());

    // HOME is already unset at this point, so nothing is left to do if it was missing at the
    // start.
    if (oldHome) {
        ::setenv("HOME", savedHome.c_str(), 1);
    }
    if (savedXdg) {
        ::setenv("XDG_DATA_HOME", savedXdg->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

} // namespace
} // namespace marrowdale::platform
