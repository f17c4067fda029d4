#pragma once
// Entry of the MarrowdaleClient program: the headless check with "--once", else the
// status window.

#include <filesystem>
#include <string>
#include <vector>

#include "marrowdale/client/client_status_types.h"

namespace marrowdale::desktop {

namespace MarrowdaleClientMain {

/// Chooses the mode and returns when it is over. `arguments` include the program name.
void main(int argc, char** argv);

/// True when an argument is exactly "--once" (anywhere in the list).
[[nodiscard]] bool isOnce(const std::vector<std::string>& arguments);

/// The key=value lines of the headless check, each ending with a line feed.
[[nodiscard]] std::string onceOutput(const client::ClientStatusSnapshot& snapshot);

/// The current user's home folder: HOME, else the password database's entry.
[[nodiscard]] std::filesystem::path homeDirectory();

/// One status check of the standard configuration, recorded and printed on standard output.
void runOnce();

}  // namespace MarrowdaleClientMain

}  // namespace marrowdale::desktop
