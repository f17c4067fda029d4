#pragma once
// The per-connection half of extensible priorities (RFC 9218): the
// priority known for each stream, updates for streams not seen yet, and
// the sending order of the streams that take part in scheduling. An
// HTTP/3 connection holds one and reaches it only from its own executor.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "corvalis/quic/stream/stream_priority.h"
#include "corvalis/quic/stream/stream_scheduler.h"

namespace corvalis::http3 {

class HTTP3StreamPriorities {
  public:
    using StreamPriority = quic::StreamPriority;

    /// Updates received for streams not opened yet that are kept; past this
    /// the entry of the lowest stream ID goes (a stream that already ended, or
    /// the one the peer named longest ago).
    static constexpr std::size_t maxPendingPriorityUpdates = 256;

    /// A received update: recorded for the stream; remembered as pending
    /// when the stream's priority was not known before (at most
    /// maxPendingPriorityUpdates of them); applied to the stream's active
    /// entry when it has one (it never makes a stream active).
    void handlePriorityUpdate(std::uint64_t streamID, StreamPriority priority);
    /// Records a priority that this side chose or sent in a PRIORITY_UPDATE
    /// frame, and applies it to the stream's active entry when it has one
    /// (never pending).
    void recordSentPriorityUpdate(std::uint64_t streamID, StreamPriority priority);
    /// The recorded priority, or urgency 3 not incremental.
    [[nodiscard]] StreamPriority priority(std::uint64_t streamID) const;
    /// Whether a priority is recorded for the stream.
    [[nodiscard]] bool hasPriority(std::uint64_t streamID) const { return streamPriorities_.contains(streamID); }
    /// Removes and returns the pending update of a stream, if any.
    std::optional<StreamPriority> takePendingPriorityUpdate(std::uint64_t streamID);
    /// The stream has ended: its priority, pending update and active entry go.
    void forgetStream(std::uint64_t streamID);

    void registerActiveResponseStream(std::uint64_t streamID, StreamPriority priority);
    void unregisterActiveResponseStream(std::uint64_t streamID);
    /// Every active stream once: urgency 0 first; within an urgency the
    /// non-incremental stream at the urgency's cursor, then the incremental
    /// streams by ID, then the other non-incremental streams by ID.
    [[nodiscard]] std::vector<std::uint64_t> priorityOrderedStreamIDs() const;
    /// Moves the cursor of the stream's urgency on by one.
    void advanceSchedulerCursor(std::uint64_t streamID);

    [[nodiscard]] std::size_t activeResponseStreamCount() const noexcept {
        return activeResponseStreams_.size();
    }
    [[nodiscard]] const std::map<std::uint64_t, StreamPriority>& allStreamPriorities() const noexcept {
        return streamPriorities_;
    }
    [[nodiscard]] const std::map<std::uint64_t, StreamPriority>& allPendingPriorityUpdates() const noexcept {
        return pendingPriorityUpdates_;
    }
    [[nodiscard]] const quic::StreamScheduler& streamScheduler() const noexcept {
        return streamScheduler_;
    }

  private:
    std::map<std::uint64_t, StreamPriority> streamPriorities_;
    std::map<std::uint64_t, StreamPriority> pendingPriorityUpdates_;
    std::map<std::uint64_t, StreamPriority> activeResponseStreams_;
    quic::StreamScheduler streamScheduler_;
};

}  // namespace corvalis::http3
