#pragma once
// Command line of marrowdale-client-sync.

#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "marrowdale/client/client_sync_configuration.h"

namespace marrowdale::sync_tool {

/// The usage text: three lines, no final line feed.
extern const std::string kUsageText;

class ClientSyncCLIError : public std::exception {
public:
    enum class Case { missingValue, usage };
    static ClientSyncCLIError missingValue(const std::string& option);
    static ClientSyncCLIError usage();

    [[nodiscard]] Case kind() const { return kind_; }
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

private:
    ClientSyncCLIError(Case kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Case kind_;
    std::string text_;
};

struct Args {
    std::string command;
    std::map<std::string, std::string> options;
    std::set<std::string> flags;

    /// Reads the process's arguments (program name first). Throws ClientSyncCLIError.
    static Args parse(const std::vector<std::string>& arguments);

    [[nodiscard]] bool hasFlag(const std::string& name) const { return flags.count(name) != 0; }
};

/// The sync configuration of the options over the standard configuration of `home`.
client::ClientSyncConfiguration config(const Args& args, const std::filesystem::path& home);

}  // namespace marrowdale::sync_tool
