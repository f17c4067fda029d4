/*
 * Collects records under a lock and passes them on in batches. log() fills buffer_; at the
 * threshold a file batch moves to pendingFile_ and waits for writePending(), while stream and
 * callback batches are delivered at once. finalize() closes the logger to new records and sends
 * what remains. Where both locks are needed, writeMutex_ is taken before mutex_, and that order
 * must be kept to avoid deadlock.
 */
#include "corvalis/quic/core/qlog_logger.h"

#include <cstdio>
#include <iterator>
#include <system_error>

namespace corvalis::quic {

void QLOGEventChannel::yield(QLOGRecord record) {
    std::lock_guard lock(mutex_);
    // Records that arrive after finish() are dropped, while those already queued can still be
    // taken.
    if (finishCount_ == 0) queue_.push_back(std::move(record));
}

void QLOGEventChannel::finish() {
    std::lock_guard lock(mutex_);
    ++finishCount_;
}

// An empty result means nothing waits now, not that the stream has ended. Once isFinished() is
// true nothing more is queued, so a consumer can then drain until this returns nothing.
std::optional<QLOGRecord> QLOGEventChannel::next() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    QLOGRecord r = std::move(queue_.front());
    queue_.pop_front();
    return r;
}

bool QLOGEventChannel::isFinished() const {
    std::lock_guard lock(mutex_);
    return finishCount_ > 0;
}

int QLOGEventChannel::finishCount() const {
    std::lock_guard lock(mutex_);
    return finishCount_;
}

QLOGLogger::QLOGLogger(std::string connectionID, QLOGOutput output, bool enabled, int flushThreshold)
    : output_(std::move(output)),
      connectionID_(std::move(connectionID)),
      startTime_(ContinuousClock::now()),
      flushThreshold_(flushThreshold),
      enabled_(enabled) {
    // A negative threshold cast to size_t would ask for an enormous reservation and throw.
    if (flushThreshold_ > 0) buffer_.reserve(static_cast<std::size_t>(flushThreshold_));
}

QLOGLogger::~QLOGLogger() { writePending(); }

void QLOGLogger::log(QLOGRecord record) {
    // Null records stop here because writeFile() dereferences what it is given.
    if (!enabled_ || !record) return;
    std::lock_guard lock(mutex_);
    if (isFinalized_) return;
    buffer_.push_back(std::move(record));
    // The size is compared as a signed number, so a threshold of 0 or -1 is met by the first
    // record; as unsigned, -1 would never be reached.
    if (static_cast<long long>(buffer_.size()) >= flushThreshold_) {
        if (std::holds_alternative<QLOGOutput::File>(output_.target)) {
            // The file is written by writePending(), off the packet path.
            pendingFile_.insert(pendingFile_.end(), std::make_move_iterator(buffer_.begin()),
                                std::make_move_iterator(buffer_.end()));
            buffer_.clear();  // keeps its reserved storage
            return;
        }
        std::vector<QLOGRecord> batch;
        batch.reserve(buffer_.capacity());
        batch.swap(buffer_);  // the buffer keeps a reserved, empty storage
        // Runs with mutex_ held, which keeps batches in logging order. A callback must therefore
        // not call log() on this logger, as it would wait for a lock its own thread holds.
        deliver(batch);
    }
}

void QLOGLogger::finalize() {
    std::vector<QLOGRecord> batch;
    {
        std::lock_guard lock(mutex_);
        if (!isFinalized_) {
            // Set under the lock that log() checks it with, so no record can enter the buffer
            // after this swap.
            isFinalized_ = true;
            batch.swap(buffer_);
        }
    }
    if (std::holds_alternative<QLOGOutput::File>(output_.target)) {
        {
            std::lock_guard lock(mutex_);
            pendingFile_.insert(pendingFile_.end(), std::make_move_iterator(batch.begin()),
                                std::make_move_iterator(batch.end()));
        }
        writePending();
        return;
    }
    if (!batch.empty()) deliver(batch);
    if (const auto* s = std::get_if<QLOGOutput::Stream>(&output_.target)) {
        // A repeated finalize() has no records left but calls finish() again.
        if (s->continuation) s->continuation->finish();
    }
}

void QLOGLogger::writePending() {
    const auto* file = std::get_if<QLOGOutput::File>(&output_.target);
    if (!file) return;
    // Held until the write ends, so a second caller cannot take a later batch and write it first.
    // mutex_ covers just the swap, so log() does not wait for the disk.
    std::lock_guard writing(writeMutex_);
    std::vector<QLOGRecord> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(pendingFile_);
    }
    if (!batch.empty()) writeFile(file->path, batch);
}

bool QLOGLogger::hasPendingWrites() const {
    std::lock_guard lock(mutex_);
    return !pendingFile_.empty();
}

std::uint64_t QLOGLogger::relativeTime() const {
    const auto elapsed = ContinuousClock::now() - startTime_;
    // Truncates: 1999 nanoseconds count as 1 microsecond.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

void QLOGLogger::deliver(std::vector<QLOGRecord>& batch) {
    if (const auto* f = std::get_if<QLOGOutput::File>(&output_.target)) {
        writeFile(f->path, batch);
    } else if (const auto* s = std::get_if<QLOGOutput::Stream>(&output_.target)) {
        if (s->continuation) {
            for (const QLOGRecord& r : batch) s->continuation->yield(r);
        }
    } else if (const auto* c = std::get_if<QLOGOutput::Callback>(&output_.target)) {
        // Calling an empty std::function would throw, so without a target the batch is discarded.
        if (c->function) {
            for (const QLOGRecord& r : batch) c->function(r);
        }
    }
}

void QLOGLogger::writeFile(const std::filesystem::path& path, const std::vector<QLOGRecord>& batch) {
    std::string lines;
    for (const QLOGRecord& record : batch) {
        // The try sits inside the loop, and a line is added once complete, so a failing record
        // leaves no partial text and the others are kept.
        try {
            // nlohmann's objects keep their keys sorted; dump() writes one line.
            std::string line = record->toJSON().dump();
            lines += line;
            lines += '\n';
        } catch (const std::exception&) {
            // A record that cannot be written (e.g. text that is not UTF-8) is skipped.
        }
    }
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    if (!exists && path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::FILE* file = std::fopen(path.c_str(), exists ? "ab" : "wb");
    // The batch has already left pendingFile_, so its records are lost if the file cannot be
    // opened.
    if (!file) return;
    (void)std::fwrite(lines.data(), 1, lines.size(), file);
    (void)std::fclose(file);
}

}  // namespace corvalis::quic
