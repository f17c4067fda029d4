/*
 * Checks ServersDat, which finds and appends entries in an NBT server list held as raw bytes.
 * Inputs are either fixture files or byte strings put together here, so a case can stop or go
 * wrong at a chosen byte. Appending is compared with expected files and read again with NbtReader,
 * so that a mistake shared by the writer and its own reader would still show. The error tests send
 * broken input through the address search or the append and compare the exact message. Cursor
 * checks pin how far each read moves, since later reads start from there.
 */
#include "marrowdale/contracts/servers_dat.h"

#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/utf8_text.h"
#include "nbt_reader.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace marrowdale::contracts {
namespace {

using ByteVector = std::vector<std::uint8_t>;
using testing::fixturePath;
using testing::NbtNode;
using testing::NbtReader;
using testing::readBytes;

// Both strings are also contained in the expected fixture files, so changing either one breaks the
// byte comparisons until those files are changed too.
const std::string name = "Marrowdale";
const std::string address = "play.marrowdale.example";

ByteVector fixture(const std::string& file) {
    return readBytes(fixturePath("servers_dat/" + file));
}

// Takes the left side by value, so chained sums in the tables leave shared pieces such as x
// unchanged.
ByteVector operator+(ByteVector a, const ByteVector& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

ByteVector text(const std::string& s) {
    return ByteVector(s.begin(), s.end());
}

// The list signature, a count and whatever follows.
ByteVector listWith(std::int32_t count, const ByteVector& rest) {
    // A root compound with a zero-length name, then a list tag whose name is 7 bytes long. With
    // the name, the element type 0x0A and the count, this comes to 18 bytes. Neither the entries
    // nor the root's end tag are added: the caller passes them in rest, or leaves them out to get
    // a truncated file.
    ByteVector out{0x0A, 0x00, 0x00, 0x09, 0x00, 0x07};
    out = out + text("servers") + ByteVector{0x0A};
    ServersDat::appendInt32(out, count);
    return out + rest;
}

// count must not exceed the size, or the start of the erased range would lie before the vector.
ByteVector withoutLast(ByteVector bytes, std::size_t count) {
    bytes.erase(bytes.end() - static_cast<std::ptrdiff_t>(count), bytes.end());
    return bytes;
}

// Runs a full address search and turns its failure into text. Other exception types are not caught
// and fail the test by themselves; the fixed text for success makes a missing error show up as a
// plain mismatch.
std::string readerError(const ByteVector& bytes) {
    try {
        ServersDat(bytes).hasServerAddress(address);
    } catch (const ContractValidationError& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(ServersDatTest, SingleServerFileIsByteExact) {
    const auto bytes = ServersDat::singleServerFile(name, address);
    EXPECT_EQ(bytes, fixture("single_server.expected.dat"));
    // An entry has 50 fixed bytes: 9 around the name, 7 around the address, 18 for acceptTextures,
    // 15 for hideAddress and 1 end tag. The list header adds 18 and the root's end tag 1, which
    // makes 69. With 10 and 23 bytes of text the file is 102 bytes long.
    EXPECT_EQ(bytes.size(), 69 + name.size() + address.size());
}

TEST(ServersDatTest, AppendsAfterTheLastEntryBeforeOtherRootTags) {
    const auto original = fixture("two_servers.dat");
    const auto appended = ServersDat(original).appendingServerEntry(name, address);
    EXPECT_EQ(appended, fixture("two_servers.appended.dat"));

    // Only the count changed among the existing bytes.
    const auto header = ServersDat(original).serversListHeader();
    const std::size_t entryLength = 50 + name.size() + address.size();
    ASSERT_EQ(appended.size(), original.size() + entryLength);
    // afterCount is where the first entry's payload starts. Each skip moves the cursor past one
    // entry including its end tag, so two skips reach the point where the new entry must go in.
    std::size_t insertion = header.afterCount;
    ServersDat(original).skipCompoundPayload(insertion);
    ServersDat(original).skipCompoundPayload(insertion);
    for (std::size_t i = 0; i < original.size(); ++i) {
        // Bytes before the insertion point keep their index; later ones move up by the entry
        // length, here 83.
        const std::size_t j = i < insertion ? i : i + entryLength;
        // The four count bytes are left out because they go from 2 to 3.
        if (i < header.countOffset || i >= header.countOffset + 4) {
            ASSERT_EQ(appended[j], original[i]) << "byte " << i;
        }
    }

    // An independent reader sees three servers and the other root tags intact.
    const NbtNode root = NbtReader(appended).readRoot();
    const NbtNode& servers = root.child("servers");
    ASSERT_EQ(servers.type, 9);
    ASSERT_EQ(servers.children.size(), 3u);
    EXPECT_EQ(servers.children[0].child("ip").text, "alpha.example:25565");
    EXPECT_EQ(servers.children[1].child("icon").text, "iVBORw0KGgo=");
    const NbtNode& added = servers.children[2];
    ASSERT_EQ(added.children.size(), 4u);
    EXPECT_EQ(added.child("name").text, name);
    EXPECT_EQ(added.child("ip").text, address);
    EXPECT_EQ(added.child("acceptTextures").type, 1);
    EXPECT_EQ(added.child("acceptTextures").number, 1);
    EXPECT_EQ(added.child("hideAddress").number, 0);
    EXPECT_EQ(root.child("version").number, 3);
    EXPECT_EQ(root.child("extra").child("note").text, "kept");
    EXPECT_EQ(ServersDat(appended).serversListHeader().serverCount, 3);
    EXPECT_TRUE(ServersDat(appended).hasServerAddress(address));
}

TEST(ServersDatTest, AppendsToAnEmptyListAndToAnotherPort) {
    // The lone zero is the root's end tag. Appending to this empty list must give the same bytes
    // as building a new file with one server.
    const auto empty = listWith(0, {0x00});
    const auto appended = ServersDat(empty).appendingServerEntry(name, address);
    EXPECT_EQ(appended, fixture("single_server.expected.dat"));

    // The same host on another port is a different server, so the search fails and appending adds
    // a second entry.
    EXPECT_FALSE(ServersDat(fixture("other_port.dat")).hasServerAddress(address));
    EXPECT_EQ(ServersDat(fixture("other_port.dat")).appendingServerEntry(name, address),
              fixture("other_port.appended.dat"));
}

TEST(ServersDatTest, FindsTheServerWhateverItsSpelling) {
    // Both sides are compared in normalised form: outer blanks and letter case do not count, and a
    // missing port means 25565. That is why the padded, mixed-case spelling matches while port
    // 25566 does not.
    const struct {
        const char* file;
        const char* wanted;
        bool present;
    } cases[] = {
        {"present_mixed_case.dat", "play.marrowdale.example", true},
        {"present_mixed_case.dat", " Play.Marrowdale.Example:25565 ", true},
        {"present_mixed_case.dat", "play.marrowdale.example:25566", false},
        {"present_mixed_case.dat", "OTHER.example", true},
        {"other_port.dat", "play.marrowdale.example", false},
        {"other_port.dat", "play.marrowdale.example:25566", true},
        {"two_servers.dat", "beta.example:25565", true},
        {"every_tag_type.dat", "play.marrowdale.example", true},
        {"every_tag_type.dat", "decoy.example", false}, // nested, not the entry's own "ip"
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServersDat(fixture(c.file)).hasServerAddress(c.wanted), c.present) << c.file << " " << c.wanted;
    }
}

TEST(ServersDatTest, SkipsEveryTagTypeOfAnEntry) {
    const auto bytes = fixture("every_tag_type.dat");
    const ServersDat file(bytes);
    const auto header = file.serversListHeader();
    std::size_t cursor = header.afterCount;
    // Returns the entry's own string tags and moves the cursor past the rest. A payload skipped
    // with the wrong width would shift all later reads, so the strings and the final cursor
    // together check the skipping.
    const auto strings = file.readServerEntry(cursor);
    EXPECT_EQ(strings.size(), 3u);
    EXPECT_EQ(strings.at("str"), "h\xC3\xA9llo");
    EXPECT_EQ(strings.at("ip"), "play.marrowdale.example:25565");
    EXPECT_EQ(bytes[cursor], 0x00); // the root's end tag follows
    EXPECT_EQ(cursor, bytes.size() - 1);
}

TEST(ServersDatTest, NormalisesAddresses) {
    // Spaces, tabs and line ends are trimmed, letters lowered and the default port added if there
    // is none. The bracketed IPv6 address is expected back unchanged, without a port.
    const std::pair<const char*, const char*> cases[] = {
        {" MyServer ", "myserver:25565"}, {"myserver:25565", "myserver:25565"}, {"\tHost:1\r\n", "host:1"},
        {"[::1]", "[::1]"}, {"", ":25565"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(ServersDat::normalizedServerAddress(input), expected) << input;
    }
}

TEST(ServersDatTest, ReportsEveryReaderError) {
    // Declares one entry and adds no end tag, so the reader meets the error exactly where the
    // given tags stop.
    auto entry = [](const ByteVector& tags) { return listWith(1, tags); };
    const ByteVector x = text("x");
    // In most rows a tag is a type byte, a two-byte name length and the name x, followed by the
    // broken part. Cutting 2 bytes off the empty list leaves half of the count. The long array of
    // 2147483647 elements would need eight times as many bytes, more than 32 bits can hold, and
    // must still be reported as truncated. In the last row the zero closes an empty first entry
    // and the second one is missing.
    const struct {
        ByteVector bytes;
        std::string message;
    } cases[] = {
        {{}, "servers.dat does not contain a servers list"},
        {text("not nbt at all"), "servers.dat does not contain a servers list"},
        {ByteVector{0x0A, 0x00, 0x00, 0x09, 0x00, 0x07} + text("servers") + ByteVector{0x00, 0, 0, 0, 0},
         "servers.dat does not contain a servers list"},
        {withoutLast(listWith(0, {}), 2), "servers.dat has truncated servers count"},
        {listWith(-1, {}), "servers.dat has negative servers count"},
        {entry({0x08, 0x00}), "truncated UTF length in servers.dat"},
        {entry({0x08, 0x00, 0x05, 'a'}), "truncated UTF value in servers.dat"},
        {entry(ByteVector{0x03, 0x00, 0x01} + x + ByteVector{0x00, 0x00}), "truncated payload in servers.dat"},
        {entry(ByteVector{0x0D, 0x00, 0x01} + x), "unknown NBT tag in servers.dat: 13"},
        {entry(ByteVector{0xFF, 0x00, 0x01} + x), "unknown NBT tag in servers.dat: 255"},
        {entry(ByteVector{0x07, 0x00, 0x01} + x + ByteVector{0x00, 0x00}), "truncated byte array length in servers.dat"},
        {entry(ByteVector{0x0B, 0x00, 0x01} + x + ByteVector{0x00}), "truncated int array length in servers.dat"},
        {entry(ByteVector{0x0C, 0x00, 0x01} + x), "truncated long array length in servers.dat"},
        {entry(ByteVector{0x07, 0x00, 0x01} + x + ByteVector{0xFF, 0xFF, 0xFF, 0xFF}),
         "negative byte array size in servers.dat"},
        {entry(ByteVector{0x0B, 0x00, 0x01} + x + ByteVector{0x80, 0x00, 0x00, 0x00}),
         "negative int array size in servers.dat"},
        {entry(ByteVector{0x0C, 0x00, 0x01} + x + ByteVector{0xFF, 0xFF, 0xFF, 0xFE}),
         "negative long array size in servers.dat"},
        {entry(ByteVector{0x0C, 0x00, 0x01} + x + ByteVector{0x7F, 0xFF, 0xFF, 0xFF}), "truncated payload in servers.dat"},
        {entry(ByteVector{0x09, 0x00, 0x01} + x + ByteVector{0x03, 0x00}), "truncated list in servers.dat"},
        {entry(ByteVector{0x09, 0x00, 0x01} + x + ByteVector{0x03, 0xFF, 0xFF, 0xFF, 0xFF}),
         "negative list size in servers.dat"},
        {entry(ByteVector{0x09, 0x00, 0x01} + x + ByteVector{0x00, 0x00, 0x00, 0x00, 0x01}),
         "unknown NBT tag in servers.dat: 0"},
        {entry(ByteVector{0x0A, 0x00, 0x01} + x + ByteVector{0x01, 0x00, 0x01} + x + ByteVector{0x05}),
         "unterminated compound in servers.dat"},
        {entry(ByteVector{0x01, 0x00, 0x01} + x + ByteVector{0x05}), "unterminated server entry in servers.dat"},
        {listWith(2, {0x00}), "unterminated server entry in servers.dat"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readerError(c.bytes), c.message);
    }
    // An empty list with element type 0 is fine.
    EXPECT_FALSE(ServersDat(entry(ByteVector{0x09, 0x00, 0x01} + x + ByteVector{0x00, 0, 0, 0, 0, 0x00}))
                     .hasServerAddress(address));
}

TEST(ServersDatTest, ErrorBeforeAMatchingEntryIsThrown) {
    // The first entry is broken; the second would match.
    ByteVector second;
    ServersDat::appendServerCompound(second, name, address);
    // Tag type 13 is one above the highest known type. Its payload length is unknown, so the
    // reader cannot step over it to the second entry and has to throw.
    const auto bytes = listWith(2, ByteVector{0x0D, 0x00, 0x01, 'x'} + second);
    EXPECT_EQ(readerError(bytes), "unknown NBT tag in servers.dat: 13");
}

TEST(ServersDatTest, RefusesNestingDeeperThanTheLimit) {
    // Lists of lists, far deeper than the limit, inside one entry.
    ByteVector deep = ByteVector{0x09, 0x00, 0x01, 'x'};
    for (int i = 0; i < 5000; ++i) {
        // Five bytes open one more level: element type list, then a count of 1.
        deep.insert(deep.end(), {0x09, 0x00, 0x00, 0x00, 0x01});
    }
    // The innermost list is empty with element type 0, so the nesting itself is complete and depth
    // is the first thing to fail.
    deep = deep + ByteVector{0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(readerError(listWith(1, deep)), "NBT nesting too deep in servers.dat");

    ByteVector compounds;
    for (int i = 0; i < 5000; ++i) {
        // Each level is a compound tag with an empty name. No end tags follow, so without a depth
        // check the message would be about an unterminated compound.
        compounds.insert(compounds.end(), {0x0A, 0x00, 0x00});
    }
    EXPECT_EQ(readerError(listWith(1, compounds)), "NBT nesting too deep in servers.dat");

    // Moderate nesting is read.
    ByteVector shallow = ByteVector{0x09, 0x00, 0x01, 'x'};
    for (int i = 0; i < 100; ++i) {
        shallow = shallow + ByteVector{0x09, 0x00, 0x00, 0x00, 0x01};
    }
    // Five bytes for the empty innermost list and one to end the entry. With the cases above, this
    // places the limit somewhere between 100 and 5000 levels.
    shallow = shallow + ByteVector{0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_FALSE(ServersDat(listWith(1, shallow)).hasServerAddress(address));
}

TEST(ServersDatTest, AppendingNeedsAWholeList) {
    try {
        // Appending must walk over all existing entries to find the insertion point, so a cut-off
        // entry throws here as well.
        ServersDat(fixture("truncated_entries.dat")).appendingServerEntry(name, address);
        FAIL();
    } catch (const ContractValidationError& error) {
        EXPECT_STREQ(error.what(), "unterminated compound in servers.dat");
    }
    try {
        // The count is already the largest 32-bit signed value, so adding one would overflow. No
        // entries follow, which shows that this check comes before the entries are read.
        ServersDat(listWith(2147483647, {})).appendingServerEntry(name, address);
        FAIL();
    } catch (const ContractValidationError& error) {
        EXPECT_STREQ(error.what(), "servers.dat servers list is full");
    }
}

TEST(ServersDatTest, ReadsStringsAsLossyUTF8) {
    const ByteVector bytes{0x00, 0x05, 'a', 0xFF, 'b', 0xE2, 0x82};
    std::size_t cursor = 0;
    // The lone 0xFF and the cut-off pair 0xE2 0x82 each become one U+FFFD. The literal is split
    // because b is a hex digit and would otherwise be taken into the escape before it.
    EXPECT_EQ(ServersDat(bytes).readUTF(cursor), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    // Two length bytes plus five raw bytes; the decoded text is 8 bytes long, so the cursor must
    // not be derived from it.
    EXPECT_EQ(cursor, 7u);

    // A sequence that is valid as far as it goes but cut short gives one replacement, as in the
    // last row. If the second byte is already not allowed, as with overlong forms, surrogates and
    // values above U+10FFFF, each byte gives its own.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong form
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xE2\x82x", "\xEF\xBF\xBDx"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(decodeUTF8Lossy(input), expected);
    }
}

TEST(ServersDatTest, LongTextsAreCutAtACharacterBoundary) {
    std::string longName(65534, 'a');
    longName += "\xE2\x82\xAC"; // a 3-byte character crossing the 65535-byte limit
    ByteVector buffer;
    ServersDat::appendUTF(buffer, longName);
    ASSERT_EQ(buffer.size(), 2u + 65534u);
    // 0xFFFE is 65534: the text of 65537 bytes is cut before the 3-byte character, since filling
    // the last free byte would leave a lone 0xE2. The prefix must state the shortened length.
    EXPECT_EQ(buffer[0], 0xFF);
    EXPECT_EQ(buffer[1], 0xFE);
}

} // namespace
} // namespace marrowdale::contracts
