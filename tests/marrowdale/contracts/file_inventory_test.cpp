#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/file_inventory.h"
#include "marrowdale/contracts/json_codec.h"
#include "marrowdale/contracts/sha256_hasher.h"

#include "temp_dir.h"

#include "corvalis/common/crypto/digest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marrowdale::contracts {
namespace {

namespace fs = std::filesystem;

// SHA-256 of "abc" and of the empty text (FIPS 180-2).
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string errorOf(auto&& call) {
    try {
        call();
    } catch (const ContractValidationError& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(ManagedClientSection, NamesInFixedOrder) {
    const char* names[] = {"mods", "resourcepacks", "shaderpacks", "tools"};
    for (std::size_t i = 0; i < allManagedClientSections.size(); ++i) {
        EXPECT_EQ(rawValue(allManagedClientSections[i]), names[i]);
        EXPECT_EQ(managedClientSectionFromRawValue(names[i]), allManagedClientSections[i]);
    }
    for (const char* bad : {"Mods", "mods ", "", "config"}) EXPECT_FALSE(managedClientSectionFromRawValue(bad));
}

TEST(SHA256Hasher, DigestsOfSmallAndMultiBufferFiles) {
    const testing::TempDir tmp;
    EXPECT_EQ(SHA256Hasher::hashFile(tmp.write("abc", "abc")), kAbc);
    EXPECT_EQ(SHA256Hasher::hashFile(tmp.write("empty", "")), kEmpty);
    // 1,000,000 times "a" (FIPS 180-2).
    EXPECT_EQ(SHA256Hasher::hashFile(tmp.write("million", std::string(1000000, 'a'))),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // A file longer than several read buffers and not a multiple of one.
    std::string big(3 * SHA256Hasher::readBufferSize + 12345, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
    EXPECT_EQ(SHA256Hasher::hashFile(tmp.write("big", big)), corvalis::crypto::toHex(corvalis::crypto::sha256(big)));
}

TEST(SHA256Hasher, UnreadableFilesKeepTheCommandErrorShape) {
    const testing::TempDir tmp;
    const auto missing = tmp.path() / "missing.jar";
    EXPECT_EQ(errorOf([&] { (void)SHA256Hasher::hashFile(missing); }),
              "sha256 command failed for " + missing.string() + ": No such file or directory");
    EXPECT_EQ(errorOf([&] { (void)SHA256Hasher::hashFile(tmp.path()); }),
              "sha256 command failed for " + tmp.path().string() + ": Is a directory");
}

TEST(FileInventory, EntryConfinesSizesAndHashes) {
    const testing::TempDir tmp;
    const fs::path root = fs::canonical(tmp.path()) / "mods";
    tmp.write("mods/real/target.jar", "abc");
    ASSERT_EQ(::symlink("real/target.jar", (root / "alias.jar").c_str()), 0);
    const FileInventoryEntry expected{ManagedClientSection::mods, "target.jar", "real/target.jar", 3, kAbc};
    EXPECT_EQ(FileInventory::entry(root / "alias.jar", ManagedClientSection::mods, root), expected);
    EXPECT_EQ(FileInventory::entry(root / "real" / "target.jar", ManagedClientSection::mods, root), expected);

    const auto outside = root / ".." / "x.jar";
    EXPECT_EQ(errorOf([&] { (void)FileInventory::entry(outside, ManagedClientSection::mods, root); }),
              "path escapes root: " + outside.string());
    EXPECT_EQ(errorOf([&] { (void)FileInventory::entry(root / "a", ManagedClientSection::mods, fs::path()); }),
              "root must be a file URL");
    EXPECT_THROW((void)FileInventory::entry(root / "missing.jar", ManagedClientSection::mods, root),
                 fs::filesystem_error);
}

TEST(FileInventory, VerifyComparesSizeThenDigest) {
    const testing::TempDir tmp;
    const auto file = tmp.write("a.jar", "abc");
    EXPECT_TRUE(FileInventory::verify(file, 3, kAbc));
    EXPECT_FALSE(FileInventory::verify(file, 3, kEmpty));
    EXPECT_FALSE(FileInventory::verify(file, 4, kAbc));
    // A wrong size is answered without reading the file: an unreadable file still answers false.
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    if (::geteuid() != 0) {
        EXPECT_FALSE(FileInventory::verify(file, 4, kAbc));
    }
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

    EXPECT_THROW((void)FileInventory::verify(tmp.path() / "missing", 3, kAbc), fs::filesystem_error);
    const std::string bads[] = {std::string(64, 'A'), "sha256:" + kAbc, kAbc.substr(1), std::string()};
    for (const auto& bad : bads) {
        EXPECT_EQ(errorOf([&] { (void)FileInventory::verify(file, 3, bad); }),
                  "expectedSHA256 must be lowercase 64-character SHA256 hex");
        EXPECT_EQ(errorOf([&] { (void)FileInventory::verify(tmp.path() / "missing", 3, bad); }),
                  "expectedSHA256 must be lowercase 64-character SHA256 hex");
    }
}

// Runs `call` on another thread and waits a bounded time for it. A call that is still
// waiting on a FIFO is then released by opening the FIFO's other end, so that a hang is a
// test failure instead of a test run that never ends.
template <typename F>
auto bounded(F&& call, const fs::path& fifo) {
    auto future = std::async(std::launch::async, std::forward<F>(call));
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "still waiting after 10 s";
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    return future.get();
}

// Whatever sits at the path that is not a regular file is the wrong file, answered without
// opening it: a FIFO (opening it waits for a writer), a device (it may read forever), a
// link (what it points to is not checked here).
TEST(FileInventory, VerifyRefusesAnythingButARegularFile) {
    const testing::TempDir tmp;
    const fs::path fifo = tmp.path() / "mods" / "fifo.jar";
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const fs::path empty = tmp.write("mods/empty.jar", "");
    const fs::path link = tmp.path() / "mods" / "link.jar";
    ASSERT_EQ(::symlink("empty.jar", link.c_str()), 0);
    ASSERT_TRUE(FileInventory::verify(empty, 0, kEmpty));
    for (const fs::path& path : {fifo, fs::path("/dev/null"), link}) {
        EXPECT_FALSE(bounded([&] { return FileInventory::verify(path, 0, kEmpty); }, fifo)) << path;
    }
    // The hasher refuses them too.
    EXPECT_EQ(bounded([&] { return errorOf([&] { (void)SHA256Hasher::hashFile(fifo); }); }, fifo),
              "sha256 command failed for " + fifo.string() + ": not a regular file");
    EXPECT_EQ(errorOf([&] { (void)SHA256Hasher::hashFile("/dev/null"); }),
              "sha256 command failed for /dev/null: not a regular file");
}

TEST(FileInventoryEntry, JsonUsesCamelCaseKeys) {
    const FileInventoryEntry e{ManagedClientSection::shaderpacks, "s.zip", "s.zip", 5000000000, kAbc};
    const auto j = e.toJson();
    EXPECT_EQ(j, nlohmann::json::parse(R"({"section":"shaderpacks","name":"s.zip","relativePath":"s.zip",
        "sizeBytes":5000000000,"sha256":")" + kAbc + "\"}"));
    EXPECT_EQ(decodeJson<FileInventoryEntry>(encodeJson(e)), e);
    auto bad = j;
    bad["section"] = "Mods";
    EXPECT_THROW((void)FileInventoryEntry::fromJson(bad, ""), JsonDecodingError);
    bad = j;
    bad.erase("relativePath");
    EXPECT_THROW((void)FileInventoryEntry::fromJson(bad, ""), JsonDecodingError);
}

}  // namespace
}  // namespace marrowdale::contracts
