#include <gtest/gtest.h>

#include <algorithm>

#include "corvalis/quic/endpoint/timer_manager.h"
#include "corvalis/quic/endpoint/timer_manager_wait.h"
#include "corvalis/quic/endpoint/timer_wheel.h"

namespace corvalis::quic {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Holds just what these tests need of a connection. The manager asks for the deadline anew each
// time, so a test can change it through the shared pointer without registering again. The
// established flag decides whether a due deadline is reported as lossDetection or as probe.
struct FakeConnection {
    ConnectionID id;
    std::optional<Instant> deadline;
    bool established = false;
    [[nodiscard]] const ConnectionID& sourceConnectionID() const { return id; }
    [[nodiscard]] std::optional<Instant> nextTimerDeadline(Instant) const { return deadline; }
    [[nodiscard]] bool isEstablished() const { return established; }
};

// The ID is the tag four times over, so different tags give different connections and the first
// byte of an ID gives the tag back.
std::shared_ptr<FakeConnection> connection(std::uint8_t tag, std::optional<Instant> deadline = std::nullopt,
                                           bool established = false) {
    const std::uint8_t bytes[] = {tag, tag, tag, tag};
    return std::make_shared<FakeConnection>(FakeConnection{ConnectionID(ByteSpan(bytes)), deadline, established});
}

using Manager = TimerManager<FakeConnection>;
using Kind = TimerEvent<FakeConnection>::Kind;
using Wheel = TimerWheel<FakeConnection>;

TEST(TimerWheelTest, SlotsFromTheCurrentTick) {
    struct Case {
        Duration delay;
        std::int64_t slot;
    };
    // 8 slots of 10 ms, at tick 3.
    const Case cases[] = {
        {milliseconds(25), 5},
        {milliseconds(5), 4},
        {Duration::zero(), 4},
        {-seconds(1), 4},
        {milliseconds(100), 5},  // 10 ticks wrap around the wheel
        {milliseconds(80), 3},   // a whole turn lands on the current slot
        {milliseconds(19), 4},
        {std::chrono::nanoseconds(19'999'999), 4},  // whole milliseconds, rounded toward zero
        {Duration::max(), (3 + (Duration::max().count() / 1'000'000 / 10) % 8) % 8},
        {Duration::min(), 4},
    };
    // The slot is (current tick + whole ticks of delay) % 8, with at least one tick of delay. From
    // tick 3, 25 ms is 2 ticks and gives 5; 5 ms is 0 ticks, raised to 1, and gives 4; 100 ms
    // gives 13 % 8 = 5. Rounding 19'999'999 ns up to 20 ms would give 5 instead of 4.
    Wheel wheel(8, milliseconds(10));
    for (int i = 0; i < 3; ++i) wheel.tick();
    ASSERT_EQ(wheel.currentTick(), 3);
    for (const Case& c : cases) EXPECT_EQ(wheel.slotFor(c.delay), c.slot) << c.delay.count();
}

TEST(TimerWheelTest, TickDurationsBelowOneMillisecondCountAsOneTick) {
    // Such a wheel puts every delay one tick ahead. Merely raising the tick to 1 ms would fail
    // here: 100 s would be 100000 ticks, and 100000 % 8 is slot 0, not 1.
    for (Duration tick : {Duration::zero(), Duration(999'999), Duration(-seconds(5)), Duration::min()}) {
        Wheel wheel(8, tick);
        EXPECT_EQ(wheel.slotFor(seconds(100)), 1);
        EXPECT_EQ(wheel.slotFor(Duration::max()), 1);
    }
    // The longest delay divided by an equally long tick is exactly one tick. With 1 ms ticks the
    // same delay is 9223372036854 ticks, which is slot 2806 of 4096.
    Wheel huge(3, Duration::max());
    EXPECT_EQ(huge.slotFor(Duration::max()), 1);
    Wheel hugeWheel(std::int64_t{1} << 12, milliseconds(1));
    EXPECT_EQ(hugeWheel.slotFor(Duration::max()), (Duration::max().count() / 1'000'000) % (std::int64_t{1} << 12));
}

TEST(TimerWheelTest, TickEmptiesSlotsInOrderAndWraps) {
    Wheel wheel(4, milliseconds(10));
    auto a = connection(1), b = connection(2), c = connection(3);
    wheel.addTimer(a, milliseconds(10));  // slot 1
    wheel.addTimer(b, milliseconds(10));  // slot 1
    wheel.addTimer(c, milliseconds(30));  // slot 3
    wheel.addTimer(a, milliseconds(20));  // slot 2: the timer in slot 1 stays
    wheel.addTimer(b, milliseconds(10));  // slot 1 again: replaces, no duplicate

    struct Step {
        std::int64_t slot;
        std::vector<std::uint8_t> due;
    };
    // Each tick hands out the current slot and then moves on, so the first one yields slot 0,
    // which is empty. The second visit to slot 1 finds nothing, which shows that a tick clears
    // what it returns.
    const Step steps[] = {{0, {}}, {1, {1, 2}}, {2, {1}}, {3, {3}}, {0, {}}, {1, {}}};
    for (const Step& s : steps) {
        EXPECT_EQ(wheel.currentTick(), s.slot);
        std::vector<std::uint8_t> due;
        for (auto& connection : wheel.tick()) due.push_back(connection->id.bytes()[0]);
        // Sorted so that the test does not depend on the order within a slot.
        std::sort(due.begin(), due.end());
        EXPECT_EQ(due, s.due);
    }
}

TEST(TimerWheelTest, RemoveTakesTheConnectionOutOfEverySlot) {
    Wheel wheel(4, milliseconds(10));
    auto a = connection(1), b = connection(2);
    wheel.addTimer(a, milliseconds(10));
    wheel.addTimer(a, milliseconds(20));
    wheel.addTimer(b, milliseconds(20));
    wheel.removeTimer(a);
    wheel.removeTimer(connection(9));  // never added: nothing happens
    // Slot 1 held only a. Slot 2 held both, so b staying there shows that the removal goes by
    // connection and does not clear the slot.
    EXPECT_EQ(wheel.slotCount(1), 0u);
    EXPECT_EQ(wheel.slotCount(2), 1u);
}

TEST(TimerWheelTest, RefusesAWheelWithoutSlots) {
    EXPECT_THROW(Wheel(0, milliseconds(1)), std::invalid_argument);
    EXPECT_THROW(Wheel(-1, milliseconds(1)), std::invalid_argument);
    EXPECT_THROW(Wheel(std::numeric_limits<std::int64_t>::min(), milliseconds(1)), std::invalid_argument);
    // The smallest wheel allowed: with one slot, every position modulo 1 is 0, so a tick ends
    // where it began.
    Wheel one(1, milliseconds(1));
    EXPECT_EQ(one.slotFor(seconds(5)), 0);
    EXPECT_TRUE(one.tick().empty());
    EXPECT_EQ(one.currentTick(), 0);
}

TEST(TimerManagerTest, EmptyOrAllClosedGivesNothing) {
    ManualClock clock;
    Manager manager(seconds(30), clock);
    EXPECT_EQ(manager.nextDeadline(), std::nullopt);
    EXPECT_TRUE(manager.processTimers(clock.now() + seconds(100)).empty());
    auto a = connection(1, clock.now());
    manager.register_(a);
    manager.markClosed(*a);
    EXPECT_EQ(manager.nextDeadline(), std::nullopt);
    // Both the connection's own deadline and the 30 s idle deadline lie before this instant, so
    // only the closed mark keeps the result empty. The entry still counts as a connection, but not
    // as an active one.
    EXPECT_TRUE(manager.processTimers(clock.now() + seconds(100)).empty());
    EXPECT_EQ(manager.connectionCount(), 1);
    EXPECT_EQ(manager.activeConnectionCount(), 0);
}

TEST(TimerManagerTest, EventsForOneConnection) {
    // Idle timeout 30 s, registered at t0; processTimers at `at`.
    struct Case {
        const char* name;
        std::optional<Duration> ownDeadline;  // from t0
        bool established;
        Duration at;
        std::optional<Kind> event;
    };
    // A deadline equal to now is already due. The idle timeout is looked at first and hides the
    // connection's own timer: at 31 s both the 5 s and the 30 s deadline have passed, yet one
    // event comes out. The minimum is halved to keep t0 plus the delay away from the end of the
    // range.
    const Case cases[] = {
        {"nothing due", seconds(5), false, seconds(4), std::nullopt},
        {"own deadline equal to now", seconds(5), false, seconds(5), Kind::probe},
        {"own deadline due, established", seconds(5), true, seconds(6), Kind::lossDetection},
        {"idle deadline equal to now", std::nullopt, false, seconds(30), Kind::idleTimeout},
        {"both due: only idle", seconds(5), true, seconds(31), Kind::idleTimeout},
        {"no own deadline, idle not due", std::nullopt, true, seconds(29), std::nullopt},
        {"own deadline far in the past", Duration::min() / 2, true, Duration::zero(), Kind::lossDetection},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        const Instant t0 = clock.now();
        Manager manager(seconds(30), clock);
        auto a = connection(1, c.ownDeadline ? std::optional<Instant>(t0 + *c.ownDeadline) : std::nullopt, c.established);
        manager.register_(a);
        const auto events = manager.processTimers(t0 + c.at);
        if (!c.event) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        // Stops here on a wrong count, since the next lines index the first event.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, *c.event);
        EXPECT_EQ(events[0].connection, a);
    }
}

TEST(TimerManagerTest, IdleTimeoutClosesTheEntryForGood) {
    ManualClock clock;
    Manager manager(seconds(30), clock);
    auto a = connection(1, clock.now() + seconds(5));
    manager.register_(a);
    const Instant late = clock.now() + seconds(40);
    // Reporting the idle timeout also closes the entry, so the same instant gives nothing the
    // second time.
    ASSERT_EQ(manager.processTimers(late).size(), 1u);
    EXPECT_TRUE(manager.processTimers(late).empty());
    EXPECT_EQ(manager.nextDeadline(), std::nullopt);
    EXPECT_EQ(manager.activeConnectionCount(), 0);
    EXPECT_EQ(manager.connectionCount(), 1);
    manager.recordActivity(*a);  // a closed entry stays closed
    EXPECT_EQ(manager.activeConnectionCount(), 0);
    clock.advance(seconds(50));
    manager.register_(a);  // registering again opens it with fresh activity
    EXPECT_EQ(manager.activeConnectionCount(), 1);
    // The connection's own deadline, t0 + 5 s, is long past at t0 + 50 s but is still returned as
    // it is, not moved up to now. Once it is reset, the idle deadline of t0 + 80 s is what
    // remains.
    EXPECT_EQ(manager.nextDeadline(), a->deadline);
    a->deadline.reset();
    EXPECT_EQ(manager.nextDeadline(), clock.now() + seconds(30));
    manager.unregister(*a);
    EXPECT_EQ(manager.connectionCount(), 0);
    EXPECT_EQ(a.use_count(), 1);  // the manager let go of it
}

TEST(TimerManagerTest, NextDeadlineIsTheEarliestOfAllOpenConnections) {
    ManualClock clock;
    const Instant t0 = clock.now();
    Manager manager(seconds(30), clock);
    auto a = connection(1, t0 + seconds(50));  // later than its idle deadline (t0 + 30 s)
    auto b = connection(2, t0 + seconds(40));
    auto c = connection(3, t0 + seconds(2));
    // Registration starts the idle span, so a idles out at t0 + 30 s, while b and c, registered 5
    // s later, do so at t0 + 35 s. The effective deadlines are therefore 30 s for a, 35 s for b
    // and 2 s for c.
    manager.register_(a);
    clock.advance(seconds(5));
    manager.register_(b);
    manager.register_(c);
    EXPECT_EQ(manager.nextDeadline(), t0 + seconds(2));
    manager.markClosed(*c);
    EXPECT_EQ(manager.nextDeadline(), t0 + seconds(30));
    clock.advance(seconds(10));
    manager.recordActivity(*a);  // a's idle deadline moves to t0 + 45 s
    // With a moved to 45 s, b's idle deadline is now the earliest, ahead of b's own at 40 s.
    EXPECT_EQ(manager.nextDeadline(), t0 + seconds(35));
}

TEST(TimerManagerTest, UnknownConnectionsChangeNothing) {
    ManualClock clock;
    Manager manager(seconds(30), clock);
    auto a = connection(1), stranger = connection(2);
    manager.register_(a);
    // None of these calls may create an entry for the stranger or touch that of a.
    manager.recordActivity(*stranger);
    manager.markClosed(*stranger);
    manager.unregister(*stranger);
    EXPECT_EQ(manager.connectionCount(), 1);
    EXPECT_EQ(manager.activeConnectionCount(), 1);
}

TEST(TimerManagerTest, ZeroIdleTimeoutIsOff) {
    // As max_idle_timeout 0 on the wire (RFC 9000 section 10.1): no idle deadline at all, only the
    // connection's own timers.
    ManualClock clock;
    Manager manager(Duration::zero(), clock);
    EXPECT_FALSE(manager.idleTimeoutEnabled());
    auto a = connection(1, clock.now() + seconds(10), true);
    auto b = connection(2);
    manager.register_(a);
    manager.register_(b);
    EXPECT_EQ(manager.nextDeadline(), clock.now() + seconds(10));
    EXPECT_TRUE(manager.processTimers(clock.now()).empty());
    // A year on, b still yields nothing, as it has neither kind of deadline. The event for a
    // leaves its entry open, unlike an idle timeout, so both stay active.
    const auto events = manager.processTimers(clock.now() + std::chrono::hours(24 * 365));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::lossDetection);
    EXPECT_EQ(events[0].connection, a);
    EXPECT_EQ(manager.activeConnectionCount(), 2);
    a->deadline.reset();
    EXPECT_EQ(manager.nextDeadline(), std::nullopt);
}

TEST(TimerManagerTest, ExtremeIdleTimeoutsSaturate) {
    // One second before the end of the range, adding the longest timeout would overflow; the
    // deadline stops at the last instant instead, and is not yet due one nanosecond earlier.
    ManualClock clock(Instant::max() - seconds(1));
    Manager manager(Duration::max(), clock);
    auto a = connection(1);
    manager.register_(a);
    EXPECT_EQ(manager.nextDeadline(), Instant::max());
    EXPECT_TRUE(manager.processTimers(Instant::max() - std::chrono::nanoseconds(1)).empty());
    ManualClock early(Instant::min() + seconds(1));
    // A negative timeout is not taken as off, as zero is. The sum would fall below the range, so
    // it stops at the first instant, where the entry is already due.
    Manager negative(Duration::min(), early);
    negative.register_(a);
    EXPECT_EQ(negative.nextDeadline(), Instant::min());
    EXPECT_EQ(negative.processTimers(Instant::min()).size(), 1u);
}

TEST(TimerManagerTest, WaitForNextTimerProcessesADeadlineThatPassed) {
    ManualClock clock;
    Manager manager(seconds(30), clock);
    // The deadline equals the clock's present, so the wait can finish although nothing advances
    // the manual clock.
    auto a = connection(1, clock.now(), true);
    manager.register_(a);
    asio::io_context io;
    std::vector<TimerEvent<FakeConnection>> events;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { events = co_await waitForNextTimer(manager); },
                   asio::detached);
    // The five seconds are only an upper limit, as run_for returns once the loop has no work left.
    // The coroutine refers to locals of this test, so it has to run while they are in scope.
    io.run_for(seconds(5));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::lossDetection);
}

}  // namespace
}  // namespace corvalis::quic
