// Sending order across the streams of a connection: by urgency, rotating
// fairly among streams of equal urgency.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvalis/quic/stream/data_stream.h"
#include "corvalis/quic/stream/stream_priority.h"

namespace corvalis::quic {

enum class SchedulingStrategy : std::uint8_t { sequential, interleaved, roundRobin };

using StreamTable = std::unordered_map<std::uint64_t, std::shared_ptr<DataStream>>;

struct ScheduledStream {
  std::uint64_t streamID = 0;
  std::shared_ptr<DataStream> stream;
};

class StreamScheduling {
 public:
  virtual ~StreamScheduling() = default;
  virtual std::vector<ScheduledStream> scheduleStreams(const StreamTable& streams) = 0;
  virtual void advanceCursor(std::uint8_t urgency, std::int64_t groupSize) = 0;
  virtual void resetCursors() = 0;
};

class StreamScheduler final : public StreamScheduling {
 public:
  StreamScheduler() = default;

  // Every stream of the table exactly once: urgency 0 first; within an
  // urgency in ascending ID order rotated by that urgency's cursor.
  std::vector<ScheduledStream> scheduleStreams(const StreamTable& streams) override;
  void advanceCursor(std::uint8_t urgency, std::int64_t groupSize) override;
  void advanceIncrementalCursor(std::uint8_t urgency, std::int64_t groupSize);
  void resetCursors() override { cursors_.clear(); }
  void removeCursor(std::uint8_t urgency);
  bool applyPriorityUpdate(const PriorityUpdate& update, const StreamTable& streams);

  const std::map<std::uint8_t, std::int64_t>& cursorPositions() const noexcept { return cursors_; }
  std::int64_t cursorCount() const noexcept { return static_cast<std::int64_t>(cursors_.size()); }
  void setCursor(std::uint8_t key, std::int64_t value) { cursors_[key] = value; }

  bool useIncrementalScheduling = true;

 private:
  std::int64_t cursor(std::uint8_t key) const {
    auto it = cursors_.find(key);
    return it == cursors_.end() ? 0 : it->second;
  }

  struct Entry {
    std::uint64_t id;
    const std::shared_ptr<DataStream>* owner;
    StreamPriority priority;
  };

  std::map<std::uint8_t, std::int64_t> cursors_;
  // Scratch space reused across calls.
  std::vector<Entry> all_;
  std::vector<const Entry*> plain_;
  std::vector<const Entry*> incrementals_;
};

}  // namespace corvalis::quic
