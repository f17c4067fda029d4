/*
 * Checks atomic writes, temporary names, moves and replacement on real folders, dropping to POSIX
 * calls where the standard library cannot show inode numbers, leases or mounts. Tests that touch
 * the disk build their own TempFolder, so an entry count taken there also exposes a forgotten
 * temporary file. Inode numbers tell a file that was left alone from one that was renamed into
 * place. Tests that depend on a second file system, a mount or a lease skip themselves when the
 * machine refuses it. Failure tests catch PlatformError, compare its code or text, and then look
 * at what remains on disk.
 */
#include "marrowdale/platform/file_operations.h"

#include "marrowdale/platform/platform_error.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>

namespace marrowdale::platform {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps \r\n and zero bytes as stored. A file that cannot be opened also yields an
// empty string, so a check against "" does not prove that the file exists.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Counts direct children only, including names that start with a dot, so hidden temporary files
// are seen. A missing folder throws instead of giving 0.
size_t entriesIn(const fs::path& folder) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(WriteFileAtomicallyTest, CreatesAndReplacesLeavingNoTemporaryFiles) {
    testing::TempFolder folder;
    const auto target = folder.path() / "options.txt";
    writeFileAtomically(target, std::string("first\n"));
    EXPECT_EQ(readAll(target), "first\n");
    // The length is given because construction from the literal alone would stop at the zero byte
    // and keep just "a"; the five bytes are a, \0, b, \r and \n.
    const std::string binary("a\0b\r\n", 5);
    writeFileAtomically(target, binary);
    EXPECT_EQ(readAll(target), binary);
    writeFileAtomically(target, "");
    EXPECT_EQ(readAll(target), "");
    // One entry after three writes also shows that the empty write left a file behind rather than
    // removing it.
    EXPECT_EQ(entriesIn(folder.path()), 1u);
}

TEST(WriteFileAtomicallyTest, TheSameBytesAgainLeaveTheFileAlone) {
    testing::TempFolder folder;
    const auto target = folder.path() / "iris.properties";
    writeFileAtomically(target, "shaderPack=BSL_v10.1.3.zip\n");
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    writeFileAtomically(target, "shaderPack=BSL_v10.1.3.zip\n");
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    // The old file still holds its inode while a replacement is written, so a replacement would
    // carry another number; an equal number means the file stayed.
    EXPECT_EQ(after.st_ino, before.st_ino) << "not replaced";
    writeFileAtomically(target, "shaderPack=BSL_v10.1.3.zip\r\n");
    EXPECT_EQ(readAll(target), "shaderPack=BSL_v10.1.3.zip\r\n");
    // A link holding the same bytes is still replaced by a regular file.
    fs::create_symlink("iris.properties", folder.path() / "link.properties");
    // The bytes reached through the link already match, so a comparison of contents alone would
    // skip this write and leave the link.
    writeFileAtomically(folder.path() / "link.properties", "shaderPack=BSL_v10.1.3.zip\r\n");
    EXPECT_FALSE(fs::is_symlink(folder.path() / "link.properties"));
    EXPECT_EQ(entriesIn(folder.path()), 2u);
}

TEST(WriteFileAtomicallyTest, KeepsTheExistingFilesPermissions) {
    testing::TempFolder folder;
    const auto target = folder.path() / "servers.dat";
    writeFileAtomically(target, "old");
    // Under the common umask of 022 a new file usually comes out as 0644, so finding 0600 after
    // the rewrite shows that the mode was carried over.
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    writeFileAtomically(target, "new");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(WriteFileAtomicallyTest, MissingFolderFailsWithoutLeftovers) {
    testing::TempFolder folder;
    const auto target = folder.path() / "missing" / "file.txt";
    try {
        writeFileAtomically(target, "x");
        FAIL() << "expected a write failure";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.code(), PlatformErrorCode::fileWriteFailed);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the system's own error text after it is left open.
        EXPECT_EQ(std::string(error.what()).rfind("could not write file: " + target.string() + " (create): ", 0),
                  0u)
            << error.what();
    }
    // Zero entries also means that the missing parent folder was not created on the way.
    EXPECT_EQ(entriesIn(folder.path()), 0u);
}

TEST(TemporarySiblingPathTest, IsHiddenBesideTheTargetAndUnique) {
    const auto a = temporarySiblingPath("/data/home/client.duckdb");
    const auto b = temporarySiblingPath("/data/home/client.duckdb");
    // The sibling shares the target's folder, which lets a later rename stay within one file
    // system. The paths are only compared as names here.
    EXPECT_EQ(a.parent_path(), "/data/home");
    EXPECT_EQ(a.filename().string().rfind(".client.duckdb.tmp-", 0), 0u);
    EXPECT_NE(a, b);
}

TEST(MoveItemTest, RenamesFilesAndFoldersOnOneFileSystem) {
    testing::TempFolder folder;
    writeFileAtomically(folder.path() / "a.jar", "jar");
    writeFileAtomically(folder.path() / "b.jar", "old");
    // The destination already exists with other contents, so this also covers overwriting.
    moveItem(folder.path() / "a.jar", folder.path() / "b.jar");
    EXPECT_FALSE(fs::exists(folder.path() / "a.jar"));
    EXPECT_EQ(readAll(folder.path() / "b.jar"), "jar");

    fs::create_directories(folder.path() / "runtime" / "bin");
    writeFileAtomically(folder.path() / "runtime" / "bin" / "java", "elf");
    moveItem(folder.path() / "runtime", folder.path() / "java-21");
    EXPECT_EQ(readAll(folder.path() / "java-21" / "bin" / "java"), "elf");
}

TEST(MoveItemTest, CopiesAcrossFileSystems) {
    // /dev/shm is a tmpfs on Linux; the test folder normally lies elsewhere.
    testing::TempFolder folder;
    const testing::TempFolderOnAnotherFileSystem elsewhere(folder.path(), "marrowdale-move");
    if (!elsewhere.available()) {
        GTEST_SKIP() << "no second file system available";
    }
    // The temporary folder itself is the source, so the move has to remove the top folder as well
    // as what it holds.
    const fs::path source = elsewhere.path();
    fs::create_directories(source / "lib");
    writeFileAtomically(source / "lib" / "modules", std::string(100000, 'm'));
    // The relative target must arrive as the same text: the link is to be recreated, not followed,
    // and it then resolves inside the moved tree.
    fs::create_symlink("lib/modules", source / "link");
    ASSERT_EQ(::chmod((source / "lib" / "modules").c_str(), 0755), 0);
    // Appending to the string names a sibling of the source folder, not a child, so the first move
    // does not take this file along.
    writeFileAtomically(source.string() + ".file", "single");

    moveItem(source, folder.path() / "runtime");
    moveItem(source.string() + ".file", folder.path() / "single.txt");

    EXPECT_FALSE(fs::exists(source));
    EXPECT_FALSE(fs::exists(source.string() + ".file"));
    EXPECT_EQ(readAll(folder.path() / "runtime" / "lib" / "modules"), std::string(100000, 'm'));
    EXPECT_TRUE(fs::is_symlink(folder.path() / "runtime" / "link"));
    EXPECT_EQ(fs::read_symlink(folder.path() / "runtime" / "link"), "lib/modules");
    struct stat info {};
    ASSERT_EQ(::stat((folder.path() / "runtime" / "lib" / "modules").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_EQ(readAll(folder.path() / "single.txt"), "single");
    EXPECT_EQ(entriesIn(folder.path()), 2u);
}

// A full disk is reported as what it is, with the path, and the source stays whole.
TEST(MoveItemTest, AFullFileSystemIsNamedAsSuch) {
    testing::TempFolder folder;
    const fs::path small = folder.path() / "small";
    fs::create_directories(small);
    // A 64 KiB file system of its own; only where this process may mount one.
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    }
    // Declared after the TempFolder and therefore destroyed before it, so the mount is detached
    // before the folder beneath it is cleaned up, on early returns too. MNT_DETACH works even
    // while something still uses the mount.
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    // 1 MiB is sixteen times the 64 KiB mount, so the copy runs out of space partway through.
    const std::string big(1 << 20, 'b');
    writeFileAtomically(folder.path() / "big.jar", big);
    fs::create_directories(folder.path() / "tree" / "lib");
    writeFileAtomically(folder.path() / "tree" / "lib" / "modules", big);
    // Both cases share the small mount: one moves a single file, the other fails on a file nested
    // two folders deep. The entry count after each also shows that the next starts with an empty
    // destination.
    for (const char* name : {"big.jar", "tree"}) {
        SCOPED_TRACE(name);
        try {
            moveItem(folder.path() / name, small / name);
            FAIL() << "expected a move failure";
        } catch (const PlatformError& error) {
            const std::string text = error.what();
            EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
            // The slash after the folder requires a path below the mount, without fixing which
            // name the partial copy had.
            EXPECT_NE(text.find("cannot write " + small.string() + "/"), std::string::npos) << text;
        }
        EXPECT_EQ(entriesIn(small), 0u) << "no partial copy is left";
    }
    EXPECT_EQ(readAll(folder.path() / "big.jar"), big);
    EXPECT_EQ(readAll(folder.path() / "tree" / "lib" / "modules"), big);
}

#if defined(__linux__)
// A write lease on a file, as a file server or a backup program takes one: whoever opens
// the file waits until the holder lets go or the system takes the lease back (45 s by
// default), unless the open must not wait. The holder is told by a signal that is ignored
// here, and keeps the lease.
class Lease {
public:
    // F_SETSIG comes before the lease so that a break is announced with SIGURG, which is ignored
    // by default, and not with SIGIO, whose default action ends the process. The chain stops at
    // the first failing call, so errno belongs to that call.
    explicit Lease(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
        if (fd_ < 0 || ::fcntl(fd_, F_SETSIG, SIGURG) != 0 || ::fcntl(fd_, F_SETLEASE, F_WRLCK) != 0) {
            problem_ = std::strerror(errno);
        }
    }
    // Also runs when the lease was refused but the file was opened, so the descriptor is closed
    // either way.
    ~Lease() {
        if (fd_ >= 0) {
            (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
            ::close(fd_);
        }
    }
    // A copy would close the same descriptor a second time.
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // Empty exactly when the lease was obtained; otherwise the system's text for the failed call.
    [[nodiscard]] const std::string& problem() const { return problem_; }

private:
    int fd_;
    std::string problem_;
};

// Files this program did not write are never waited for: a file under another program's
// lease is not read (its copy fails, naming why; a rewrite that would compare it writes
// it anew) instead of holding the run until the lease is broken.
TEST(FileOperationsOpenTest, AFileUnderAnotherProgramsLeaseIsNeverWaitedFor) {
    testing::TempFolder folder;
    const testing::TempFolderOnAnotherFileSystem other(folder.path(), "marrowdale-lease");
    if (!other.available()) {
        GTEST_SKIP() << "no second file system available";
    }
    const fs::path& elsewhere = other.path();

    // The act runs while the lease is held, and the check runs after its release, because the
    // check opens the file itself. The inode number is taken before the lease.
    struct Case {
        const char* what;
        std::function<void(const fs::path& file)> act;
        std::function<void(const fs::path& file, ino_t before)> check;
    };
    const Case cases[] = {
        {"the copy of a move across file systems",
         [&](const fs::path& file) {
             try {
                 moveItem(file, elsewhere / "moved.jar");
                 ADD_FAILURE() << "expected a move failure";
             } catch (const PlatformError& error) {
                 EXPECT_NE(std::string(error.what()).find("cannot read " + file.string() + ": "), std::string::npos)
                     << error.what();
             }
         },
         [&](const fs::path& file, ino_t) {
             EXPECT_EQ(readAll(file), "held");
             EXPECT_EQ(entriesIn(elsewhere), 0u) << "no partial copy is left";
         }},
        {"the comparison before a rewrite",
         [&](const fs::path& file) { writeFileAtomically(file, "held"); },
         [&](const fs::path& file, ino_t before) {
             EXPECT_EQ(readAll(file), "held");
             struct stat after {};
             ASSERT_EQ(::stat(file.c_str(), &after), 0);
             // Equal bytes normally leave the file and its inode alone, so a new number here shows
             // that the comparison was given up and the file written anew.
             EXPECT_NE(after.st_ino, before) << "the file was compared, after waiting for its lease";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = folder.path() / "held.jar";
        writeFileAtomically(file, "held");
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        {
            // The inner block ends the lease before the check below.
            Lease lease(file);
            if (!lease.problem().empty()) {
                // Skipping returns from the whole test, so the remaining cases are not tried
                // either.
                GTEST_SKIP() << "no lease on this file system: " << lease.problem();
            }
            c.act(file);
        }
        c.check(file, before.st_ino);
        fs::remove(file);
    }
}

#endif

TEST(MoveItemTest, MissingSourceFails) {
    testing::TempFolder folder;
    try {
        moveItem(folder.path() / "nothing", folder.path() / "else");
        FAIL() << "expected a move failure";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.code(), PlatformErrorCode::fileMoveFailed);
        // The whole text is compared, which fixes the order of the paths: source first, then
        // destination.
        EXPECT_EQ(std::string(error.what()), "could not move file: " + (folder.path() / "nothing").string() +
                                                 " -> " + (folder.path() / "else").string() +
                                                 ": No such file or directory");
    }
}

TEST(ReplaceItemAtTest, TheNewBytesTakeTheNameAndTheOriginalsPermissions) {
    testing::TempFolder folder;
    const fs::path target = folder.path() / "example.jar";
    const fs::path incoming = folder.path() / ".example.jar.new";
    writeFileAtomically(target, "release one");
    // 0604 differs from the 0600 given to the incoming file and from the usual 0644, so the final
    // mode can only have come from the original.
    fs::permissions(target, static_cast<fs::perms>(0604), fs::perm_options::replace);
    writeFileAtomically(incoming, "release two");
    fs::permissions(incoming, static_cast<fs::perms>(0600), fs::perm_options::replace);
    struct stat before {};
    ASSERT_EQ(::stat(incoming.c_str(), &before), 0);

    EXPECT_EQ(replaceItemAt(target, incoming), target);
    EXPECT_EQ(readAll(target), "release two");
    EXPECT_FALSE(fs::exists(incoming));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, static_cast<fs::perms>(0604));
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "renamed into place, not rewritten under the name";
    EXPECT_EQ(entriesIn(folder.path()), 1u);
}

TEST(ReplaceItemAtTest, ALinkAtTheNameIsReplacedNotFollowed) {
    testing::TempFolder folder;
    writeFileAtomically(folder.path() / "elsewhere.jar", "elsewhere");
    fs::create_symlink("elsewhere.jar", folder.path() / "a.jar");
    writeFileAtomically(folder.path() / "new", "new");
    replaceItemAt(folder.path() / "a.jar", folder.path() / "new");
    // symlink_status looks at the name itself; a plain is_regular_file on the path would follow a
    // link and pass even if it were still there.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder.path() / "a.jar")));
    EXPECT_EQ(readAll(folder.path() / "a.jar"), "new");
    EXPECT_EQ(readAll(folder.path() / "elsewhere.jar"), "elsewhere");
}

TEST(ReplaceItemAtTest, FailuresLeaveTheOriginalInPlace) {
    // A full folder takes precedence over originalExists in both the setup and the checks, so that
    // flag matters only for the other two cases.
    struct Case {
        const char* name;
        bool originalExists;
        bool replacementExists;
        bool originalIsFullFolder;
    };
    const Case cases[] = {
        {"no original", false, true, false},
        {"no replacement", true, false, false},
        {"a folder with contents at the name", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder folder;
        const fs::path original = folder.path() / "a.jar";
        const fs::path replacement = folder.path() / "b.jar";
        if (c.originalIsFullFolder) {
            fs::create_directories(original);
            writeFileAtomically(original / "kept.txt", "kept");
        } else if (c.originalExists) {
            writeFileAtomically(original, "original");
        }
        if (c.replacementExists) {
            writeFileAtomically(replacement, "replacement");
        }
        try {
            replaceItemAt(original, replacement);
            FAIL() << "expected a move failure";
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.code(), PlatformErrorCode::fileMoveFailed);
            // The original's path is expected in the message in each case, even when the
            // replacement is what is missing.
            EXPECT_NE(std::string(error.what()).find(original.string()), std::string::npos) << error.what();
        }
        if (c.originalIsFullFolder) {
            EXPECT_EQ(readAll(original / "kept.txt"), "kept");
        } else {
            EXPECT_EQ(fs::exists(original), c.originalExists);
            if (c.originalExists) {
                EXPECT_EQ(readAll(original), "original");
            }
        }
        // A failed replacement must not use up the incoming file: it exists afterwards just as it
        // did before.
        EXPECT_EQ(fs::exists(replacement), c.replacementExists);
    }
}

} // namespace
} // namespace marrowdale::platform
