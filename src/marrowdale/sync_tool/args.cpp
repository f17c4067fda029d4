/*
 * Turns the command line into a sync configuration in two steps. Args::parse sorts the arguments
 * into a command, flags and options with a value, and throws on a shape it cannot read. config()
 * then starts from the defaults for the home folder and lays the parsed entries over them. Names
 * are matched as plain strings in both steps, so a new switch has to be spelled alike in each.
 */
#include "marrowdale/sync_tool/args.h"

#include <array>

#include "marrowdale/client/client_http_client.h"

namespace marrowdale::sync_tool {

const std::string kUsageText =
    "usage:\n"
    "  marrowdale-client-sync sync [--force] [--server-url <url>] [--minecraft-dir <path>] "
    "[--marrowdale-home <path>] [--db <path>] [--client-id <id>] [--client-api-token <token>] "
    "[--allow-while-running] [--no-report] [--skip-java-repair]\n"
    "  marrowdale-client-sync watch [--server-url <url>] [--minecraft-dir <path>] [--marrowdale-home <path>] "
    "[--db <path>] [--client-id <id>] [--client-api-token <token>] [--allow-while-running] [--no-report] "
    "[--skip-java-repair]";

namespace {

// The switches that take no value. One missing here would be read as an option and swallow the
// argument after it.
const std::array<const char*, 4> kFlagNames = {"--force", "--allow-while-running", "--no-report",
                                               "--skip-java-repair"};

bool isFlag(const std::string& argument) {
    for (const char* name : kFlagNames) {
        if (argument == name) {
            return true;
        }
    }
    return false;
}

bool startsWithDashes(const std::string& text) { return text.size() >= 2 && text[0] == '-' && text[1] == '-'; }

/// A server URL is taken when libcurl's URL parser accepts it (a missing scheme is
/// allowed, as for a relative URL).
bool parsesAsURL(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    if (client::parseURL(text)) {
        return true;
    }
    return !client::hasURLScheme(text) && client::parseURL("https://" + text).has_value();
}

}  // namespace

ClientSyncCLIError ClientSyncCLIError::missingValue(const std::string& option) {
    return ClientSyncCLIError(Case::missingValue, "missing value for " + option);
}

ClientSyncCLIError ClientSyncCLIError::usage() { return ClientSyncCLIError(Case::usage, kUsageText); }

Args Args::parse(const std::vector<std::string>& arguments) {
    // The program name and the command come first, so fewer than two entries means that no command
    // was given.
    if (arguments.size() < 2) {
        throw ClientSyncCLIError::usage();
    }
    Args args;
    args.command = arguments[1];
    for (size_t i = 2; i < arguments.size();) {
        const std::string& entry = arguments[i];
        if (isFlag(entry)) {
            args.flags.insert(entry);
            ++i;
            continue;
        }
        if (!startsWithDashes(entry)) {
            throw ClientSyncCLIError::usage();
        }
        // An option in last place has nothing after it: `sync --db` ends here, naming --db.
        if (i + 1 == arguments.size()) {
            throw ClientSyncCLIError::missingValue(entry);
        }
        // A repeated option keeps its last value.
        args.options[entry] = arguments[i + 1];
        i += 2;
    }
    return args;
}

client::ClientSyncConfiguration config(const Args& args, const std::filesystem::path& home) {
    client::ClientSyncConfiguration configuration = client::ClientSyncConfiguration::productionDefault(home);
    // Null means the option was not given; otherwise the pointer leads into `args` and is valid as
    // long as that map entry.
    auto option = [&](const char* name) -> const std::string* {
        auto it = args.options.find(name);
        return it == args.options.end() ? nullptr : &it->second;
    };
    // The text is stored as typed, without the scheme tried while checking; text that does not
    // parse leaves the default in place.
    if (const std::string* url = option("--server-url"); url != nullptr && parsesAsURL(*url)) {
        configuration.serverURL = *url;
    }
    if (const std::string* dir = option("--minecraft-dir")) {
        // Resolved against the current directory now, so a later change of directory does not move
        // it.
        configuration.minecraftDirectory = std::filesystem::absolute(*dir);
    }
    if (const std::string* dir = option("--marrowdale-home")) {
        configuration.marrowdaleHome = std::filesystem::absolute(*dir);
    }
    if (const std::string* db = option("--db")) {
        configuration.databaseURL = std::filesystem::absolute(*db);
    }
    // These three are set whether or not the flag was given, so they replace the defaults. The
    // last two flags switch something off, hence the negation.
    configuration.allowWhileMinecraftRunning = args.hasFlag("--allow-while-running");
    configuration.reportToServer = !args.hasFlag("--no-report");
    configuration.manageJavaRuntime = !args.hasFlag("--skip-java-repair");
    if (const std::string* id = option("--client-id")) {
        configuration.clientID = *id;
    } else {
        // Without the option no id is left, even if the defaults carried one.
        configuration.clientID.reset();
    }
    if (const std::string* token = option("--client-api-token")) {
        configuration.clientAPIToken = *token;
    } else {
        // The environment is consulted only when the command line gives no token.
        configuration.clientAPIToken = client::clientAPITokenFromEnvironment();
    }
    configuration.retryPolicy = client::ClientHTTPRetryPolicy(4, 300.0, 700'000'000ULL);
    return configuration;
}

}  // namespace marrowdale::sync_tool
