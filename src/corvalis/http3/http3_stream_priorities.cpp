/*
 * Tracks stream priorities and turns them into a sending order for active responses. One map holds
 * the latest priority per stream, one holds updates waiting to be taken, and one holds the active
 * responses with their own copy of the priority. Registering a response puts it into the order,
 * and advancing the scheduler cursor changes which stream leads its urgency group. forgetStream()
 * clears a stream from all three maps.
 */
#include "corvalis/http3/http3_stream_priorities.h"

#include <array>

namespace corvalis::http3 {

void HTTP3StreamPriorities::handlePriorityUpdate(std::uint64_t streamID, StreamPriority priority) {
    // Only a stream without a recorded priority gets a pending entry.
    if (!streamPriorities_.contains(streamID)) {
        if (pendingPriorityUpdates_.size() >= maxPendingPriorityUpdates) {
            // The lowest ID: a stream that ended before its update came, or the one named longest ago.
            const auto lowest = pendingPriorityUpdates_.begin();
            // Both entries go together; otherwise streamPriorities_ would keep growing with
            // updates for streams that never appear.
            streamPriorities_.erase(lowest->first);
            pendingPriorityUpdates_.erase(lowest);
        }
        pendingPriorityUpdates_.emplace(streamID, priority);
    }
    streamPriorities_.insert_or_assign(streamID, priority);
    // The active map holds a copy, so it must be updated too for the new priority to affect the
    // order.
    if (auto it = activeResponseStreams_.find(streamID); it != activeResponseStreams_.end())
        it->second = priority;
}

void HTTP3StreamPriorities::recordSentPriorityUpdate(std::uint64_t streamID,
                                                     StreamPriority priority) {
    // Unlike a received update, this leaves no pending entry to be taken later.
    streamPriorities_.insert_or_assign(streamID, priority);
    if (auto it = activeResponseStreams_.find(streamID); it != activeResponseStreams_.end())
        it->second = priority;
}

void HTTP3StreamPriorities::forgetStream(std::uint64_t streamID) {
    streamPriorities_.erase(streamID);
    pendingPriorityUpdates_.erase(streamID);
    activeResponseStreams_.erase(streamID);
}

quic::StreamPriority HTTP3StreamPriorities::priority(std::uint64_t streamID) const {
    auto it = streamPriorities_.find(streamID);
    return it == streamPriorities_.end() ? StreamPriority::defaultPriority : it->second;
}

std::optional<quic::StreamPriority> HTTP3StreamPriorities::takePendingPriorityUpdate(
    std::uint64_t streamID) {
    auto it = pendingPriorityUpdates_.find(streamID);
    if (it == pendingPriorityUpdates_.end()) return std::nullopt;
    const StreamPriority p = it->second;
    // Each pending update is handed out once. The entry in streamPriorities_ stays, so priority()
    // still reports it.
    pendingPriorityUpdates_.erase(it);
    return p;
}

void HTTP3StreamPriorities::registerActiveResponseStream(std::uint64_t streamID,
                                                         StreamPriority priority) {
    activeResponseStreams_[streamID] = priority;
}

void HTTP3StreamPriorities::unregisterActiveResponseStream(std::uint64_t streamID) {
    // Ends only the stream's place in the sending order; its recorded priority remains until
    // forgetStream().
    activeResponseStreams_.erase(streamID);
}

// Goes from urgency 0 to 7. Each group gives its cursor's non-incremental stream, then its
// incremental streams, then the other non-incremental ones. With plain streams 0, 4 and 8,
// incremental stream 12 and cursor 1, the group yields 4, 12, 0, 8.
std::vector<std::uint64_t> HTTP3StreamPriorities::priorityOrderedStreamIDs() const {
    std::vector<std::uint64_t> out;
    if (activeResponseStreams_.empty()) return out;
    out.reserve(activeResponseStreams_.size());
    // The map iterates in stream-ID order, so each group comes out sorted.
    std::array<std::vector<std::uint64_t>, 8> plain;
    std::array<std::vector<std::uint64_t>, 8> incremental;
    // The urgency is used directly as an index, so it must be from 0 to 7.
    for (const auto& [id, p] : activeResponseStreams_) {
        (p.incremental ? incremental : plain)[p.urgency].push_back(id);
    }
    const auto& cursors = streamScheduler_.cursorPositions();
    for (std::uint8_t u = 0; u < 8; ++u) {
        const auto& n = plain[u];
        const auto& i = incremental[u];
        // Leaving early also keeps size from being 0 in the modulo below.
        if (n.empty()) {
            out.insert(out.end(), i.begin(), i.end());
            continue;
        }
        const auto it = cursors.find(u);
        const std::int64_t cursor = it == cursors.end() ? 0 : it->second;
        const auto size = static_cast<std::int64_t>(n.size());
        // Brings any cursor into range, since the group may have shrunk and % keeps the sign. With
        // size 3, cursor 5 gives 2, and cursor -1 gives (-1 + 3) % 3 = 2.
        const auto c = static_cast<std::size_t>(((cursor % size) + size) % size);
        out.push_back(n[c]);
        out.insert(out.end(), i.begin(), i.end());
        for (std::size_t k = 0; k < n.size(); ++k) {
            if (k != c) out.push_back(n[k]);
        }
    }
    return out;
}

void HTTP3StreamPriorities::advanceSchedulerCursor(std::uint64_t streamID) {
    auto it = activeResponseStreams_.find(streamID);
    // A stream that is no longer active moves no cursor.
    if (it == activeResponseStreams_.end()) return;
    const std::uint8_t u = it->second.urgency;
    std::int64_t groupSize = 0;
    for (const auto& [id, p] : activeResponseStreams_) {
        if (p.urgency == u) ++groupSize;
    }
    if (it->second.incremental) {
        streamScheduler_.advanceIncrementalCursor(u, groupSize);
    } else {
        streamScheduler_.advanceCursor(u, groupSize);
    }
}

}  // namespace corvalis::http3
