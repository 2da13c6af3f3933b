// The real-time driver that the Windows demo runs the simulated unit on, against a real clock
// that the test moves itself: reads take their time-outs in real time, replies come after the
// real time they take, bytes that fell due meanwhile wait in the queue, Now and Sleep follow the
// real clock, and virtual time never runs ahead of real time once a call has returned.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/SerialApi.h"
#include "sim/RealTimeDriver.h"
#include "sim/ScriptedDevice.h"
#include "sim/SimSerialApi.h"
#include "sim/VirtualClock.h"

namespace {

using sim::Micros;

struct RealTimeRig : testing::Test {
    RealTimeRig() { serial.AddPort(u"COM7", device); }

    platform::Handle Open() {
        auto& s = driver.Serial();
        const platform::Handle h = s.CreateFileW(u"\\\\.\\COM7", platform::GENERIC_READ | platform::GENERIC_WRITE, 0,
                                                 platform::OPEN_EXISTING, 0);
        platform::CommTimeouts t{};
        t.ReadTotalTimeoutConstant = 1000;
        t.ReadTotalTimeoutMultiplier = 2;
        EXPECT_TRUE(s.SetCommTimeouts(h, t));
        return h;
    }
    Micros Slept() const {
        Micros total = 0;
        for (Micros s : sleeps) total += s;
        return total;
    }

    // The real clock: moves only when the driver sleeps (by what it asked, plus an overshoot,
    // or by half of it when the sleep wakes early), or when the test says that time passed.
    Micros real = 5'000'000;
    Micros overshoot = 0;
    bool wakeEarly = false;
    std::vector<Micros> sleeps;
    sim::VirtualClock clock;
    sim::ScriptedDevice device;
    sim::SimSerialApi serial{clock};
    sim::RealTimeDriver driver{clock, serial, [this] { return real; },
                               [this](Micros us) {
                                   sleeps.push_back(us);
                                   real += wakeEarly ? (us + 1) / 2 : us + overshoot;
                               }};
};

TEST_F(RealTimeRig, AReadThatNothingAnswersTakesItsTimeOutInRealTime) {
    const platform::Handle h = Open();
    const Micros before = driver.RealElapsed();
    std::uint8_t buf[10];
    std::uint32_t got = 99;
    ASSERT_TRUE(driver.Serial().ReadFile(h, buf, sizeof buf, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(driver.RealElapsed() - before, (1000 + 2 * 10) * 1000);
    EXPECT_EQ(clock.NowUs(), driver.RealElapsed());
}

TEST_F(RealTimeRig, AReplyComesAfterTheRealTimeItTakes) {
    device.Reply({'*', 'a'}, {0x06}, 50'000);
    const platform::Handle h = Open();
    const std::uint8_t ask[] = {'*', 'a'};
    std::uint32_t written = 0;
    ASSERT_TRUE(driver.Serial().WriteFile(h, ask, 2, &written));
    EXPECT_TRUE(sleeps.empty()) << "a write that fits the queue returns at once";
    const Micros before = driver.RealElapsed();
    std::uint8_t reply = 0;
    std::uint32_t got = 0;
    ASSERT_TRUE(driver.Serial().ReadFile(h, &reply, 1, &got));
    ASSERT_EQ(got, 1u);
    EXPECT_EQ(reply, 0x06);
    // Two bytes out and one back at 9600 baud, the USB latencies, and the unit's 50 ms.
    const Micros took = driver.RealElapsed() - before;
    EXPECT_GE(took, 50'000);
    EXPECT_LT(took, 60'000);
    EXPECT_EQ(clock.NowUs(), driver.RealElapsed());
}

TEST_F(RealTimeRig, BytesThatFellDueWhileTheProgramWasBusyWaitInTheQueue) {
    const platform::Handle h = Open();
    device.SendAfter(30'000, {1, 2, 3});
    real += 40'000;  // the program was busy, say drawing its window
    platform::ComStat stat{};
    std::uint32_t errors = 0;
    ASSERT_TRUE(driver.Serial().ClearCommError(h, &errors, &stat));
    EXPECT_EQ(stat.cbInQue, 3u);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(clock.NowUs(), driver.RealElapsed());
}

TEST_F(RealTimeRig, NowAndSleepFollowTheRealClock) {
    platform::Clock& c = driver.Clock();
    EXPECT_EQ(c.Now().us, 0);
    real += 1234;
    EXPECT_EQ(c.Now().us, 1234);
    // A sleep that wakes early sleeps the rest; one that wakes late leaves the clock at the
    // real time.
    wakeEarly = true;
    c.Sleep(100);
    EXPECT_GE(Slept(), 100'000);
    EXPECT_GE(sleeps.size(), 2u);
    EXPECT_GE(driver.RealElapsed(), 1234 + 100'000);
    EXPECT_EQ(c.Now().us, driver.RealElapsed());
    wakeEarly = false;
    overshoot = 7'000;
    const Micros before = driver.RealElapsed();
    c.Sleep(10);
    EXPECT_EQ(driver.RealElapsed() - before, 17'000);
    EXPECT_EQ(c.Now().us, driver.RealElapsed());
}

}  // namespace
