/*
 * Runs other QUIC programs as child processes and prepares what they need: ports, files, random
 * content and TLS setups. PeerProcess owns one child and its log file, and the waiting helpers
 * poll that log, the child's exit status or the kernel's socket tables until a deadline.
 * GtlsServer combines these, so a test gets a server that has bound its port or one marked not
 * ready. The TLS factories read their keys and certificates from the shared test PKI.
 */
#include "ngtcp2_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "corvalis/tls/engine/tls13_handler.h"
#include "corvalis/x509/pem_loader.h"
#include "engine_test_pki.h"

extern char** environ;

namespace corvalis::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tls::testing::EnginePKI;

bool isInstalled(const char* program) { return ::access(program, X_OK) == 0; }

PeerProcess::PeerProcess(const std::vector<std::string>& args, const fs::path& log,
                         const std::vector<std::string>& environment)
    : log_(log) {
    // Leaves `pid_` at -1, so started() is false and the other methods do nothing to any process.
    if (args.empty()) return;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The added entries follow the inherited ones and do not replace them: a name present in both
    // reaches the child twice.
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in order, so this must follow the open of descriptor 1. Both outputs then
    // share one file offset and interleave in the log instead of overwriting each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // There is no PATH search, so args[0] must be a path. After a failure the content of `pid_` is
    // unspecified, hence the reset.
    if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

// A child already reaped by exitStatus() is left alone, because its process ID may belong to
// another process by now.
PeerProcess::~PeerProcess() {
    if (pid_ <= 0 || exited_) return;
    ::kill(pid_, SIGTERM);
    // 200 rounds of 10 ms give the child about two seconds to end by itself before SIGKILL.
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

// waitpid() hands out a child's status just once, so the first result is stored for later calls. A
// child ended by SIGTERM (15) gives 143.
std::optional<int> PeerProcess::exitStatus() {
    if (exited_) return status_;
    int status = 0;
    // The `pid_` test comes first because waitpid(-1) would reap any child of the test process.
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

// The status is looked at before the clock, so even a limit of zero checks once. A process that
// never started returns nothing at once.
std::optional<int> PeerProcess::wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto status = exitStatus()) return status;
        if (pid_ <= 0 || std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
}

void PeerProcess::terminate() {
    // kill() with -1 would signal every process it is allowed to reach, so the check on `pid_`
    // matters here.
    if (pid_ > 0 && !exited_) ::kill(pid_, SIGTERM);
}

std::string PeerProcess::output() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::uint16_t waitForListeningPort(PeerProcess& process, std::chrono::milliseconds limit) {
    // The newline is part of the pattern so that a half-written line, such as "...:44" of port
    // 4433, is not taken for the port.
    static const std::regex listening("listening 127\\.0\\.0\\.1:([0-9]+)\n");
    const auto end = std::chrono::steady_clock::now() + limit;
    std::smatch match;
    // `match` keeps iterators into this string, so it has to live outside the loop until the port
    // is read.
    std::string out;
    while (!std::regex_search(out = process.output(), match, listening)) {
        if (std::chrono::steady_clock::now() >= end || process.exitStatus()) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return static_cast<std::uint16_t>(std::stoi(match[1].str()));
}

std::optional<std::uint64_t> processStatusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The colon makes the field name match as a whole, not as the start of a longer name.
    const std::string prefix = field + ":";
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size()));  // "RssAnon:   123 kB"
    return std::nullopt;
}

std::uint16_t freeUDPPort() {
    asio::io_context io;
    // Port 0 lets the kernel pick. The socket closes on return, which frees the port for the child
    // and for anyone else.
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return s.local_endpoint().port();
}

namespace {

/// Whether one of the socket tables (/proc/net/udp, /proc/net/udp6) lists a socket whose local
/// port is `port`; nothing when neither table can be read.
std::optional<bool> listedAsBound(std::uint16_t port) {
    bool readable = false;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        if (!in) continue;
        readable = true;
        std::string line;
        std::getline(in, line);  // the column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            fields >> slot >> local;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            // The local address looks like "0100007F:1F90", with the port in hexadecimal: 0x1F90
            // is 8080. The address part is ignored, so a socket on any interface counts.
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
        }
    }
    if (!readable) return std::nullopt;
    return false;
}

}  // namespace

bool waitForBoundUDPPort(std::uint16_t port, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto bound = listedAsBound(port);
        if (!bound) {
            std::this_thread::sleep_for(300ms);
            return true;
        }
        if (*bound) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
}

GtlsServer::GtlsServer(const fs::path& htdocs, const std::vector<std::string>& options, const fs::path& log,
                       std::optional<std::uint16_t> port)
    : port_(port.value_or(freeUDPPort())) {
    std::vector<std::string> args{kGtlsServer, "-q", "-d", htdocs.string(), "--timeout=30s"};
    args.insert(args.end(), options.begin(), options.end());
    for (const auto& a : {std::string("127.0.0.1"), std::to_string(port_), EnginePKI::shared().serverKey,
                          EnginePKI::shared().serverCert}) {
        args.push_back(a);
    }
    process_ = std::make_unique<PeerProcess>(args, log);
    if (!process_->started()) return;
    // Bounded: a server that exits (a bad option, a port taken) or never binds is not ready.
    const auto end = std::chrono::steady_clock::now() + 10s;
    // Short waits of 50 ms alternate with the exit check, so a server that ends early is noticed
    // well before the ten seconds are over.
    while (std::chrono::steady_clock::now() < end) {
        if (process_->exitStatus()) return;
        if (waitForBoundUDPPort(port_, 50ms)) {
            ready_ = true;
            return;
        }
    }
}

std::vector<std::string> gtlsclientCommand(std::uint16_t port, const std::vector<std::string>& options,
                                           const std::vector<std::string>& urls) {
    std::vector<std::string> args{kGtlsClient};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("127.0.0.1");
    args.push_back(std::to_string(port));
    args.insert(args.end(), urls.begin(), urls.end());
    return args;
}

Bytes randomBytes(std::size_t size, unsigned seed) {
    Bytes bytes(size);
    // The standard fixes the sequence of mt19937, so a seed gives the same bytes on every
    // platform.
    std::mt19937 random(seed);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Buffered bytes may reach the file only at close, so the stream state is tested after it.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

quic::QUICConfiguration bulkH3Configuration() {
    quic::QUICConfiguration c;
    c.alpn = {"h3"};
    // The connection window covers four streams that each fill their 16 MiB window.
    c.initialMaxData = 64 << 20;
    c.initialMaxStreamDataBidiLocal = 16 << 20;
    c.initialMaxStreamDataBidiRemote = 16 << 20;
    c.initialMaxStreamDataUni = 16 << 20;
    return c;
}

std::function<std::shared_ptr<tls::TLS13Provider>(bool)> testClientTLS() {
    // Each call loads the CA and makes a new handler, so no handshake state is shared between
    // connections. The bool argument is ignored.
    return [](bool) {
        tls::TLSConfiguration t = tls::TLSConfiguration::client("localhost", {"h3"});
        t.trustedRootCertificates = x509::PEMLoader::loadCACertificates(EnginePKI::shared().caCert);
        return std::make_shared<tls::TLS13Handler>(std::move(t));
    };
}

std::function<std::shared_ptr<tls::TLS13Provider>(bool)> testServerTLS() {
    return [](bool) {
        auto loaded = x509::PEMLoader::loadCertificateAndKey(EnginePKI::shared().serverCert, EnginePKI::shared().serverKey);
        return std::make_shared<tls::TLS13Handler>(
            tls::TLSConfiguration::server(std::move(loaded.signingKey), loaded.certificateChain, {"h3"}));
    };
}

}  // namespace corvalis::testing
