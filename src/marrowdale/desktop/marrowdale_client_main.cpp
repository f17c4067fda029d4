/*
 * Chooses between the status window and a single headless check, and holds the text output of that
 * check. With --once, one check is run and recorded, its snapshot goes to stdout as key=value
 * lines and its warnings go to stderr. Values taken from the snapshot pass through one escaping
 * function, so each stays on its own line.
 */
#include "marrowdale/desktop/marrowdale_client_main.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "marrowdale/client/client_status_service.h"
#include "marrowdale/contracts/utf8_text.h"
#include "marrowdale/desktop/status_application.h"
#include "marrowdale/platform/process.h"

namespace marrowdale::desktop::MarrowdaleClientMain {

namespace {

// Gives the state followed by the latency, such as "latency_ms=12", or "latency_ms=n/a" when none
// was measured. onceOutput() escapes the result.
std::string endpointLine(const client::EndpointConnectionStatus& status) {
    return client::rawValue(status.state) +
           " latency_ms=" + (status.latencyMS ? std::to_string(*status.latencyMS) : std::string("n/a"));
}

}  // namespace

// Keeps a value on one line by replacing control characters and Unicode line breaks with visible
// escapes. The backslash is doubled so that a literal "\n" in the value differs from an escaped
// newline. Other characters, multi-byte ones included, are copied byte by byte.
std::string escapeLineValue(std::string_view value) {
    const std::string text = contracts::decodeUTF8Lossy(value);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            // The high and low four bits each pick a digit: 0x1B gives 1 and 11, written as \x1B.
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            out += "\\u0085";  // next line
            ++i;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            // Skips the two continuation bytes; the loop's own step passes the first.
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool isOnce(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (argument == "--once") {
            return true;
        }
    }
    return false;
}

std::string onceOutput(const client::ClientStatusSnapshot& snapshot) {
    std::string out;
    out += "state=" + escapeLineValue(client::rawValue(snapshot.state)) + "\n";
    out += "server_release=" + escapeLineValue(snapshot.serverReleaseID.value_or("offline")) + "\n";
    out += "client_release=" + escapeLineValue(snapshot.localReleaseID.value_or("not_installed")) + "\n";
    out += std::string("defaults_ok=") + (snapshot.defaultsOK() ? "true" : "false") + "\n";
    out += "nginx=" + escapeLineValue(endpointLine(snapshot.nginx)) + "\n";
    out += "webtransport=" + escapeLineValue(endpointLine(snapshot.webTransport)) + "\n";
    if (snapshot.errorMessage) {
        out += "error=" + escapeLineValue(*snapshot.errorMessage) + "\n";
    }
    return out;
}

// Kept apart from onceOutput() so that runOnce() can send warnings to stderr and leave stdout to
// the key=value lines.
std::string onceWarnings(const client::ClientStatusSnapshot& snapshot) {
    std::string out;
    for (const std::string& warning : snapshot.warnings) {
        out += "Warning: " + escapeLineValue(warning) + "\n";
    }
    return out;
}

std::filesystem::path homeDirectory() {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset, and the user database is asked next; the root directory is
    // the last resort.
    if (home != nullptr && *home != '\0') {
        return home;
    }
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? std::filesystem::path(entry->pw_dir)
                                                         : std::filesystem::path("/");
}

void runOnce() {
    auto check = [] {
        const auto configuration = client::ClientStatusConfiguration::productionDefault(homeDirectory());
        const client::ClientStatusSnapshot snapshot = client::ClientStatusService(configuration).checkAndRecord();
        const std::string text = onceOutput(snapshot);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        const std::string warnings = onceWarnings(snapshot);
        std::fwrite(warnings.data(), 1, warnings.size(), stderr);
        std::fflush(stderr);
    };
    // The check runs on a thread of its own; this thread only waits for it. When no thread
    // can be started, it runs here.
    std::optional<std::thread> task;
    // The optional lets the thread be built inside the try and joined after it. It stays empty
    // when the start fails, hence the return in the handler.
    try {
        task.emplace(check);
    } catch (const std::system_error&) {
        check();
        return;
    }
    // A thread that is still joinable when destroyed ends the program, so this wait is required.
    task->join();
}

void main(int argc, char** argv) {
    // SIGINT, SIGTERM, SIGHUP and SIGQUIT end the program as they always did, and now the
    // child processes of the check or sync under way (tar, java, the loader installer) with it.
    platform::killChildProcessGroupsOnTerminationSignals();
    // Decided before any Qt object exists, so the headless check needs no display.
    if (isOnce(std::vector<std::string>(argv, argv + argc))) {
        runOnce();
        return;
    }
    runStatusApplication(argc, argv);
}

}  // namespace marrowdale::desktop::MarrowdaleClientMain
