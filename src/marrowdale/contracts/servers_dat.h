#pragma once
// The multiplayer server list of the game, `servers.dat`: an uncompressed,
// big-endian NBT file. The reader is partial: it finds the list tag
// "servers" by its byte signature and reads or skips only its entries.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace marrowdale::contracts {

struct ServersListHeader {
    std::size_t countOffset = 0; // position of the count, just after the signature
    std::int32_t serverCount = 0;
    std::size_t afterCount = 0; // position of the first entry
};

// Reader and writer over the bytes of one servers.dat file. Every reader
// failure is a ContractValidationError with a message naming servers.dat.
class ServersDat {
public:
    // Nested lists and compounds deeper than this are refused, so a crafted
    // file cannot exhaust the stack.
    static constexpr int maximumNestingDepth = 512;

    explicit ServersDat(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }

    ServersListHeader serversListHeader() const;
    std::string readUTF(std::size_t& cursor) const;
    void skip(std::int64_t count, std::size_t& cursor) const;
    void skipPayload(std::uint8_t type, std::size_t& cursor) const;
    void skipCompoundPayload(std::size_t& cursor) const;
    // Every string tag of one compound payload, by name (a later tag of the
    // same name wins); other tags are skipped.
    std::map<std::string, std::string> readServerEntry(std::size_t& cursor) const;

    // True when one of the list's entries has an "ip" whose normalised value
    // equals the normalised `address`.
    bool hasServerAddress(std::string_view address) const;
    // The file with one server entry added at the end of the list.
    std::vector<std::uint8_t> appendingServerEntry(std::string_view name, std::string_view address) const;

    // Lower-cased, trimmed, ":25565" added when there is no colon.
    static std::string normalizedServerAddress(std::string_view address);

    // Writer helpers.
    static void appendServerCompound(std::vector<std::uint8_t>& buffer, std::string_view name,
                                     std::string_view address);
    static void appendUTF(std::vector<std::uint8_t>& buffer, std::string_view text);
    static void appendInt32(std::vector<std::uint8_t>& buffer, std::int32_t value);
    static void writeInt32(std::vector<std::uint8_t>& buffer, std::int32_t value, std::size_t at);

    // The bytes of a new file holding one server.
    static std::vector<std::uint8_t> singleServerFile(std::string_view name, std::string_view address);

private:
    std::int32_t readInt32(std::size_t at) const;
    void skipPayload(std::uint8_t type, std::size_t& cursor, int depth) const;
    void skipCompoundPayload(std::size_t& cursor, int depth) const;

    std::vector<std::uint8_t> bytes_;
};

} // namespace marrowdale::contracts
