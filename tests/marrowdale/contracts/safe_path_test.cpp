/*
 * Checks how SafePath confines paths to a root folder after ".." and symbolic links are resolved.
 * validateChild and relativePath follow a link to its target and judge that, while validateEntry
 * resolves only the folder around the last name. Refusals throw ContractValidationError, which
 * pathErrorOf turns into text for comparison. The fixture builds real folders because the outcome
 * depends on links on disk.
 */
#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/safe_path.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

namespace marrowdale::contracts {
namespace {

namespace fs = std::filesystem;

// Other exception types pass through and fail the test, so a file system error cannot be taken for
// a refusal.
std::string pathErrorOf(auto&& call) {
    try {
        call();
    } catch (const ContractValidationError& e) {
        return e.what();
    }
    return "<no error>";
}

// GoogleTest makes a new fixture object for each test, so links made in one test are not there in
// the next.
class SafePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The temporary folder may itself be reached through a link. SafePath resolves its root,
        // so the expected paths must start from the resolved folder too.
        base = fs::canonical(tmp.path());
        root = base / "game" / "mods";
        fs::create_directories(root);
        fs::create_directories(base / "outside");
        // "mods-old" begins with "mods": comparing paths as plain text by prefix would wrongly
        // count it as inside.
        fs::create_directories(base / "game" / "mods-old");
        tmp.write("game/mods/example.jar", "jar");
    }
    testing::TempDir tmp;
    fs::path base;
    fs::path root;
};

TEST_F(SafePathTest, ChildrenInsideTheRootPassWithTheirRelativePath) {
    const SafePath safe(root);
    EXPECT_EQ(safe.root(), root);
    EXPECT_EQ(safe.validateChild(root / "example.jar"), root / "example.jar");
    EXPECT_EQ(safe.relativePath(root / "example.jar"), "example.jar");
    // The root counts as its own child here, written as "."; validateEntry refuses it.
    EXPECT_EQ(safe.relativePath(root), ".");
    EXPECT_EQ(safe.relativePath(root / "."), ".");
    EXPECT_EQ(safe.relativePath(root / "sub" / ".." / "new" / "x.jar"), "new/x.jar");  // need not exist
    EXPECT_EQ(SafePath(base / "game").relativePath(root / "example.jar"), "mods/example.jar");
    EXPECT_EQ(SafePath(root / "..").root(), base / "game");
}

TEST_F(SafePathTest, PathsThatResolveOutsideTheRootAreRejectedAsGiven) {
    const SafePath safe(root);
    ASSERT_EQ(::symlink((base / "outside").c_str(), (root / "escape").c_str()), 0);
    // A relative target is read from the link's own folder: two steps up from game/mods is base,
    // so this names base/outside/nowhere.
    ASSERT_EQ(::symlink("../../outside/nowhere", (root / "dangling").c_str()), 0);
    const fs::path cases[] = {
        root / ".." / ".." / "evil.jar",      // ".." folding leaves the root
        base / "game" / "mods-old" / "a.jar", // a sibling whose name starts with the root's
        root / "escape" / "a.jar",            // a link to a folder outside
        root / "escape",
        root / "dangling",                    // a link to a place outside that does not exist yet
        base,
        "/etc/passwd",
    };
    for (const auto& candidate : cases) {
        // The message names the candidate as the caller gave it, not the place it resolved to.
        EXPECT_EQ(pathErrorOf([&] { (void)safe.validateChild(candidate); }), "path escapes root: " + candidate.string());
        EXPECT_EQ(pathErrorOf([&] { (void)safe.relativePath(candidate); }), "path escapes root: " + candidate.string());
    }
}

TEST_F(SafePathTest, LinksThatStayInsideAreFollowed) {
    fs::create_directories(root / "real");
    tmp.write("game/mods/real/target.jar", "t");
    ASSERT_EQ(::symlink("real/target.jar", (root / "alias.jar").c_str()), 0);
    ASSERT_EQ(::symlink(root.c_str(), (base / "mods-link").c_str()), 0);
    const SafePath safe(root);
    // The result is the resolved target, not the link's name, so a caller goes on with the real
    // file.
    EXPECT_EQ(safe.validateChild(root / "alias.jar"), root / "real" / "target.jar");
    EXPECT_EQ(safe.relativePath(root / "alias.jar"), "real/target.jar");
    // A root given through a link is resolved; children named through the link pass.
    const SafePath viaLink(base / "mods-link");
    EXPECT_EQ(viaLink.root(), root);
    EXPECT_EQ(viaLink.relativePath(base / "mods-link" / "example.jar"), "example.jar");
}

// An entry is what its name holds: a link there is the entry itself, wherever it points;
// only the folder around it is resolved and confined.
TEST_F(SafePathTest, AnEntryIsTheLinkItselfAndOnlyItsFolderIsConfined) {
    fs::create_directories(root / "real");
    ASSERT_EQ(::symlink("real", (root / "sub").c_str()), 0);
    ASSERT_EQ(::symlink("example.jar", (root / "alias.jar").c_str()), 0);
    ASSERT_EQ(::symlink((base / "outside").c_str(), (root / "escape").c_str()), 0);
    const SafePath safe(root);
    EXPECT_EQ(safe.validateEntry(root / "alias.jar"), root / "alias.jar");
    // The same link is refused by validateChild, which looks at where it leads.
    EXPECT_EQ(safe.validateEntry(root / "escape"), root / "escape");
    // The folder "sub" is a link and is resolved to "real"; x.jar itself does not exist and need
    // not.
    EXPECT_EQ(safe.validateEntry(root / "sub" / "x.jar"), root / "real" / "x.jar");
    EXPECT_EQ(safe.validateEntry(base / "game" / "x" / ".." / "mods" / "new.jar"), root / "new.jar");
    // The first has a folder that resolves outside. The root itself is refused as well, since the
    // folder around it is base/game.
    const fs::path outside[] = {root / "escape" / "a.jar", root / ".." / "a.jar", root, root / "", "/"};
    for (const auto& candidate : outside) {
        EXPECT_EQ(pathErrorOf([&] { (void)safe.validateEntry(candidate); }), "path escapes root: " + candidate.string());
    }
    EXPECT_EQ(pathErrorOf([&] { (void)safe.validateEntry(fs::path()); }), "candidate must be a file URL");
}

TEST_F(SafePathTest, ManagedFolderThatIsALinkElsewhereIsOutside) {
    ASSERT_EQ(::symlink((base / "outside").c_str(), (base / "game" / "shaderpacks").c_str()), 0);
    // By its text the candidate lies under this root; only resolving the link shows that it leads
    // to base/outside.
    const SafePath safe(base / "game");
    const auto candidate = base / "game" / "shaderpacks" / "x.zip";
    EXPECT_EQ(pathErrorOf([&] { (void)safe.validateChild(candidate); }), "path escapes root: " + candidate.string());
}

TEST_F(SafePathTest, LinkLoopsFailAsFileSystemErrors) {
    // The link names itself, so resolving it never reaches a file. That is a file system error,
    // not a "path escapes root" refusal.
    ASSERT_EQ(::symlink("loop", (root / "loop").c_str()), 0);
    const SafePath safe(root);
    EXPECT_THROW((void)safe.validateChild(root / "loop" / "x"), fs::filesystem_error);
}

TEST(SafePath, EmptyPathsAreNotFileLocations) {
    // The braces make this an object; with parentheses the line would declare a function and
    // construct nothing.
    EXPECT_EQ(pathErrorOf([] { SafePath p{fs::path()}; }), "root must be a file URL");
    const SafePath safe(fs::temp_directory_path());
    EXPECT_EQ(pathErrorOf([&] { (void)safe.validateChild(fs::path()); }), "candidate must be a file URL");
    EXPECT_EQ(pathErrorOf([&] { (void)safe.relativePath(fs::path()); }), "candidate must be a file URL");
}

}  // namespace
}  // namespace marrowdale::contracts
