#pragma once
// ngtcp2's example peers (Debian ngtcp2-server / ngtcp2-client: gtlsserver, gtlsclient) for
// interop tests and benchmarks: child processes started with an argument vector (no shell) and
// always ended, a free UDP port on 127.0.0.1, waiting until a server has bound its port, and
// QUIC configurations that use the test PKI made at run time (tls/engine/engine_test_pki.h).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "corvalis/common/bytes.h"
#include "corvalis/quic/endpoint/quic_configuration.h"

namespace corvalis::testing {

inline constexpr const char* kGtlsServer = "/usr/sbin/gtlsserver";
inline constexpr const char* kGtlsClient = "/usr/bin/gtlsclient";

/// Whether the program exists and may be run.
bool isInstalled(const char* program);

/// A child process (argument vector, no shell) with stdin from /dev/null and stdout and stderr
/// in `log`, our environment plus the "K=V" entries of `environment`. Still running when
/// destroyed: SIGTERM, then SIGKILL after a bounded wait.
class PeerProcess {
public:
    PeerProcess(const std::vector<std::string>& args, const std::filesystem::path& log = "/dev/null",
                const std::vector<std::string>& environment = {});
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    /// The exit status once the program has ended (128 + signal when a signal ended it); nothing
    /// while it runs.
    std::optional<int> exitStatus();
    /// Waits at most `limit` for the exit status; nothing when it still runs then.
    std::optional<int> wait(std::chrono::milliseconds limit);
    /// Asks the program to end (SIGTERM); does not wait.
    void terminate();
    /// What the program wrote so far.
    [[nodiscard]] std::string output() const;

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
    std::filesystem::path log_;
};

/// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freeUDPPort();

/// The port a server program announced with a line "listening 127.0.0.1:<port>" (h3-serve does),
/// waiting for it at most `limit`; 0 when the line did not come or the program ended first.
std::uint16_t waitForListeningPort(PeerProcess& process, std::chrono::milliseconds limit);

/// A field of /proc/<pid>/status given in kB ("VmRSS", "RssAnon"...), in KiB; nothing where
/// the system has no such file or field.
std::optional<std::uint64_t> processStatusKiB(pid_t pid, const std::string& field);

/// Whether a UDP socket is bound to `port` on this machine (any address); polls every few
/// milliseconds for at most `limit`. Where the system cannot tell, waits 300 ms and says yes.
bool waitForBoundUDPPort(std::uint16_t port, std::chrono::milliseconds limit);

/// gtlsserver serving `htdocs` on 127.0.0.1 at a free port with the test PKI's server
/// certificate for "localhost", plus `options`. The constructor returns once the server has
/// bound its port (or has failed: see ready()).
class GtlsServer {
public:
    explicit GtlsServer(const std::filesystem::path& htdocs, const std::vector<std::string>& options = {},
                        const std::filesystem::path& log = "/dev/null", std::optional<std::uint16_t> port = std::nullopt);

    [[nodiscard]] std::uint16_t port() const { return port_; }
    /// Started and listening.
    [[nodiscard]] bool ready() const { return ready_; }
    PeerProcess& process() { return *process_; }

private:
    std::uint16_t port_ = 0;
    bool ready_ = false;
    std::unique_ptr<PeerProcess> process_;
};

/// The argument vector of gtlsclient fetching `urls` from 127.0.0.1:`port`, `options` first.
std::vector<std::string> gtlsclientCommand(std::uint16_t port, const std::vector<std::string>& options,
                                           const std::vector<std::string>& urls);

/// `size` pseudo-random bytes from `seed` (std::mt19937).
Bytes randomBytes(std::size_t size, unsigned seed);
/// Writes `bytes` to `path`; throws std::runtime_error when the file is short (a full disk).
void writeFile(const std::filesystem::path& path, const Bytes& bytes);

/// ALPN "h3" and windows large enough for bulk transfers (64 MiB connection, 16 MiB per stream);
/// no TLS provider yet.
quic::QUICConfiguration bulkH3Configuration();
/// A client TLS provider for "localhost" that trusts the test PKI's CA, ALPN "h3".
std::function<std::shared_ptr<tls::TLS13Provider>(bool)> testClientTLS();
/// A server TLS provider with the test PKI's "localhost" certificate, ALPN "h3".
std::function<std::shared_ptr<tls::TLS13Provider>(bool)> testServerTLS();

}  // namespace corvalis::testing
