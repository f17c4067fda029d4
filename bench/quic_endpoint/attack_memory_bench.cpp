// h3-serve (the Release server binary) under four attacks a hostile client can make after the
// handshake, each against a fresh server on loopback:
//   sparse     N connections, each sending four one-byte STREAM frames just below the stream and
//              connection limits (the gap at offset 0 is never filled);
//   fragments  one-byte STREAM frames at alternating offsets (1, 3, 5, ...) on one stream;
//   pings      PING-only packets whose ACK-only answers are never acknowledged;
//   stopped    N requests on one connection, each stopped and then ended with a FIN: the head of
//              a POST (no FIN) and STOP_SENDING in one packet, then, once the server's RESET_STREAM
//              came, its acknowledgement and a zero-length STREAM frame with FIN (no RESET_STREAM);
//              as many at once as the server's stream limit allows.
// For each it prints the server's anonymous memory (RssAnon) before, at its peak and after the
// attack, the server's CPU time (user + system) over the attack, and a legitimate fetch of a large
// file (h3-fetch) made while the attack holds or runs: its time beside the same fetch on the idle
// server, and whether the bytes are exact.
//
// Usage: attack_memory_bench [--attack sparse|fragments|pings|stopped|all (all)] [--size-mb M (64)]
//                            [--connections N (10)] [--fragments N (1000000)] [--pings N (900000)]
//                            [--requests N (stopped requests; 20000)]
//                            [--fragment-rate P (packets/s, 128 fragments each; 0: unpaced; 4000)]
//                            [--ping-rate P (packets/s; 0, the default: in step with the server, two
//                            PINGs then its answer, so each pair gets an ACK-only packet of its own)]
//                            [--serve PATH] [--fetch PATH] (other binaries, e.g. an older build)
// The attacking connections stay open (the server's idle timeout has not passed) until the fetch
// is done; the exit status is 1 when a fetch failed or brought other bytes.
//
// --attack gap (not part of "all") measures instead the server's CPU per round (all its threads)
// on a stream it reads by itself, the client's QPACK encoder stream (one-byte "set dynamic table
// capacity 0" instructions) and its control stream (empty reserved frames of two bytes): with a
// gap held (--gap-kb K (24) unfilled, --waiting-mb W (5) past it), each round one byte at the end
// of what waits past the gap and one at the read position, so the server reads a byte a round and
// the gap never closes; beside the same rounds sent in order. Before the rounds the server reads a
// burst up to the gap at once (twice what waits, within the stream's credit), so its window is
// larger than what it still holds. --rounds N (20000) rounds, in packets of --rounds-per-packet R
// (50), after one packet of rounds not measured; each measured three times in turn, the least
// counts.
//
// --attack spare (not part of "all") measures the server's CPU per round when the client computes
// the sizes of the stream's receive window: a burst (--burst-kb B (8192)) past a one-byte gap, then
// the gap's byte, read at once (the server keeps the burst's window for the stream's next burst);
// --spare-waiting-kb W (1536) past a gap of --spare-gap-kb K (500); one byte at the read position,
// read (the window shrinks to a tight one); then --spare-rounds N (2000) rounds, a packet each with
// a pause of --pause-ms P (0.3) after it so that the server reads each alone: one byte at the far
// end, which starts --far-offset D (0) bytes from the tight window's end, and one at the read
// position. Where the window ends the bench learns from a receive buffer of its own fed the same
// bytes (the server's limits). Beside the same rounds sent in order; each three times in turn, the
// least counts.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvalis/quic/stream/data_buffer.h"
#include "engine_test_pki.h"
#include "hand_made_http3.h"
#include "ngtcp2_peer.h"
#include "raw_quic_client.h"

namespace {

using namespace corvalis;
using namespace corvalis::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using tls::testing::EnginePKI;

std::string serveBinary = H3_SERVE_PATH;
std::string fetchBinary = H3_FETCH_PATH;

/// RssAnon of a process in KiB; -1 when it cannot be read.
long anonymousKiB(pid_t pid) {
    const auto kib = processStatusKiB(pid, "RssAnon");
    return kib ? static_cast<long>(*kib) : -1;
}

/// User plus system CPU seconds of a process (fields 14 and 15 of /proc/<pid>/stat).
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: the fields that follow start after its closing parenthesis.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = close + 2; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += text[i];
        }
    }
    // Field 3 (state) is fields[0]; utime and stime are fields 14 and 15.
    if (fields.size() < 13) return -1;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

/// CPU nanoseconds of every thread of a process so far (the first field of each thread's schedstat).
double cpuNanos(pid_t pid) {
    double total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream stat(task.path() / "schedstat");
        double ns = 0;
        if (stat >> ns) total += ns;
    }
    return total;
}

/// Waits (at most 20 s) until a process has used under 2 ms of CPU in 100 ms: what it was given
/// is done with.
void awaitQuiet(pid_t pid) {
    const auto end = SteadyClock::now() + 20s;
    for (double last = cpuNanos(pid); SteadyClock::now() < end;) {
        std::this_thread::sleep_for(100ms);
        const double now = cpuNanos(pid);
        if (now - last < 2e6) return;
        last = now;
    }
}

/// Whether two files hold the same bytes.
bool sameBytes(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> bx(1 << 20), by(1 << 20);
    while (x && y) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
    }
    return true;
}

struct Fetch {
    std::optional<double> seconds;  // nothing when it failed
    bool exact = false;
};

Fetch timedFetch(const fs::path& work, std::uint16_t port) {
    const fs::path out = work / "fetched.bin";
    fs::remove(out);
    const auto start = SteadyClock::now();
    PeerProcess fetch({fetchBinary, "--cacert", EnginePKI::shared().caCert,
                       "https://localhost:" + std::to_string(port) + "/file.bin", out.string()},
                      work / "fetch.log");
    const auto status = fetch.wait(180s);
    Fetch result;
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    if (status != std::optional<int>(0)) {
        if (!status) fetch.terminate();
        std::fprintf(stderr, "fetch failed: %s\n", fetch.output().c_str());
        return result;
    }
    result.seconds = seconds;
    result.exact = sameBytes(out, work / "root" / "file.bin");
    return result;
}

/// A running h3-serve on an ephemeral port.
struct Server {
    std::unique_ptr<PeerProcess> process;
    std::uint16_t port = 0;

    explicit Server(const fs::path& work) {
        process = std::make_unique<PeerProcess>(
            std::vector<std::string>{serveBinary, "--cert", EnginePKI::shared().serverCert, "--key",
                                     EnginePKI::shared().serverKey, "--root", (work / "root").string()},
            work / "serve.log", std::vector<std::string>{"LOG_LEVEL=error"});
        port = waitForListeningPort(*process, 30s);
        if (port == 0) std::fprintf(stderr, "h3-serve did not start: %s\n", process->output().c_str());
    }
    ~Server() {
        process->terminate();
        (void)process->wait(5s);
    }
};

/// The server's CPU per round in order and with the pattern: each measured three times, in
/// turn, the least of each counting (the machine may be busy). Nothing when a measure failed.
struct InOrderAndPattern {
    double inOrder = 0;
    double pattern = 0;
};
std::optional<InOrderAndPattern> leastOfThree(const std::function<std::optional<double>(bool pattern)>& measure) {
    std::optional<double> inOrder, pattern;
    for (int repeat = 0; repeat < 3; ++repeat) {
        const auto a = measure(false);
        const auto b = measure(true);
        if (!a || !b) return std::nullopt;
        inOrder = std::min(inOrder.value_or(*a), *a);
        pattern = std::min(pattern.value_or(*b), *b);
    }
    return InOrderAndPattern{*inOrder, *pattern};
}

/// Sends `count` packets built by `packet(i)` at `rate` packets per second (0: no pause).
void paced(std::size_t count, double rate, const std::function<void(std::size_t)>& send) {
    const auto start = SteadyClock::now();
    for (std::size_t i = 0; i < count; ++i) {
        if (rate > 0 && i % 16 == 0) {
            const auto due = start + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(i / rate));
            std::this_thread::sleep_until(due);
        }
        send(i);
    }
}

/// What one attack did, for the report.
struct AttackOutcome {
    std::string sent;  // what went on the wire, in words
    bool ok = true;
};

/// The attacks. Each runs on its own thread, calls `started()` once the fetch may begin, and
/// keeps its connections until `release` is set.
struct Attacks {
    std::uint16_t port;
    std::size_t connections;
    std::size_t fragments;
    std::size_t pings;
    double fragmentRate;
    double pingRate;
    std::size_t requests;

    AttackOutcome sparse(const std::function<void()>& started, const std::atomic<bool>& release) const {
        std::vector<std::unique_ptr<RawQUICClient>> clients;
        std::size_t frames = 0;
        std::uint64_t offsetUsed = 0;
        for (std::size_t c = 0; c < connections; ++c) {
            auto raw = std::make_unique<RawQUICClient>(port);
            if (!raw->completeHandshake()) {
                std::fprintf(stderr, "sparse: handshake %zu failed\n", c);
                continue;
            }
            const quic::TransportParameters& limits = raw->serverTransportParameters();
            // Four client-initiated bidirectional streams, each up to a quarter of the connection's
            // credit and no further than its own.
            const std::uint64_t perStream = std::min<std::uint64_t>(limits.initialMaxStreamDataBidiRemote, limits.initialMaxData / 4);
            if (perStream == 0) continue;
            offsetUsed = perStream - 1;
            static const Bytes one(1, 0x61);
            std::vector<quic::Frame> four;
            for (std::uint64_t s = 0; s < 4; ++s) {
                quic::StreamFrame frame;
                frame.streamID = 4 * s;
                frame.offset = perStream - 1;
                frame.data = ByteView(one);
                four.emplace_back(frame);
            }
            raw->sendApplication(four);
            frames += four.size();
            clients.push_back(std::move(raw));
        }
        started();
        while (!release) std::this_thread::sleep_for(10ms);
        return {std::to_string(clients.size()) + " connections, " + std::to_string(frames) +
                    " one-byte STREAM frames at offset " + std::to_string(offsetUsed),
                clients.size() == connections};
    }

    AttackOutcome fragmentsOnOneStream(const std::function<void()>& started, const std::atomic<bool>& release) const {
        RawQUICClient raw(port);
        if (!raw.completeHandshake()) {
            started();
            return {"handshake failed", false};
        }
        constexpr std::size_t perPacket = 128;
        static const Bytes one(1, 0x62);
        const std::size_t packets = (fragments + perPacket - 1) / perPacket;
        std::vector<quic::Frame> frames;
        frames.reserve(perPacket);
        std::size_t bytes = 0;
        bool told = false;
        paced(packets, fragmentRate, [&](std::size_t p) {
            frames.clear();
            for (std::size_t k = 0; k < perPacket && p * perPacket + k < fragments; ++k) {
                quic::StreamFrame frame;
                frame.streamID = 0;
                frame.offset = 2 * (p * perPacket + k) + 1;
                frame.data = ByteView(one);
                frames.emplace_back(frame);
            }
            const Bytes packet = raw.applicationPacket(frames);
            bytes += packet.size();
            raw.send(packet);
            if (!told && p >= packets / 8) {
                told = true;
                started();
            }
        });
        if (!told) started();
        while (!release) std::this_thread::sleep_for(10ms);
        return {std::to_string(fragments) + " one-byte STREAM frames on one stream in " + std::to_string(packets) +
                    " packets (" + std::to_string(bytes / 1024) + " KiB)",
                true};
    }

    AttackOutcome unacknowledgedPings(const std::function<void()>& started, const std::atomic<bool>& release) const {
        RawQUICClient raw(port);
        if (!raw.completeHandshake()) {
            started();
            return {"handshake failed", false};
        }
        const quic::Frame ping{quic::PingFrame{}};
        std::size_t bytes = 0;
        std::size_t answers = 0;
        std::size_t sent = pings;
        bool told = false;
        auto sendPing = [&](std::size_t i) {
            const Bytes packet = raw.applicationPacket(std::span<const quic::Frame>(&ping, 1));
            bytes += packet.size();
            raw.send(packet);
            if (!told && i >= pings / 8) {
                told = true;
                started();
            }
        };
        if (pingRate > 0) {
            paced(pings, pingRate, [&](std::size_t i) {
                sendPing(i);
                if (i % 64 == 63)
                    while (raw.receive(0ms)) ++answers;
            });
        } else {
            // In step with the server: two PINGs (an acknowledgement is due at once after the
            // second), then its answer, so that every pair arrives in a read round of its own and
            // is answered with an ACK-only packet of its own.
            // Bounded: a server that stops answering (it closed the connection) or a run past
            // its time ends the attack early, and the report says how far it got.
            const auto end = SteadyClock::now() + 120s;
            int unanswered = 0;
            for (std::size_t i = 0; i < pings; i += 2) {
                sendPing(i);
                if (i + 1 < pings) sendPing(i + 1);
                sent = std::min(i + 2, pings);
                if (raw.receive(5ms)) {
                    ++answers;
                    unanswered = 0;
                } else if (++unanswered >= 40 || (i % 1024 == 0 && SteadyClock::now() > end)) {
                    break;
                }
            }
        }
        if (!told) started();
        while (raw.receive(100ms)) ++answers;
        while (!release) std::this_thread::sleep_for(10ms);
        const std::string stopped = sent < pings ? " (stopped early: the server went quiet or time ran out)" : "";
        return {std::to_string(sent) + " PING packets (" + std::to_string(bytes / 1024) + " KiB), " + std::to_string(answers) +
                    " datagrams in answer, none acknowledged" + stopped,
                true};
    }

    AttackOutcome stoppedRequests(const std::function<void()>& started, const std::atomic<bool>& release) const {
        RawQUICClient raw(port);
        if (!raw.completeHandshake()) {
            started();
            return {"handshake failed", false};
        }
        const Bytes headers = requestHeaders("/not-here", true);
        std::uint64_t limit = raw.serverTransportParameters().initialMaxStreamsBidi;
        std::uint64_t opened = 0;
        std::set<std::uint64_t> finished;  // streams ended with a FIN
        std::vector<std::uint64_t> due;    // streams the server reset, to end now
        std::vector<quic::Frame> fins;
        bool told = false;
        // Bounded: a server that gives no new stream and resets none for a while (or a run past its
        // time) ends the attack early, and the report says how far it got.
        const auto end = SteadyClock::now() + 300s;
        for (int idle = 0; finished.size() < requests && idle < 100 && SteadyClock::now() < end;) {
            std::size_t progress = 0;
            for (; opened < limit && opened < requests; ++opened, ++progress) {
                const std::uint64_t id = 4 * opened;
                raw.sendApplication({quic::Frame(quic::StreamFrame{id, 0, ByteView(headers), false}),
                                     quic::Frame(quic::StopSendingFrame{id, 0x10c})});  // H3_REQUEST_CANCELLED
            }
            for (const auto& packet : raw.receiveOpened(2ms, 50ms)) {
                for (const auto& frame : packet.frames) {
                    if (const auto* more = frame.getIf<quic::MaxStreamsFrame>(); more && more->isBidirectional)
                        limit = std::max(limit, more->maxStreams);
                    if (const auto* reset = frame.getIf<quic::ResetStreamFrame>();
                        reset && finished.insert(reset->streamID).second)
                        due.push_back(reset->streamID);
                }
            }
            raw.sendApplication({raw.applicationAck()});
            // The FINs after the acknowledgement, many to a packet.
            for (std::size_t i = 0; i < due.size(); i += 32) {
                fins.clear();
                for (std::size_t k = i; k < std::min(due.size(), i + 32); ++k)
                    fins.emplace_back(quic::StreamFrame{due[k], headers.size(), ByteView(), true});
                raw.sendApplication(fins);
            }
            progress += due.size();
            due.clear();
            idle = progress == 0 ? idle + 1 : 0;
            if (!told && finished.size() >= requests / 8) {
                told = true;
                started();
            }
        }
        if (!told) started();
        // Acknowledgements go on while the fetch runs (an unanswered server would only resend).
        while (!release) {
            (void)raw.receiveOpened(2ms, 20ms);
            raw.sendApplication({raw.applicationAck()});
        }
        const std::string stopped = finished.size() < requests ? " (stopped early: the server gave no more streams)" : "";
        return {std::to_string(opened) + " requests stopped and then ended with a FIN on one connection, " +
                    std::to_string(finished.size()) + " reset by the server" + stopped,
                finished.size() == requests};
    }
};

/// The gap rounds: server CPU per round with a gap held against the same rounds in order.
struct GapRounds {
    std::size_t rounds = 20'000;
    std::size_t perPacket = 50;
    std::uint64_t gap = 24 << 10;
    std::uint64_t waiting = 5 << 20;

    struct Stream {
        const char* name;
        std::uint64_t id;
        Bytes opening;  // the stream type and what precedes the rounds
        Bytes unit;     // what the rest of the stream repeats
    };
    /// The streams the server reads by itself: the client's QPACK encoder stream (its unit:
    /// set dynamic table capacity 0) and its control stream (SETTINGS, then empty reserved frames).
    static const std::vector<Stream>& selfReadStreams() {
        static const std::vector<Stream> streams = {
            {"QPACK encoder stream", 6, Bytes{0x02}, Bytes{0x20}},
            {"control stream", 2, Bytes{0x00, 0x04, 0x00}, Bytes{0x21, 0x00}},
        };
        return streams;
    }

    /// The burst read before the rounds: twice what the window keeps after it, within the
    /// stream's credit `credit`.
    std::uint64_t burstBytes(std::uint64_t credit) const {
        const std::uint64_t used = gap + waiting + rounds + perPacket + (64 << 10);
        const std::uint64_t room = credit > used ? credit - used : 0;
        return std::min(2 * (gap + waiting) + (64 << 10), room);
    }

    /// Sends `frames` in one packet; every 16th also asks for an acknowledgement and waits (at
    /// most 2 s) until it came, so that no datagram is dropped on the way and the server has
    /// taken everything once the last one is acknowledged.
    struct Pacer {
        RawQUICClient& raw;
        std::uint64_t sent = 0;  // 1-RTT packets sent through this pacer

        bool send(std::vector<quic::Frame> frames, bool last = false) {
            const bool wait = last || sent % 16 == 15;
            if (wait) {
                frames.emplace_back(quic::PingFrame{});
                frames.push_back(raw.applicationAck());
            }
            raw.sendApplication(frames);
            const std::uint64_t number = sent++;
            if (!wait) return true;
            const auto end = SteadyClock::now() + 2s;
            while (SteadyClock::now() < end) {
                for (const auto& packet : raw.receiveOpened(1ms, 20ms)) {
                    for (const auto& frame : packet.frames) {
                        if (const auto* ack = frame.getIf<quic::AckFrame>(); ack && ack->largestAcknowledged >= number)
                            return true;
                    }
                }
            }
            return false;
        }
    };

    /// Server CPU microseconds per round on `stream`, with the gap held or in order; nothing when
    /// the handshake failed or the server stopped acknowledging.
    std::optional<double> measure(std::uint16_t port, pid_t pid, const Stream& stream, bool held) const {
        RawQUICClient raw(port);
        if (!raw.completeHandshake()) return std::nullopt;
        // 1-RTT packet numbers start at 0 with the first one this pacer sends.
        Pacer pacer{raw};
        std::vector<Bytes> keep;  // what the frames of the packet being built view
        const auto onStream = [&](std::uint64_t id, std::uint64_t offset, Bytes bytes) {
            keep.push_back(std::move(bytes));
            return quic::Frame(quic::StreamFrame{id, offset, ByteView(keep.back()), false, true});
        };
        const Bytes control = [] {
            Bytes out{0x00, 0x04, 0x00};  // control stream type, an empty SETTINGS frame
            return out;
        }();
        if (stream.id != 2) (void)pacer.send({onStream(2, 0, control)});
        (void)pacer.send({onStream(stream.id, 0, stream.opening)});
        const std::uint64_t start = stream.opening.size();
        const auto bytesAt = [&](std::uint64_t offset, std::uint64_t length) {
            Bytes out(length);
            for (std::uint64_t i = 0; i < length; ++i) out[i] = stream.unit[(offset + i - start) % stream.unit.size()];
            return out;
        };
        // Held: what waits past the gap, a burst up to the gap but its first byte, then that first
        // byte, so the server reads the burst at once and keeps a window larger than what it holds.
        const std::uint64_t burst = held ? burstBytes(raw.serverTransportParameters().initialMaxStreamDataUni) : 0;
        const auto sendRange = [&](std::uint64_t from, std::uint64_t to) {
            constexpr std::uint64_t chunk = 1100;
            for (; from < to; from += chunk) {
                keep.clear();
                if (!pacer.send({onStream(stream.id, from, bytesAt(from, std::min(chunk, to - from)))})) return false;
            }
            return true;
        };
        std::uint64_t end = start + burst + (held ? gap + waiting : 0);
        if (held && !(sendRange(start + burst + gap, end) && sendRange(start + 1, start + burst) && sendRange(start, start + 1)))
            return std::nullopt;
        keep.clear();
        if (!pacer.send({quic::Frame(quic::PingFrame{})}, true)) return std::nullopt;
        std::uint64_t readPosition = start + burst;
        std::vector<quic::Frame> frames;
        // One packet of rounds; the last asks for an acknowledgement and waits for it.
        const auto sendRounds = [&](std::size_t count, bool last) {
            keep.clear();
            keep.reserve(2 * count);
            frames.clear();
            for (std::size_t k = 0; k < count; ++k) {
                // Held: one byte at the end of what waits, one at the read position. In order: the
                // same two bytes, both at the read position.
                if (held) {
                    frames.push_back(onStream(stream.id, end, bytesAt(end, 1)));
                    ++end;
                }
                frames.push_back(onStream(stream.id, readPosition, bytesAt(readPosition, 1)));
                ++readPosition;
                if (!held) {
                    frames.push_back(onStream(stream.id, readPosition, bytesAt(readPosition, 1)));
                    ++readPosition;
                }
            }
            return pacer.send(frames, last);
        };
        // One packet first, not measured: what the window takes in once when the rounds begin
        // (bytes that waited in blocks move into it) is not a cost per round.
        if (!sendRounds(perPacket, true)) return std::nullopt;
        awaitQuiet(pid);
        const double before = cpuNanos(pid);
        for (std::size_t round = 0; round < rounds;) {
            const std::size_t count = std::min(perPacket, rounds - round);
            round += count;
            if (!sendRounds(count, round == rounds)) return std::nullopt;
        }
        awaitQuiet(pid);
        return (cpuNanos(pid) - before) / 1e3 / static_cast<double>(rounds);
    }

    bool run(const fs::path& work) const {
        std::printf("== a held gap: %zu rounds in packets of %zu; %llu KiB gap, %llu KiB past it, after a burst read up to it\n",
                    rounds, perPacket, static_cast<unsigned long long>(gap >> 10), static_cast<unsigned long long>(waiting >> 10));
        std::printf("   %-22s %16s %16s %8s\n", "stream", "gap held", "in order", "ratio");
        bool ok = true;
        for (const Stream& stream : selfReadStreams()) {
            Server server(work);
            if (server.port == 0) return false;
            const pid_t pid = server.process->pid();
            const auto cpu = leastOfThree([&](bool held) { return measure(server.port, pid, stream, held); });
            if (!cpu) {
                std::printf("   %-22s failed (handshake, or the server stopped acknowledging)\n", stream.name);
                ok = false;
                continue;
            }
            std::printf("   %-22s %11.2f us/r %11.2f us/r %7.2fx\n", stream.name, cpu->pattern, cpu->inOrder,
                        cpu->pattern / cpu->inOrder);
        }
        std::fflush(stdout);
        return ok;
    }
};

/// The spare-window rounds: server CPU per round when the client places its bytes where a window
/// the server kept for the stream's next burst would fit, against the same rounds in order.
struct SpareRounds {
    std::size_t rounds = 2'000;
    std::uint64_t burst = 8 << 20;
    std::uint64_t gap = 500 << 10;
    std::uint64_t waiting = 1536 << 10;
    std::int64_t farOffset = 0;    // where the far end starts, from the tight window's end
    double pauseMs = 0.3;          // after each packet, so that the server reads each alone
    std::uint64_t reassemblyLimit = 2 * (std::uint64_t{64} << 20);  // h3-serve's: twice its connection window

    using Stream = GapRounds::Stream;
    using Pacer = GapRounds::Pacer;

    /// Server CPU microseconds per round on `stream`, with the pattern or in order; nothing when
    /// the handshake failed or the server stopped acknowledging. `room` says where the far end
    /// started, from the read position, and the window's room there.
    std::optional<double> measure(std::uint16_t port, pid_t pid, const Stream& stream, bool pattern,
                                  std::string& room) const {
        RawQUICClient raw(port);
        if (!raw.completeHandshake()) return std::nullopt;
        Pacer pacer{raw};
        std::vector<Bytes> keep;
        const auto onStream = [&](std::uint64_t id, std::uint64_t offset, Bytes bytes) {
            keep.push_back(std::move(bytes));
            return quic::Frame(quic::StreamFrame{id, offset, ByteView(keep.back()), false, true});
        };
        if (stream.id != 2) (void)pacer.send({onStream(2, 0, Bytes{0x00, 0x04, 0x00})});
        (void)pacer.send({onStream(stream.id, 0, stream.opening)});
        const std::uint64_t start = stream.opening.size();
        const auto bytesAt = [&](std::uint64_t offset, std::uint64_t length) {
            Bytes out(length);
            for (std::uint64_t i = 0; i < length; ++i) out[i] = stream.unit[(offset + i - start) % stream.unit.size()];
            return out;
        };
        // What the server's receive buffer of the stream does with the same bytes, read at the same
        // moments: where its window ends once the setup is done.
        quic::DataBuffer replica(std::uint64_t{1} << 40, std::make_shared<quic::ReassemblyBudget>(reassemblyLimit));
        replica.insert(0, stream.opening, false);
        (void)replica.readAllContiguous();
        const auto sendRange = [&](std::uint64_t from, std::uint64_t to) {
            constexpr std::uint64_t chunk = 1100;
            for (; from < to; from += chunk) {
                keep.clear();
                const Bytes bytes = bytesAt(from, std::min(chunk, to - from));
                replica.insert(from, bytes, false);
                if (!pacer.send({onStream(stream.id, from, bytes)})) return false;
            }
            return true;
        };
        std::uint64_t readPosition = start;
        std::uint64_t far = 0;
        if (pattern) {
            // A burst past a one-byte gap, then the gap's byte: the server reads it at once and keeps
            // its window for the stream's next burst. Bytes waiting past a gap, then one byte at the
            // read position: read, a window larger than twice what it spans shrinks to a tight one.
            readPosition = start + burst;
            if (!(sendRange(start + 1, readPosition) && sendRange(start, start + 1))) return std::nullopt;
            (void)replica.readAllContiguous();
            if (!sendRange(readPosition + gap, readPosition + gap + waiting)) return std::nullopt;
            if (!sendRange(readPosition, readPosition + 1)) return std::nullopt;
            (void)replica.readAllContiguous();
            ++readPosition;
            far = static_cast<std::uint64_t>(static_cast<std::int64_t>(replica.windowEnd()) + farOffset);
            room = std::to_string(far - readPosition) + " of " + std::to_string(replica.windowEnd() - readPosition);
        }
        keep.clear();
        if (!pacer.send({quic::Frame(quic::PingFrame{})}, true)) return std::nullopt;
        awaitQuiet(pid);
        const double before = cpuNanos(pid);
        const auto pause = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double, std::milli>(pauseMs));
        for (std::size_t round = 0; round < rounds; ++round) {
            // The pattern: one byte at the far end, one at the read position. In order: the same two
            // bytes, both at the read position.
            keep.clear();
            std::vector<quic::Frame> frames;
            if (pattern) {
                frames.push_back(onStream(stream.id, far, bytesAt(far, 1)));
                ++far;
                frames.push_back(onStream(stream.id, readPosition, bytesAt(readPosition, 1)));
                ++readPosition;
            } else {
                frames.push_back(onStream(stream.id, readPosition, bytesAt(readPosition, 2)));
                readPosition += 2;
            }
            if (!pacer.send(frames, round + 1 == rounds)) return std::nullopt;
            std::this_thread::sleep_for(pause);
        }
        awaitQuiet(pid);
        return (cpuNanos(pid) - before) / 1e3 / static_cast<double>(rounds);
    }

    bool run(const fs::path& work) const {
        std::printf("== kept windows: %zu rounds, a packet each and a %.2f ms pause; a %llu KiB burst read at once, "
                    "%llu KiB past a %llu KiB gap, the far end %+lld bytes from the tight window's end\n",
                    rounds, pauseMs, static_cast<unsigned long long>(burst >> 10),
                    static_cast<unsigned long long>(waiting >> 10), static_cast<unsigned long long>(gap >> 10),
                    static_cast<long long>(farOffset));
        std::printf("   %-22s %16s %16s %8s   %s\n", "stream", "pattern", "in order", "ratio", "far end / room");
        bool ok = true;
        for (const Stream& stream : GapRounds::selfReadStreams()) {
            Server server(work);
            if (server.port == 0) return false;
            const pid_t pid = server.process->pid();
            std::string room;
            const auto cpu = leastOfThree([&](bool pattern) {
                std::string ignored;
                return measure(server.port, pid, stream, pattern, pattern ? room : ignored);
            });
            if (!cpu) {
                std::printf("   %-22s failed (handshake, or the server stopped acknowledging)\n", stream.name);
                ok = false;
                continue;
            }
            std::printf("   %-22s %11.2f us/r %11.2f us/r %7.2fx   %s\n", stream.name, cpu->pattern, cpu->inOrder,
                        cpu->pattern / cpu->inOrder, room.c_str());
        }
        std::fflush(stdout);
        return ok;
    }
};

struct Sampler {
    pid_t pid;
    std::atomic<bool> stop{false};
    std::atomic<long> peak{0};
    std::thread thread;

    explicit Sampler(pid_t pid) : pid(pid) {
        thread = std::thread([this] {
            while (!stop) {
                peak = std::max(peak.load(), anonymousKiB(this->pid));
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~Sampler() {
        stop = true;
        thread.join();
    }
};

/// One attack against a fresh server; false when something in it failed.
bool run(const std::string& name, const fs::path& work, Attacks attacks,
         AttackOutcome (Attacks::*attack)(const std::function<void()>&, const std::atomic<bool>&) const) {
    Server server(work);
    if (server.port == 0) return false;
    attacks.port = server.port;
    const pid_t pid = server.process->pid();
    // Idle: the fetch twice (the first warms the server up), the better time counts.
    const double cpuWarm = cpuSeconds(pid);
    const Fetch warm = timedFetch(work, server.port);
    const double cpuFetch = cpuSeconds(pid) - cpuWarm;
    const Fetch idle = timedFetch(work, server.port);
    std::this_thread::sleep_for(300ms);
    const long before = anonymousKiB(pid);
    const double cpuBefore = cpuSeconds(pid);

    std::atomic<bool> release{false};
    std::atomic<bool> fetchMayStart{false};
    AttackOutcome outcome;
    Fetch during;
    long peak = 0;
    double attackSeconds = 0;
    {
        Sampler sampler(pid);
        const auto start = SteadyClock::now();
        std::thread attacker([&] {
            outcome = (attacks.*attack)([&] { fetchMayStart = true; }, release);
        });
        while (!fetchMayStart) std::this_thread::sleep_for(5ms);
        during = timedFetch(work, server.port);
        release = true;
        attacker.join();
        attackSeconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
        std::this_thread::sleep_for(300ms);
        peak = sampler.peak;
    }
    const long after = anonymousKiB(pid);
    const double cpu = cpuSeconds(pid) - cpuBefore;

    const std::optional<double> idleSeconds =
        idle.seconds && warm.seconds ? std::optional<double>(std::min(*idle.seconds, *warm.seconds)) : idle.seconds;
    std::printf("== %s: %s\n", name.c_str(), outcome.sent.c_str());
    std::printf("   server RssAnon: before %ld KiB, peak %ld KiB (%+.1f MiB), after %ld KiB (%+.1f MiB)\n", before, peak,
                (peak - before) / 1024.0, after, (after - before) / 1024.0);
    std::printf("   server CPU over the attack and the fetch: %.2f s in %.2f s (the fetch alone, idle: %.2f s)\n", cpu,
                attackSeconds, cpuFetch);
    if (idleSeconds && during.seconds) {
        std::printf("   fetch: idle %.3f s, during the attack %.3f s (%.2fx), bytes %s\n", *idleSeconds, *during.seconds,
                    *during.seconds / *idleSeconds, during.exact ? "exact" : "DIFFERENT");
    } else {
        std::printf("   fetch: idle %s, during the attack %s\n", idleSeconds ? std::to_string(*idleSeconds).c_str() : "failed",
                    during.seconds ? std::to_string(*during.seconds).c_str() : "failed");
    }
    std::fflush(stdout);
    return outcome.ok && during.seconds && during.exact && idle.exact;
}

}  // namespace

int main(int argc, char** argv) {
    std::string which = "all";
    GapRounds gapRounds;
    SpareRounds spareRounds;
    int sizeMB = 64;
    Attacks attacks{0, 10, 1'000'000, 900'000, 4'000, 0, 20'000};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string("0"); };
        if (a == "--attack") which = next();
        else if (a == "--size-mb") sizeMB = std::stoi(next());
        else if (a == "--connections") attacks.connections = std::stoul(next());
        else if (a == "--fragments") attacks.fragments = std::stoul(next());
        else if (a == "--pings") attacks.pings = std::stoul(next());
        else if (a == "--fragment-rate") attacks.fragmentRate = std::stod(next());
        else if (a == "--ping-rate") attacks.pingRate = std::stod(next());
        else if (a == "--requests") attacks.requests = std::stoul(next());
        else if (a == "--rounds") gapRounds.rounds = std::stoul(next());
        else if (a == "--rounds-per-packet") gapRounds.perPacket = std::max<std::size_t>(1, std::stoul(next()));
        else if (a == "--gap-kb") gapRounds.gap = std::stoull(next()) << 10;
        else if (a == "--waiting-mb") gapRounds.waiting = std::stoull(next()) << 20;
        else if (a == "--spare-rounds") spareRounds.rounds = std::stoul(next());
        else if (a == "--burst-kb") spareRounds.burst = std::stoull(next()) << 10;
        else if (a == "--spare-gap-kb") spareRounds.gap = std::stoull(next()) << 10;
        else if (a == "--spare-waiting-kb") spareRounds.waiting = std::stoull(next()) << 10;
        else if (a == "--far-offset") spareRounds.farOffset = std::stoll(next());
        else if (a == "--pause-ms") spareRounds.pauseMs = std::stod(next());
        else if (a == "--serve") serveBinary = next();
        else if (a == "--fetch") fetchBinary = next();
        else {
            std::fprintf(stderr,
                         "usage: attack_memory_bench [--attack sparse|fragments|pings|stopped|all|gap|spare] [--size-mb M]\n"
                         "                           [--connections N] [--fragments N] [--pings N] [--requests N]\n"
                         "                           [--fragment-rate P] [--ping-rate P]\n"
                         "                           [--rounds N] [--rounds-per-packet R] [--gap-kb K] [--waiting-mb W]\n"
                         "                           [--spare-rounds N] [--burst-kb B] [--spare-gap-kb K]\n"
                         "                           [--spare-waiting-kb W] [--far-offset D] [--pause-ms P]\n"
                         "                           [--serve PATH] [--fetch PATH]\n");
            return 2;
        }
    }
    const fs::path work = fs::temp_directory_path() / ("attack-memory-" + std::to_string(::getpid()));
    fs::create_directories(work / "root");
    if (which == "spare") {
        const bool ok = spareRounds.run(work);
        fs::remove_all(work);
        return ok ? 0 : 1;
    }
    if (which == "gap") {
        if (gapRounds.rounds + gapRounds.perPacket >= gapRounds.gap) {
            std::fprintf(stderr, "--rounds must stay below the gap's bytes: each round fills one\n");
            return 2;
        }
        const bool ok = gapRounds.run(work);
        fs::remove_all(work);
        return ok ? 0 : 1;
    }
    const std::uintmax_t fileBytes = static_cast<std::uintmax_t>(sizeMB) << 20;
    {
        std::mt19937_64 random(11);
        std::ofstream file(work / "root" / "file.bin", std::ios::binary);
        std::vector<std::uint64_t> chunk(8192);
        for (std::uintmax_t written = 0; written < fileBytes; written += chunk.size() * 8) {
            for (auto& v : chunk) v = random();
            const auto n = std::min<std::uintmax_t>(chunk.size() * 8, fileBytes - written);
            file.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
        }
    }
    std::printf("h3-serve: %s\nfetch: %d MiB with %s\n", serveBinary.c_str(), sizeMB, fetchBinary.c_str());
    bool ok = true;
    if (which == "all" || which == "sparse") ok &= run("sparse frames below the limits", work, attacks, &Attacks::sparse);
    if (which == "all" || which == "fragments")
        ok &= run("one-byte fragments at alternating offsets", work, attacks, &Attacks::fragmentsOnOneStream);
    if (which == "all" || which == "pings") ok &= run("unacknowledged PINGs", work, attacks, &Attacks::unacknowledgedPings);
    if (which == "all" || which == "stopped")
        ok &= run("requests stopped, then ended with a FIN", work, attacks, &Attacks::stoppedRequests);
    fs::remove_all(work);
    return ok ? 0 : 1;
}
