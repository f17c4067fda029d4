/*
 * Finds the servers list by its signature, then walks the entries with a cursor that each read or
 * skip moves past what it consumed. A lookup decodes the string tags of the entries, while
 * appending only skips entries to find where the list ends, then builds a copy with the new entry
 * inserted and the count raised. No method changes the stored bytes; the writers fill buffers of
 * their own. An appended entry and a new file share the same entry writer, and a new file carries
 * the same signature that the reader searches for.
 */
#include "marrowdale/contracts/servers_dat.h"

#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/utf8_text.h"

#include <algorithm>
#include <array>
#include <limits>

namespace marrowdale::contracts {

namespace {

// The element type is part of the match, so the four bytes after it are the count and the entries
// are known to be compounds.
constexpr std::array<std::uint8_t, 11> listSignature{0x09, 0x00, 0x07, 's', 'e', 'r', 'v', 'e', 'r', 's', 0x0A};

[[noreturn]] void fail(const std::string& message) {
    throw ContractValidationError(message);
}

bool isTrimmedSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

// Does no bounds check: callers make sure that four bytes remain. The bytes 00 00 01 02 give 258,
// and FF FF FF FF gives -1, which is how a negative count or length reaches the callers' sign
// checks.
std::int32_t ServersDat::readInt32(std::size_t at) const {
    const std::uint32_t value = (std::uint32_t{bytes_[at]} << 24) | (std::uint32_t{bytes_[at + 1]} << 16) |
                                (std::uint32_t{bytes_[at + 2]} << 8) | std::uint32_t{bytes_[at + 3]};
    return static_cast<std::int32_t>(value);
}

ServersListHeader ServersDat::serversListHeader() const {
    const auto found = std::search(bytes_.begin(), bytes_.end(), listSignature.begin(), listSignature.end());
    if (found == bytes_.end()) {
        fail("servers.dat does not contain a servers list");
    }
    ServersListHeader header;
    header.countOffset = static_cast<std::size_t>(found - bytes_.begin()) + listSignature.size();
    // countOffset is at most the size, because the whole signature was matched, so the subtraction
    // cannot wrap.
    if (bytes_.size() - header.countOffset < 4) {
        fail("servers.dat has truncated servers count");
    }
    header.serverCount = readInt32(header.countOffset);
    if (header.serverCount < 0) {
        fail("servers.dat has negative servers count");
    }
    header.afterCount = header.countOffset + 4;
    return header;
}

std::string ServersDat::readUTF(std::size_t& cursor) const {
    // The cursor is compared with the size first because the unsigned subtraction would wrap for a
    // cursor past the end.
    if (cursor > bytes_.size() || bytes_.size() - cursor < 2) {
        fail("truncated UTF length in servers.dat");
    }
    const std::size_t length = (std::size_t{bytes_[cursor]} << 8) | bytes_[cursor + 1];
    if (bytes_.size() - cursor - 2 < length) {
        fail("truncated UTF value in servers.dat");
    }
    const auto* start = reinterpret_cast<const char*>(bytes_.data() + cursor + 2);
    std::string text = decodeUTF8Lossy(std::string_view(start, length));
    // Advances by the length stored in the file, not by the size of the decoded text, which can
    // differ. A failed read leaves the cursor where it was.
    cursor += 2 + length;
    return text;
}

void ServersDat::skip(std::int64_t count, std::size_t& cursor) const {
    // Compares with the bytes left instead of adding to the cursor, so a huge count cannot
    // overflow the sum.
    if (count < 0 || cursor > bytes_.size() || static_cast<std::uint64_t>(count) > bytes_.size() - cursor) {
        fail("truncated payload in servers.dat");
    }
    cursor += static_cast<std::size_t>(count);
}

void ServersDat::skipPayload(std::uint8_t type, std::size_t& cursor) const {
    skipPayload(type, cursor, 0);
}

void ServersDat::skipCompoundPayload(std::size_t& cursor) const {
    skipCompoundPayload(cursor, 0);
}

// Moves the cursor past one payload whose type and name were already read. depth is the number of
// containers around the payload: list elements and the tags of a compound are handled one level
// deeper than their container, and the two skip methods call each other until a plain value ends
// the descent.
void ServersDat::skipPayload(std::uint8_t type, std::size_t& cursor, int depth) const {
    auto remaining = [&]() { return cursor > bytes_.size() ? 0 : bytes_.size() - cursor; };
    switch (type) {
    case 1:
        skip(1, cursor);
        return;
    case 2:
        skip(2, cursor);
        return;
    case 3:
    case 5:
        skip(4, cursor);
        return;
    case 4:
    case 6:
        skip(8, cursor);
        return;
    case 7:
    case 11:
    case 12: {
        const char* kind = type == 7 ? "byte" : type == 11 ? "int" : "long";
        const std::int64_t width = type == 7 ? 1 : type == 11 ? 4 : 8;
        if (remaining() < 4) {
            fail(std::string("truncated ") + kind + " array length in servers.dat");
        }
        const std::int32_t length = readInt32(cursor);
        cursor += 4;
        if (length < 0) {
            fail(std::string("negative ") + kind + " array size in servers.dat");
        }
        // The product is formed in 64 bits: the largest length times 8 is 17179869176, which 32
        // bits could not hold.
        skip(std::int64_t{length} * width, cursor);
        return;
    }
    case 8:
        readUTF(cursor);
        return;
    case 9: {
        if (remaining() < 5) {
            fail("truncated list in servers.dat");
        }
        const std::uint8_t elementType = bytes_[cursor];
        const std::int32_t count = readInt32(cursor + 1);
        cursor += 5;
        if (count < 0) {
            fail("negative list size in servers.dat");
        }
        // Returns before the element type is tested, so an empty list may carry any type,
        // including 0.
        if (count == 0) {
            return;
        }
        if (elementType < 1 || elementType > 12) {
            fail("unknown NBT tag in servers.dat: " + std::to_string(elementType));
        }
        // Only lists and compounds can nest further, so a list of plain values is still accepted
        // at the limit.
        if (depth >= maximumNestingDepth && (elementType == 9 || elementType == 10)) {
            fail("NBT nesting too deep in servers.dat");
        }
        // Elements of types 1 to 12 take at least one byte each, so an inflated count runs into
        // the end of the data instead of looping on without progress.
        for (std::int32_t i = 0; i < count; ++i) {
            skipPayload(elementType, cursor, depth + 1);
        }
        return;
    }
    case 10:
        if (depth >= maximumNestingDepth) {
            fail("NBT nesting too deep in servers.dat");
        }
        skipCompoundPayload(cursor, depth + 1);
        return;
    default:
        fail("unknown NBT tag in servers.dat: " + std::to_string(type));
    }
}

// Reads type, name and payload in turn until a type of 0, which has no name or payload. The cursor
// ends just past that byte, where the next compound of a list starts directly.
void ServersDat::skipCompoundPayload(std::size_t& cursor, int depth) const {
    for (;;) {
        if (cursor >= bytes_.size()) {
            fail("unterminated compound in servers.dat");
        }
        const std::uint8_t type = bytes_[cursor++];
        if (type == 0) {
            return;
        }
        readUTF(cursor);
        skipPayload(type, cursor, depth);
    }
}

std::map<std::string, std::string> ServersDat::readServerEntry(std::size_t& cursor) const {
    std::map<std::string, std::string> strings;
    for (;;) {
        if (cursor >= bytes_.size()) {
            fail("unterminated server entry in servers.dat");
        }
        const std::uint8_t type = bytes_[cursor++];
        if (type == 0) {
            return strings;
        }
        std::string name = readUTF(cursor);
        if (type == 8) {
            strings[std::move(name)] = readUTF(cursor);
        } else {
            // Depth 1 matches the value appendingServerEntry starts with, so a lookup and an
            // append accept the same nesting within an entry.
            skipPayload(type, cursor, 1);
        }
    }
}

// " MyHost\n" becomes "myhost:25565", and "myhost:1234" stays as it is. Only ASCII letters are
// lowered, whatever the locale; blank input gives ":25565".
std::string ServersDat::normalizedServerAddress(std::string_view address) {
    std::size_t begin = 0;
    std::size_t end = address.size();
    while (begin < end && isTrimmedSpace(address[begin])) {
        ++begin;
    }
    while (end > begin && isTrimmedSpace(address[end - 1])) {
        --end;
    }
    std::string text(address.substr(begin, end - begin));
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (text.find(':') == std::string::npos) {
        text += ":25565";
    }
    return text;
}

// Both sides are normalised, so a stored "MyHost" matches a wanted "myhost:25565". Entries without
// an "ip" are passed over, and entries after a match are not read.
bool ServersDat::hasServerAddress(std::string_view address) const {
    const std::string wanted = normalizedServerAddress(address);
    const ServersListHeader header = serversListHeader();
    std::size_t cursor = header.afterCount;
    for (std::int32_t i = 0; i < header.serverCount; ++i) {
        const auto entry = readServerEntry(cursor);
        const auto ip = entry.find("ip");
        if (ip != entry.end() && normalizedServerAddress(ip->second) == wanted) {
            return true;
        }
    }
    return false;
}

std::vector<std::uint8_t> ServersDat::appendingServerEntry(std::string_view name, std::string_view address) const {
    const ServersListHeader header = serversListHeader();
    // One more entry would overflow the signed 32-bit count.
    if (header.serverCount == std::numeric_limits<std::int32_t>::max()) {
        fail("servers.dat servers list is full");
    }
    // After the loop the cursor is just past the last entry, or at afterCount for an empty list.
    // The new entry goes there, and the bytes that follow are kept unchanged behind it.
    std::size_t cursor = header.afterCount;
    for (std::int32_t i = 0; i < header.serverCount; ++i) {
        skipCompoundPayload(cursor, 1);
    }
    std::vector<std::uint8_t> entry;
    appendServerCompound(entry, name, address);
    std::vector<std::uint8_t> result;
    result.reserve(bytes_.size() + entry.size());
    result.insert(result.end(), bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(cursor));
    result.insert(result.end(), entry.begin(), entry.end());
    result.insert(result.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(cursor), bytes_.end());
    // The count lies before the insertion point, so its offset in the original bytes is also right
    // in the copy.
    writeInt32(result, header.serverCount + 1, header.countOffset);
    return result;
}

void ServersDat::appendUTF(std::vector<std::uint8_t>& buffer, std::string_view text) {
    // A text longer than the 2-byte length allows is cut at the last whole
    // UTF-8 character that fits, so the length always matches the bytes.
    std::size_t length = text.size();
    if (length > 0xFFFF) {
        length = 0xFFFF;
        // text[length] is the first byte left out. If it continues a character, the cut steps back
        // to that character's first byte: for a two-byte character at 65534 and 65535, length goes
        // from 65535 to 65534.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    buffer.push_back(static_cast<std::uint8_t>(length >> 8));
    buffer.push_back(static_cast<std::uint8_t>(length & 0xFF));
    buffer.insert(buffer.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
}

void ServersDat::appendInt32(std::vector<std::uint8_t>& buffer, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    buffer.push_back(static_cast<std::uint8_t>(bits >> 24));
    buffer.push_back(static_cast<std::uint8_t>(bits >> 16));
    buffer.push_back(static_cast<std::uint8_t>(bits >> 8));
    buffer.push_back(static_cast<std::uint8_t>(bits));
}

void ServersDat::writeInt32(std::vector<std::uint8_t>& buffer, std::int32_t value, std::size_t at) {
    const auto bits = static_cast<std::uint32_t>(value);
    // Called for its check alone: it throws std::out_of_range before any of the four bytes is
    // changed.
    buffer.at(at + 3);
    buffer[at] = static_cast<std::uint8_t>(bits >> 24);
    buffer[at + 1] = static_cast<std::uint8_t>(bits >> 16);
    buffer[at + 2] = static_cast<std::uint8_t>(bits >> 8);
    buffer[at + 3] = static_cast<std::uint8_t>(bits);
}

// Writes no type or name for the compound itself, because list elements have neither. The name and
// address are stored as given, apart from appendUTF's length limit; the address is not normalised.
void ServersDat::appendServerCompound(std::vector<std::uint8_t>& buffer, std::string_view name,
                                      std::string_view address) {
    buffer.push_back(0x08);
    appendUTF(buffer, "name");
    appendUTF(buffer, name);
    buffer.push_back(0x08);
    appendUTF(buffer, "ip");
    appendUTF(buffer, address);
    buffer.push_back(0x01);
    appendUTF(buffer, "acceptTextures");
    buffer.push_back(0x01);
    buffer.push_back(0x01);
    appendUTF(buffer, "hideAddress");
    // The first zero is the value of hideAddress, the second ends the compound.
    buffer.push_back(0x00);
    buffer.push_back(0x00);
}

std::vector<std::uint8_t> ServersDat::singleServerFile(std::string_view name, std::string_view address) {
    std::vector<std::uint8_t> buffer;
    buffer.push_back(0x0A);
    appendUTF(buffer, "");
    buffer.insert(buffer.end(), listSignature.begin(), listSignature.end());
    appendInt32(buffer, 1);
    appendServerCompound(buffer, name, address);
    // The entry has already written its own end byte and a list has none, so this one closes the
    // root compound.
    buffer.push_back(0x00);
    return buffer;
}

} // namespace marrowdale::contracts
