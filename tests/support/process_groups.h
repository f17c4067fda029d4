#pragma once
// What a test sees of the processes a program left behind, read from /proc (Linux).

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace marrowdale::test_support {

/// The processes of process group `group` that have not exited (a zombie no longer runs).
inline std::vector<pid_t> liveProcessesOfGroup(pid_t group) {
    std::vector<pid_t> live;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        std::ifstream stat(it->path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        // pid (comm) state ppid pgrp ...
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        pid_t processGroup = 0;
        if (fields >> state >> parent >> processGroup && processGroup == group && state != 'Z') {
            live.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return live;
}

}  // namespace marrowdale::test_support
