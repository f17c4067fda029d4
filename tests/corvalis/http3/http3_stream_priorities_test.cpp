// The per-connection priority tables and the scheduling order.
#include "corvalis/http3/http3_stream_priorities.h"

#include <gtest/gtest.h>

namespace corvalis::http3 {
namespace {

using quic::StreamPriority;

// An update is stored twice: as the current priority and, if the stream has no pending entry yet,
// as the pending one. Later updates change the current priority alone, so the two can differ, as
// they do here with urgency 5 against urgency 1.
TEST(HTTP3StreamPriorities, FirstUpdateIsAlsoPending) {
    HTTP3StreamPriorities p;
    // A stream without a stored priority reads as urgency 3, not incremental.
    EXPECT_EQ(p.priority(4), StreamPriority(3, false));
    p.handlePriorityUpdate(4, StreamPriority(1, true));
    EXPECT_EQ(p.priority(4), StreamPriority(1, true));
    EXPECT_EQ(p.allPendingPriorityUpdates().at(4), StreamPriority(1, true));
    p.handlePriorityUpdate(4, StreamPriority(5, false));
    EXPECT_EQ(p.priority(4), StreamPriority(5, false));
    EXPECT_EQ(p.allPendingPriorityUpdates().at(4),
              StreamPriority(1, true));  // only the first is pending
    // Taking the pending update also removes it, so the second call returns nothing.
    EXPECT_EQ(p.takePendingPriorityUpdate(4), StreamPriority(1, true));
    EXPECT_FALSE(p.takePendingPriorityUpdate(4));
    EXPECT_EQ(p.activeResponseStreamCount(), 0u);  // an update does not make a stream active
}

// An update that arrives for an active stream changes its place in the order at once. A sent
// update only sets the known priority: stream 16 becomes neither pending nor active.
TEST(HTTP3StreamPriorities, UpdatesChangeActiveEntriesAndSentUpdatesOnlyTheKnownPriority) {
    HTTP3StreamPriorities p;
    p.registerActiveResponseStream(8, StreamPriority(3, false));
    p.registerActiveResponseStream(12, StreamPriority(3, false));
    p.handlePriorityUpdate(12, StreamPriority(0, false));
    // A lower urgency number is served earlier, so stream 12 at urgency 0 passes stream 8 at
    // urgency 3.
    EXPECT_EQ(p.priorityOrderedStreamIDs(), (std::vector<std::uint64_t>{12, 8}));
    p.recordSentPriorityUpdate(16, StreamPriority(2, false));
    EXPECT_EQ(p.priority(16), StreamPriority(2, false));
    EXPECT_FALSE(p.allPendingPriorityUpdates().contains(16));
    EXPECT_EQ(p.activeResponseStreamCount(), 2u);
    p.unregisterActiveResponseStream(12);
    // Stream 99 was not registered, and removing it changes nothing.
    p.unregisterActiveResponseStream(99);
    EXPECT_EQ(p.priorityOrderedStreamIDs(), (std::vector<std::uint64_t>{8}));
    EXPECT_EQ(p.allStreamPriorities().size(), 2u);
}

// Streams of equal urgency are sorted by ID, and the cursor picks the one that goes first. The
// others follow in ID order, so with the cursor at 1 the list 4, 8, 12 becomes 8, 4, 12.
TEST(HTTP3StreamPriorities, NonIncrementalStreamsRotateByTheCursor) {
    HTTP3StreamPriorities p;
    EXPECT_TRUE(p.priorityOrderedStreamIDs().empty());
    for (std::uint64_t id : {8, 4, 12})
        p.registerActiveResponseStream(id, StreamPriority(3, false));
    EXPECT_EQ(p.priorityOrderedStreamIDs(), (std::vector<std::uint64_t>{4, 8, 12}));
    // The ID only has to belong to an active stream of the group. The cursor moves by one step,
    // not to the position of 12, and after three steps it is back at stream 4.
    p.advanceSchedulerCursor(12);
    EXPECT_EQ(p.priorityOrderedStreamIDs(), (std::vector<std::uint64_t>{8, 4, 12}));
    p.advanceSchedulerCursor(4);
    EXPECT_EQ(p.priorityOrderedStreamIDs(), (std::vector<std::uint64_t>{12, 4, 8}));
    p.advanceSchedulerCursor(8);
    EXPECT_EQ(p.priorityOrderedStreamIDs(), (std::vector<std::uint64_t>{4, 8, 12}));
    p.advanceSchedulerCursor(100);  // not active: nothing moves
    EXPECT_EQ(p.priorityOrderedStreamIDs(), (std::vector<std::uint64_t>{4, 8, 12}));
}

// Within one urgency the order is the stream at the cursor, then the incremental streams by ID,
// then the remaining non-incremental ones.
TEST(HTTP3StreamPriorities, UrgencyOrderWithIncrementalStreamsAfterTheCursorStream) {
    HTTP3StreamPriorities p;
    p.registerActiveResponseStream(4, StreamPriority(3, false));
    p.registerActiveResponseStream(12, StreamPriority(3, true));
    p.registerActiveResponseStream(8, StreamPriority(3, true));
    p.registerActiveResponseStream(16, StreamPriority(1, false));
    EXPECT_EQ(p.priorityOrderedStreamIDs(), (std::vector<std::uint64_t>{16, 4, 8, 12}));
    p.registerActiveResponseStream(20, StreamPriority(3, false));
    // The non-incremental streams at urgency 3 are 4 and 20. One step moves the cursor to 20, so 8
    // and 12 follow it and 4 drops to the end. Stream 16 stays first through its urgency of 1.
    p.advanceSchedulerCursor(4);
    EXPECT_EQ(p.priorityOrderedStreamIDs(), (std::vector<std::uint64_t>{16, 20, 8, 12, 4}));
}

TEST(HTTP3StreamPriorities, OnlyIncrementalStreamsComeInIDOrderWhateverTheCursors) {
    HTTP3StreamPriorities p;
    for (std::uint64_t id : {12, 4, 8}) p.registerActiveResponseStream(id, StreamPriority(5, true));
    // Four rounds are more than the three streams, so the cursor goes past each position once
    // without changing the order.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p.priorityOrderedStreamIDs(), (std::vector<std::uint64_t>{4, 8, 12}));
        p.advanceSchedulerCursor(8);
    }
    // The incremental cursor is kept under its own key, the urgency plus 128, which is 133 here.
    EXPECT_TRUE(p.streamScheduler().cursorPositions().contains(5 + 128));
}

// With more updates than the limit, the pending entry with the lowest stream ID is dropped to make
// room, along with its stored priority. This keeps both tables bounded when a peer sends updates
// for streams that do not exist yet.
TEST(HTTP3StreamPriorities, PendingUpdatesAreBoundedAndTheLowestIDGoesFirst) {
    HTTP3StreamPriorities p;
    p.recordSentPriorityUpdate(0, StreamPriority(2, false));  // an open stream: never pending
    const std::uint64_t n = 4 * HTTP3StreamPriorities::maxPendingPriorityUpdates;
    for (std::uint64_t i = 1; i <= n; ++i) p.handlePriorityUpdate(4 * i, StreamPriority(1, true));
    const auto& pending = p.allPendingPriorityUpdates();
    EXPECT_EQ(pending.size(), HTTP3StreamPriorities::maxPendingPriorityUpdates);
    // With a limit of M, n is 4M, and the last M values of i survive. The lowest of these is 3M +
    // 1, so the first ID is four times that.
    EXPECT_EQ(pending.begin()->first, 4 * (n - HTTP3StreamPriorities::maxPendingPriorityUpdates + 1));
    EXPECT_EQ(pending.rbegin()->first, 4 * n);
    // The evicted updates leave no priority behind; the open stream keeps its own.
    EXPECT_EQ(p.allStreamPriorities().size(), HTTP3StreamPriorities::maxPendingPriorityUpdates + 1);
    // Stream 4 was dropped, so it reads as the default again.
    EXPECT_EQ(p.priority(4), StreamPriority(3, false));
    EXPECT_EQ(p.priority(0), StreamPriority(2, false));
    EXPECT_EQ(p.priority(4 * n), StreamPriority(1, true));
}

// Forgetting a stream clears its priority, its pending update and its active entry in one call.
// Stream 8 is there to show that other streams are left alone.
TEST(HTTP3StreamPriorities, AnEndedStreamIsForgottenEverywhere) {
    HTTP3StreamPriorities p;
    p.handlePriorityUpdate(4, StreamPriority(1, true));
    p.registerActiveResponseStream(4, StreamPriority(1, true));
    p.recordSentPriorityUpdate(8, StreamPriority(0, false));
    p.registerActiveResponseStream(8, StreamPriority(0, false));
    EXPECT_TRUE(p.hasPriority(4));
    p.forgetStream(4);
    p.forgetStream(12);  // never seen: nothing happens
    EXPECT_FALSE(p.hasPriority(4));
    EXPECT_TRUE(p.allPendingPriorityUpdates().empty());
    EXPECT_EQ(p.priorityOrderedStreamIDs(), (std::vector<std::uint64_t>{8}));
    p.forgetStream(8);
    EXPECT_TRUE(p.allStreamPriorities().empty());
    EXPECT_EQ(p.activeResponseStreamCount(), 0u);
}

}  // namespace
}  // namespace corvalis::http3
