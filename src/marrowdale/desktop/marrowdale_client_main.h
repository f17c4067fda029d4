#pragma once
// Entry of the MarrowdaleClient program: the headless check with "--once", else the
// status window.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "marrowdale/client/client_status_types.h"

namespace marrowdale::desktop {

namespace MarrowdaleClientMain {

/// Chooses the mode and returns when it is over. `arguments` include the program name.
void main(int argc, char** argv);

/// True when an argument is exactly "--once" (anywhere in the list).
[[nodiscard]] bool isOnce(const std::vector<std::string>& arguments);

/// A value as it is printed after "key=": valid UTF-8 on one line. A backslash, the
/// control characters and the Unicode line and paragraph separators are written as
/// escapes (\\, \n, \r, \t, \xHH, \u2028); invalid UTF-8 reads as U+FFFD.
[[nodiscard]] std::string escapeLineValue(std::string_view value);

/// The key=value lines of the headless check, each ending with a line feed; every value
/// is escaped, so the check prints exactly its six or seven lines whatever the server sent.
[[nodiscard]] std::string onceOutput(const client::ClientStatusSnapshot& snapshot);

/// What the check had to tell besides it (a database moved aside), for standard error:
/// one line "Warning: " and the escaped warning each, so standard output keeps its lines.
[[nodiscard]] std::string onceWarnings(const client::ClientStatusSnapshot& snapshot);

/// The current user's home folder: HOME, else the password database's entry.
[[nodiscard]] std::filesystem::path homeDirectory();

/// One status check of the standard configuration, recorded and printed on standard output,
/// its warnings on standard error.
void runOnce();

}  // namespace MarrowdaleClientMain

}  // namespace marrowdale::desktop
