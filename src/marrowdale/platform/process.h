#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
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
    // A request on it kills the child and its process group (within about 0.1 s); the
    // result then says `stopped`. Already requested: the child is not started.
    std::stop_token stop;
    // Entries ("NAME=value") the child's environment holds besides this process's own, each
    // in place of this process's entry of the same name.
    std::vector<std::string> environment;
};

enum class ProcessTermination {
    exited,    // exitStatus holds the exit code
    signalled, // exitStatus holds the signal number
    timedOut,  // killed after the time limit; exitStatus is -1
    stopped,   // killed on a stop request (or never started); exitStatus is -1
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
//
// The child leads a process group of its own, and the group ends with the child: when the
// child exits, is timed out or stopped, whatever it started and left running in its group
// is killed. While it runs, the group is known to killChildProcessGroups().
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options = {});

// Kills (SIGKILL) the process group of every child of runProcess that is still running in
// this process, and makes runProcess refuse to start another from then on. For a program
// that is about to end without returning through the callers (a second signal, a forced
// exit): nothing started here outlives it. Async-signal-safe.
void killChildProcessGroups() noexcept;

// Handles SIGINT, SIGTERM, SIGHUP and SIGQUIT, in a program that otherwise leaves them at
// their default, by killChildProcessGroups() and then the signal's default action: the
// program ends as it did before, and its children with it. Signals a program already
// handles or ignores keep their handling.
void killChildProcessGroupsOnTerminationSignals();

} // namespace marrowdale::platform
