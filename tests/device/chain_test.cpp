// The whole road of a module query, in virtual time: the device object finds and connects the
// simulated unit, switches it into pass-through, asks the simulated module behind it for its
// firmware, and brings the unit back to command mode.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "PassScript.h"
#include "sim/SimGnssModule.h"
#include "sim/SimTovrel.h"

using namespace passtest;

namespace {

// Connects the module to the unit, puts the unit on COM3, lists COM3 in the registry, then builds
// the device object. Members are built in declaration order, so clock and serial exist before
// platform, and dev, declared last, is destroyed first.
struct ChainBench {
    ChainBench(sim::TovrelScenario unitScenario, sim::ModuleScenario moduleScenario)
        : module(std::move(moduleScenario)), unit(std::move(unitScenario)) {
        unit.AttachModule(module);
        serial.AddPort(u"COM3", unit);
        // EXPECT rather than ASSERT, because this runs in a constructor; a failure is recorded and
        // the bench is still built.
        EXPECT_TRUE(ListUnitPort(registry, "COM3"));
        dev = std::make_unique<PemsatTovrel>(platform);
    }
    // Reads virtual time in sim::Micros through the clock's Scheduler base; the wait bound below
    // uses this value.
    sim::Micros Now() const { return static_cast<const sim::Scheduler&>(clock).Now(); }

    sim::VirtualClock clock;
    sim::SimSerialApi serial{clock};
    platform::MemoryRegistry registry;
    platform::MemoryWmi wmi;
    TickPump pump{clock};
    platform::Platform platform{serial, registry, wmi, clock, pump};
    sim::SimGnssModule module;
    sim::SimTovrel unit;
    std::unique_ptr<PemsatTovrel> dev;  // last: it disconnects before the line goes
};

// A binary unit scenario with only the divisor replaced; per the cases below, 104 pairs with
// 115200 and 208 with 57600.
sim::TovrelScenario UnitWithDivisor(std::uint16_t divisor) {
    sim::TovrelScenario s = sim::TovrelScenario::Binary();
    s.divisor = divisor;
    return s;
}

}  // namespace

TEST(Chain, ModuleAnswersThroughTheUnit) {
    ChainBench b(UnitWithDivisor(104), sim::ModuleScenario{});

    ASSERT_TRUE(b.dev->Connect(true, false, false, true));
    ASSERT_TRUE(b.dev->BinaryLinkUp);
    ASSERT_TRUE(b.dev->CanSwitchBaud);
    ASSERT_TRUE(b.dev->EnterGpsPassThrough(false));
    EXPECT_EQ(b.dev->GpsBaud, 115200u);
    EXPECT_TRUE(b.unit.InPassThrough());

    ASSERT_TRUE(b.dev->SendNmea("$PMTK605"));
    std::string line;
    ASSERT_TRUE(b.dev->WaitForNmea("$PMTK705", line, 1000));
    std::string release, build, model;
    PemsatTovrel::GetNmeaField(line, 1, release);
    PemsatTovrel::GetNmeaField(line, 2, build);
    PemsatTovrel::GetNmeaField(line, 3, model);
    EXPECT_EQ(release, "AXN_3.8_3333_15110900");
    EXPECT_EQ(build, "0002");
    EXPECT_EQ(model, "Quectel-L86");
    EXPECT_EQ(b.module.Stats().pmtk605Answered, 1u);
    EXPECT_EQ(b.module.Stats().bytesGarbled, 0u);

    ASSERT_TRUE(b.dev->LeaveGpsPassThrough());
    EXPECT_TRUE(b.unit.InCommandMode());
    // After leaving pass-through, the host line stays at the module's 115200 instead of going back
    // to a lower rate.
    EXPECT_EQ(b.serial.CurrentBaud(), 115200u);  // the command link goes on at the module's rate

    ASSERT_TRUE(b.dev->Disconnect());
    EXPECT_FALSE(b.serial.IsPortOpen());
    EXPECT_TRUE(b.unit.InPassThrough());  // "*b" on the way out
    const std::string letters = b.unit.CommandLetters();
    // The last four letters the unit received must be "kbab"; the full string is printed on
    // failure.
    EXPECT_EQ(letters.substr(letters.size() - 4), "kbab") << letters;
}

// module edits a default ModuleScenario; answered is the result WaitForNmea must return.
struct ChainCase {
    const char* name;
    std::uint16_t divisor;
    std::function<void(sim::ModuleScenario&)> module;
    bool answered;
};

TEST(Chain, ModuleBehaviourThroughTheUnit) {
    const ChainCase cases[] = {
        {"background traffic", 104, [](sim::ModuleScenario& m) { m.backgroundPeriodMs = 100; }, true},
        {"flood", 104, [](sim::ModuleScenario& m) { m.flood = true; }, true},
        {"noise before the reply", 104, [](sim::ModuleScenario& m) { m.noiseBeforeReply = "\x01\xFE$PM"; }, true},
        {"split reply", 104,
         [](sim::ModuleScenario& m) {
             m.replySplitAt = 20;
             m.replySplitPauseMs = 300;
         },
         true},
        {"lower-case digits", 104, [](sim::ModuleScenario& m) { m.replyChecksum = sim::NmeaChecksumStyle::LowerCase; },
         true},
        {"wrong checksum", 104, [](sim::ModuleScenario& m) { m.replyChecksum = sim::NmeaChecksumStyle::Wrong; }, false},
        {"no star", 104, [](sim::ModuleScenario& m) { m.replyChecksum = sim::NmeaChecksumStyle::NoStar; }, false},
        {"silent module", 104, [](sim::ModuleScenario& m) { m.answerPmtk605 = false; }, false},
        {"endless reply", 104, [](sim::ModuleScenario& m) { m.replyEndless = true; }, false},
        // The unit reports 9600 while the module runs at 115200: the query arrives as garbage.
        {"rates disagree", 1249, [](sim::ModuleScenario&) {}, false},
        {"module at 57600", 208, [](sim::ModuleScenario& m) { m.nmeaBaud = 57600; }, true},
    };
    // Each case builds a fresh bench, so no unit, module or clock state carries over. An ASSERT
    // failure ends the whole loop at that case.
    for (const ChainCase& c : cases) {
        sim::ModuleScenario m;
        c.module(m);
        ChainBench b(UnitWithDivisor(c.divisor), m);
        ASSERT_TRUE(b.dev->Connect(true, false, false, true)) << c.name;
        ASSERT_TRUE(b.dev->EnterGpsPassThrough(false)) << c.name;
        ASSERT_TRUE(b.dev->SendNmea("$PMTK605")) << c.name;
        std::string line;
        const sim::Micros start = b.Now();
        EXPECT_EQ(b.dev->WaitForNmea("$PMTK705", line, 1000), c.answered) << c.name;
        // The wait may run at most 1 ms past its 1000 ms limit, even when the module floods or
        // never ends its reply.
        EXPECT_LE(b.Now() - start, 1'001'000) << c.name;
        // Whatever the module did, the unit comes back.
        EXPECT_TRUE(b.dev->LeaveGpsPassThrough()) << c.name;
        EXPECT_TRUE(b.unit.InCommandMode()) << c.name;
        EXPECT_TRUE(b.dev->Disconnect()) << c.name;
    }
}

// ResetGps is sent while in pass-through. The 10,000 µs advance lets the scheduled traffic reach
// the module before its reset count is read. The rate change happens after leaving, and the unit's
// divisor must become 208.
TEST(Chain, ModuleResetAndRateOnTheUnit) {
    ChainBench b(UnitWithDivisor(104), sim::ModuleScenario{});
    ASSERT_TRUE(b.dev->Connect(true, false, false, true));
    ASSERT_TRUE(b.dev->EnterGpsPassThrough(false));
    const auto resetsBefore = b.module.Stats().resets;
    EXPECT_TRUE(b.dev->ResetGps());
    b.clock.Advance(10'000);
    EXPECT_EQ(b.module.Stats().resets, resetsBefore + 1);
    ASSERT_TRUE(b.dev->LeaveGpsPassThrough());
    EXPECT_TRUE(b.dev->SetGpsBaud(57600));
    EXPECT_EQ(b.unit.Divisor(), 208);
    EXPECT_TRUE(b.dev->Disconnect());
}
