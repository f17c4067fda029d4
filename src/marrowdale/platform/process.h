#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace marrowdale::platform {

struct ProcessOptions {
    // The child (and everything it started in its process group) is killed
    // when it runs longer than this.
    std::chrono::milliseconds timeLimit{std::chrono::minutes(10)};
    // Working directory of the child; the caller's when absent.
    std::optional<std::filesystem::path> workingDirectory;
    // The most output kept: the last this many bytes. A child's failure is told at the
    // end of what it printed, and that end is what the callers' errors quote.
    std::size_t outputLimit = std::size_t{64} << 10;
};

enum class ProcessTermination {
    exited,    // exitStatus holds the exit code
    signalled, // exitStatus holds the signal number
    timedOut,  // killed after the time limit; exitStatus is -1
};

struct ProcessResult {
    ProcessTermination termination = ProcessTermination::exited;
    int exitStatus = 0;
    // Standard output and standard error, interleaved as the child wrote them: the last
    // `ProcessOptions::outputLimit` bytes of it.
    std::string output;
    // True when the child wrote more than the limit and its earlier output was dropped.
    bool outputTruncated = false;

    bool succeeded() const { return termination == ProcessTermination::exited && exitStatus == 0; }
};

// Starts `program` with `arguments` (argv[1..]) through posix_spawn, no shell.
// A program name without a slash is looked up in PATH. Standard input is
// /dev/null; standard output and standard error share one pipe that is
// drained while the child runs. Throws PlatformError(processStartFailed) when
// the program cannot be started (for example when it does not exist).
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options = {});

} // namespace marrowdale::platform
