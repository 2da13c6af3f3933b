/*
 * Checks VirtualClock, a simulated time source that runs scheduled callbacks in order while time
 * is moved forward by AdvanceTo, Advance, Sleep or RunUntil. Events scheduled from inside a
 * running event join the same pass, an event scheduled for the past runs without moving time back,
 * and a nested advance from inside an event can leave the clock later than the outer target. The
 * clock is also read through its Scheduler interface and its platform clock reading, and both must
 * report the same current time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/VirtualClock.h"

namespace sim {
namespace {

// Ties at 100 keep scheduling order (a before A); B and P, added while b runs at 200, run before
// c, P despite its earlier time; x at 301 lies past the target and stays queued.
TEST(VirtualClock, RunsEventsInTimeThenSchedulingOrder) {
    VirtualClock clock;
    std::string order;
    clock.At(300, [&] { order += 'c'; });
    clock.At(100, [&] { order += 'a'; });
    clock.At(200, [&] {
        order += 'b';
        // Scheduled by an event for the same time (and for the past): both still run in this call.
        clock.At(200, [&] { order += 'B'; });
        clock.At(50, [&] { order += 'P'; });
    });
    clock.At(100, [&] { order += 'A'; });
    clock.At(301, [&] { order += 'x'; });
    clock.AdvanceTo(300);
    EXPECT_EQ(order, "aAbBPc");
    EXPECT_EQ(clock.NowUs(), 300);
    EXPECT_EQ(clock.PendingEvents(), 1u);
    EXPECT_EQ(clock.NextEventTime(), 301);
}

TEST(VirtualClock, EventSeesItsOwnTime) {
    VirtualClock clock;
    std::vector<Micros> seen;
    const Scheduler& sched = clock;
    clock.At(1500, [&] { seen.push_back(sched.Now()); });
    clock.At(2500, [&] { seen.push_back(sched.Now()); });
    // Advance is relative: from 0 it moves to 5000, and each event observes its own scheduled time
    // while it runs.
    clock.Advance(5000);
    EXPECT_EQ(seen, (std::vector<Micros>{1500, 2500}));
    EXPECT_EQ(clock.Now().us, 5000);  // the platform clock reads the same time
}

TEST(VirtualClock, SleepCallsHookBeforeTimeMoves) {
    VirtualClock clock;
    std::vector<std::pair<std::uint32_t, Micros>> hooks;
    // The hook records the clock reading, showing it runs while time is still 0 for Sleep(40);
    // Sleep(0) still calls it.
    clock.OnSleep = [&](std::uint32_t ms) { hooks.emplace_back(ms, clock.NowUs()); };
    bool ran = false;
    clock.At(40'000, [&] { ran = true; });
    clock.Sleep(40);
    EXPECT_TRUE(ran);
    EXPECT_EQ(clock.NowUs(), 40'000);
    clock.Sleep(0);
    ASSERT_EQ(hooks.size(), 2u);
    EXPECT_EQ(hooks[0], (std::pair<std::uint32_t, Micros>{40, 0}));
    EXPECT_EQ(hooks[1], (std::pair<std::uint32_t, Micros>{0, 40'000}));
}

TEST(VirtualClock, ReentrantAdvanceNeverMovesTimeBackwards) {
    VirtualClock clock;
    std::string order;
    // This event's nested AdvanceTo(50) runs b and c before it returns, so the outer AdvanceTo(40)
    // ends at 50 rather than 40, and d at 60 waits for the next advance.
    clock.At(10, [&] {
        order += 'a';
        clock.AdvanceTo(50);  // an event that sleeps
        order += 'A';
    });
    clock.At(30, [&] { order += 'b'; });
    clock.At(45, [&] { order += 'c'; });
    clock.At(60, [&] { order += 'd'; });
    clock.AdvanceTo(40);
    EXPECT_EQ(order, "abcA");
    EXPECT_EQ(clock.NowUs(), 50);
    clock.AdvanceTo(60);
    EXPECT_EQ(order, "abcAd");
}

TEST(VirtualClock, RunUntilStopsAtThePredicateOrTheLimit) {
    VirtualClock clock;
    int n = 0;
    for (Micros t = 100; t <= 1000; t += 100) clock.At(t, [&] { ++n; });
    EXPECT_TRUE(clock.RunUntil([&] { return n == 3; }, 10'000));
    EXPECT_EQ(clock.NowUs(), 300);
    // With the limit 650, events at 400, 500 and 600 run, the predicate never holds, and time
    // stops at the limit rather than at the last event.
    EXPECT_FALSE(clock.RunUntil([&] { return n == 100; }, 650));
    EXPECT_EQ(n, 6);
    EXPECT_EQ(clock.NowUs(), 650);
    EXPECT_TRUE(clock.RunUntil([] { return true; }, 0));  // already true: time stays
    EXPECT_EQ(clock.NowUs(), 650);
}

}  // namespace
}  // namespace sim
