#pragma once
// Buffers the QLOG records of one connection and delivers them in batches
// to a newline-delimited JSON file, a stream or a callback. Nothing in the
// stack creates a logger; a connection that wants QLOG output is given one.
//
// log() never touches the file system: it runs on the packet path. A batch
// for a file waits until its owner calls writePending() from somewhere that
// may block (a timer, a worker, the connection's close); finalize() writes
// everything left, and so does the destructor for batches already formed.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvalis/common/clock.h"
#include "corvalis/quic/core/qlog_event.h"

namespace corvalis::quic {

using QLOGRecord = std::shared_ptr<const QLOGEvent>;

/// The producing end of a stream of records.
class QLOGStreamContinuation {
public:
    virtual ~QLOGStreamContinuation() = default;
    virtual void yield(QLOGRecord record) = 0;
    virtual void finish() = 0;
};

/// A simple unbounded stream: records wait in a queue until taken.
class QLOGEventChannel final : public QLOGStreamContinuation {
public:
    void yield(QLOGRecord record) override;
    void finish() override;
    /// The next record, or nothing when none waits.
    std::optional<QLOGRecord> next();
    [[nodiscard]] bool isFinished() const;
    [[nodiscard]] int finishCount() const;

private:
    mutable std::mutex mutex_;
    std::deque<QLOGRecord> queue_;
    int finishCount_ = 0;
};

struct QLOGOutput {
    struct File {
        std::filesystem::path path;
    };
    struct Stream {
        std::shared_ptr<QLOGStreamContinuation> continuation;
    };
    struct Callback {
        std::function<void(const QLOGRecord&)> function;
    };
    std::variant<File, Stream, Callback> target;

    static QLOGOutput file(std::filesystem::path path) { return {File{std::move(path)}}; }
    static QLOGOutput stream(std::shared_ptr<QLOGStreamContinuation> c) { return {Stream{std::move(c)}}; }
    static QLOGOutput callback(std::function<void(const QLOGRecord&)> f) { return {Callback{std::move(f)}}; }
};

class QLOGLogger {
public:
    /// flushThreshold: records buffered before a batch is delivered (1 or
    /// less delivers every record at once).
    QLOGLogger(std::string connectionID, QLOGOutput output, bool enabled, int flushThreshold);
    QLOGLogger(const QLOGLogger&) = delete;
    QLOGLogger& operator=(const QLOGLogger&) = delete;
    /// Writes batches already formed for a file; records below the threshold are discarded.
    ~QLOGLogger();

    /// Buffers the record, or drops it when disabled or finalized. Never fails
    /// and never does file I/O: a full batch for a file waits for writePending().
    void log(QLOGRecord record);
    template <class E>
        requires std::is_base_of_v<QLOGEvent, E>
    void log(E event) {
        log(std::make_shared<const E>(std::move(event)));
    }
    /// Delivers what is left and finishes a stream output. Never fails.
    void finalize();
    /// Appends the batches waiting for a file output, in order. Never fails; call it off the
    /// packet path. Nothing to do for stream and callback outputs.
    void writePending();
    /// True when batches wait for writePending().
    [[nodiscard]] bool hasPendingWrites() const;
    /// Whole microseconds since the logger was made.
    [[nodiscard]] std::uint64_t relativeTime() const;

    [[nodiscard]] const QLOGOutput& output() const noexcept { return output_; }
    [[nodiscard]] const std::string& connectionID() const noexcept { return connectionID_; }

private:
    void deliver(std::vector<QLOGRecord>& batch);
    void writeFile(const std::filesystem::path& path, const std::vector<QLOGRecord>& batch);

    const QLOGOutput output_;
    const std::string connectionID_;
    const Instant startTime_;
    const int flushThreshold_;
    const bool enabled_;
    mutable std::mutex mutex_;
    std::vector<QLOGRecord> buffer_;
    std::vector<QLOGRecord> pendingFile_;  // full batches for a file output, in logging order
    bool isFinalized_ = false;
    std::mutex writeMutex_;  // one writer on the file at a time, batches in order
};

struct QLOGConfiguration {
    bool enabled = false;
    std::optional<std::filesystem::path> outputDirectory;
    std::string filePrefix = "qlog";
    int flushThreshold = 100;

    /// QLOG on, writing under outputDirectory with the prefix.
    static QLOGConfiguration enabledAt(std::filesystem::path outputDirectory, std::string filePrefix) {
        QLOGConfiguration c;
        c.enabled = true;
        c.outputDirectory = std::move(outputDirectory);
        c.filePrefix = std::move(filePrefix);
        return c;
    }
};

}  // namespace corvalis::quic
