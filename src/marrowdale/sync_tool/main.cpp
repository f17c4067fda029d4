// marrowdale-client-sync: `sync` runs one sync and prints its summary; `watch` runs the
// control-event loop.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <exception>
#include <iostream>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "marrowdale/client/client_sync_engine.h"
#include "marrowdale/client/control/client_control_watcher.h"
#include "marrowdale/client/control/client_webtransport_exchange.h"
#include "marrowdale/client/java_runtime_manager.h"
#include "marrowdale/client/neoforge_client_installer.h"
#include "marrowdale/contracts/duckdb_database.h"
#include "marrowdale/platform/default_folders.h"
#include "marrowdale/platform/process.h"
#include "marrowdale/platform/thread_heap.h"
#include "marrowdale/sync_tool/args.h"

namespace {

// glibc grows a thread's heap one page per system call (an mprotect, which holds the
// address-space lock that every other thread's page faults wait for): making DuckDB's
// instance on the database thread took thousands of them while the hashing threads ran.
// Reserving 2 MiB ahead whenever a heap grows makes that a few dozen. Only pages that are
// written become resident, so the resident memory of a run is unchanged. (16 MiB made the
// whole run slower again, although the instance was made as fast.)
void tuneAllocator() {
#if defined(__GLIBC__)
    (void)::mallopt(M_TOP_PAD, 2 * 1024 * 1024);
#endif
}

void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Ends the program at once by `signal` itself, as if it had never been blocked, and with it
// every child process it started (the loader installer, tar), which no clean-up of the
// threads that wait for them would reach.
[[noreturn]] void endBySignal(int signal) {
    marrowdale::platform::killChildProcessGroups();
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    (void)sigaction(signal, &standard, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    (void)pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    (void)raise(signal);
    _exit(128 + signal);
}

// Waits for `signals` (blocked in every thread) without waking meanwhile: the first asks
// `stopper` to stop, a second ends the program at once (the player is not waiting for the
// stop), as does SIGQUIT at any time. Ending the wait early (the command returned by
// itself) directs one of the signals at the waiting thread.
class SignalWaiter {
public:
    SignalWaiter(const sigset_t& signals, std::stop_source& stopper)
        : thread_([this, signals, &stopper] {
              int received = 0;
              while (sigwait(&signals, &received) == 0 && !finished_.load()) {
                  if (received == SIGQUIT || stopper.stop_requested()) {
                      endBySignal(received);
                  }
                  stopper.request_stop();
              }
          }) {}
    ~SignalWaiter() {
        finished_.store(true);
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }
    SignalWaiter(const SignalWaiter&) = delete;
    SignalWaiter& operator=(const SignalWaiter&) = delete;

private:
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// Makes the process's database engine on a thread of its own, joined when the run ends:
// its start (loading the DuckDB library, then every built-in function registered in its
// catalog) is the longest step of the database work of a run, which otherwise waits for
// the run's settings and lock. A failure is left for the run's first database call to
// report.
std::jthread startDatabaseEngine() {
    // About what making the engine allocates from the thread's own heap, in small pieces.
    constexpr std::size_t kEngineHeapBytes = std::size_t{12} << 20;
    try {
        return std::jthread([] {
            marrowdale::platform::reserveThreadHeap(kEngineHeapBytes);
            try {
                marrowdale::contracts::DuckDBDatabase::prepareProcessInstance();
            } catch (const std::exception&) {
            }
        });
    } catch (const std::system_error&) {
        return {};
    }
}

int run(const std::vector<std::string>& arguments) {
    using namespace marrowdale;
    const sync_tool::Args args = sync_tool::Args::parse(arguments);
    if (args.command != "sync" && args.command != "watch") {
        throw sync_tool::ClientSyncCLIError::usage();
    }
    // SIGINT, SIGTERM and SIGHUP (the terminal closed) ask the command to stop: `watch` ends
    // its pause or the sync under way at once (a download within about a second, a child
    // process with its process group), or returns after the request under way; `sync` ends
    // its run the same way, as stopped. A second one, or SIGQUIT, ends the program at once.
    // Blocked before any thread starts: a thread started before would take them in the
    // waiter's place.
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&signals, signal);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::jthread databaseEngine = startDatabaseEngine();
    std::stop_source stopper;
    SignalWaiter signalWaiter(signals, stopper);
    const client::ClientSyncConfiguration configuration = sync_tool::config(args, platform::homeDirectory());
    if (args.command == "watch") {
        std::cout << "Marrowdale Tern Control Watcher\n"
                  << "Server: " << configuration.serverURL << "\n"
                  << std::flush;
        client::ClientControlWatcher watcher(configuration, 25, 700'000'000ULL, 3'000'000'000ULL);
        try {
            (void)watcher.run(
                std::nullopt, [](const std::string& line) { std::cout << line << "\n" << std::flush; },
                stopper.get_token());
        } catch (const client::ClientControlWatcherError& error) {
            if (error.kind() != client::ClientControlWatcherError::Case::cancelled) {
                throw;
            }
        }
        return 0;
    }
    client::ClientSyncEngine engine(configuration);
    const client::ClientSyncResult result = engine.sync(args.hasFlag("--force"), stopper.get_token());
    std::cout << "Marrowdale Tern Sync\n"
              << "Release: " << result.targetReleaseID << "\n"
              << "Manifest: " << result.manifestEntries << " file(s)\n"
              << "Verified: " << result.filesVerified << "\n"
              << "Downloaded: " << result.filesDownloaded << "\n"
              << "Quarantined: " << result.filesQuarantined << "\n"
              << "Status: " << result.message << "\n";
    for (const std::string& warning : result.warnings) {
        std::cout << "Warning: " << warning << "\n";
    }
    std::cout << std::flush;
    return 0;
}

}  // namespace

constexpr const char* kSkipJavaHint = "; run with --skip-java-repair to sync without the managed Java runtime";

int main(int argc, char** argv) {
    // However main returns, the control exchanges' loop thread is stopped and joined first:
    // the exit handlers after main tear down what it reads. (A signal that ends the program
    // ends it by its default action, which runs none.)
    struct StopExchangeLoopAtEnd {
        ~StopExchangeLoopAtEnd() { marrowdale::client::stopControlExchangeLoop(); }
    } stopExchangeLoopAtEnd;
    tuneAllocator();
    std::vector<std::string> arguments(argv, argv + argc);
    // A failed sync's warnings follow its failure line.
    std::vector<std::string> warnings;
    try {
        try {
            return run(arguments);
        } catch (const marrowdale::client::ClientSyncFailedWithWarnings& failed) {
            warnings = failed.warnings();
            failed.rethrowFailure();
        }
    } catch (const marrowdale::client::JavaRuntimeError& error) {
        std::cout << std::flush;
        const bool unset = error.kind() == marrowdale::client::JavaRuntimeError::Case::digestNotConfigured;
        writeAll(STDERR_FILENO,
                 std::string("marrowdale-client-sync failed: ") + error.what() + (unset ? kSkipJavaHint : "") + "\n");
    } catch (const marrowdale::client::NeoForgeClientInstallerError& error) {
        std::cout << std::flush;
        const bool unset =
            error.kind() == marrowdale::client::NeoForgeClientInstallerError::Case::digestNotConfigured;
        writeAll(STDERR_FILENO,
                 std::string("marrowdale-client-sync failed: ") + error.what() + (unset ? kSkipJavaHint : "") + "\n");
    } catch (const std::exception& error) {
        std::cout << std::flush;
        writeAll(STDERR_FILENO, std::string("marrowdale-client-sync failed: ") + error.what() + "\n");
    } catch (...) {
        std::cout << std::flush;
        writeAll(STDERR_FILENO, "marrowdale-client-sync failed: unknown error\n");
    }
    for (const std::string& warning : warnings) {
        writeAll(STDERR_FILENO, "Warning: " + warning + "\n");
    }
    return 1;
}
