// The Windows clock: the performance counter, read as microseconds, and Sleep.
#include "platform/win/WinHeaders.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/win/WinClock.h"

namespace {

// Each of 100000 readings must be no earlier than the one before. After a 2 ms sleep, the clock
// must have passed the first reading.
TEST(WinClock, NeverGoesBackAndMovesOn) {
    platform::WinClock clock;
    const platform::TimePoint first = clock.Now();
    platform::TimePoint last = first;
    for (int i = 0; i < 100000; ++i) {
        const platform::TimePoint now = clock.Now();
        ASSERT_GE(now.us, last.us);
        last = now;
    }
    clock.Sleep(2);
    EXPECT_GT(clock.Now().us, first.us);
}

TEST(WinClock, SleepWaitsAtLeastTheTimeAsked) {
    platform::WinClock clock;
    // Zero is included; for it any non-negative elapsed time passes.
    for (std::uint32_t ms : {0u, 1u, 7u, 16u, 50u, 120u}) {
        SCOPED_TRACE(ms);
        const platform::TimePoint start = clock.Now();
        clock.Sleep(ms);
        // ms is widened to 64 bits before the multiplication, so the bound is computed in the same
        // type as the elapsed microseconds.
        EXPECT_GE(clock.Now().us - start.us, static_cast<std::int64_t>(ms) * 1000);
    }
}

// Microseconds of the clock are microseconds of the system's own steady clock.
TEST(WinClock, CountsInMicroseconds) {
    platform::WinClock clock;
    const auto steadyStart = std::chrono::steady_clock::now();
    const platform::TimePoint start = clock.Now();
    ::Sleep(300);
    const std::int64_t clockUs = clock.Now().us - start.us;
    const std::int64_t steadyUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - steadyStart).count();
    // Over a 300 ms sleep the two clocks may differ by up to 30 ms, and the clock must show at
    // least 300000 µs.
    EXPECT_NEAR(static_cast<double>(clockUs), static_cast<double>(steadyUs), 30000.0);
    EXPECT_GE(clockUs, 300000);
}

}  // namespace
