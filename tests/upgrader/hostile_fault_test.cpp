// Hostile devices, in virtual time: from a random byte of its line on, the unit (as the PC sees
// it) or the module (as the unit sees it) answers random bytes at random times, garbles its
// answers, stays silent, or floods, for up to ten seconds, and then falls silent. Whatever it
// does, every run ends with the last line of one of the endings, within the procedure's waits,
// with the port closed and the button enabled; and "Operation completed" only when the module's
// flash holds the image, unless bytes made up while the agent ran stood in for its answers (see
// below). The image table runs over the small stand-ins, so a run takes milliseconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "UpgraderRig.h"
#include "sim/HostileDevice.h"
#include "sim/SimGnssModule.h"
#include "sim/SimTovrel.h"

namespace upgtest {
namespace {

// A run may take kSmallRoadMaxMs: a device that keeps sending can hold a wait only while it is
// hostile, so a hostile run may take that and the hostile time.
const sim::HostilePlan kNever{};  // fromByte 0: a wrapper that only counts

// A healthy unit and module, one of them behind a hostile wrapper, on the rig's port.
struct HostileRun {
    HostileRun(const sim::HostilePlan& unitPlan, const sim::HostilePlan& modulePlan)
        : hostileModule(module, modulePlan), hostileUnit(unit, unitPlan) {
        unit.AttachModule(hostileModule);
        rig.Attach(hostileUnit);
        rig.pump.costUs = 1000;
        TForm1& f = rig.Form();
        f.Memo1.OnChangeTracking = [this, &f] {
            f.Memo1ChangeTracking();
            const int n = f.Memo1.Lines.Count();
            if (n > 0 && f.Memo1.Lines[n - 1] == u"Waiting for Syncblock...") agentAt = rig.clock.NowUs();
        };
    }
    Lines Click() {
        rig.Form().Button1.Click();
        return rig.MemoLines();
    }
    sim::SimGnssModule module{SmallRowTwoModule()};
    sim::HostileModule hostileModule;
    sim::SimTovrel unit{sim::TovrelScenario::Binary()};
    sim::HostileDevice hostileUnit;
    Rig rig{SmallImages()};
    sim::Micros agentAt = -1;  // from here on the agent runs, and it echoes nothing
};

const char* KindName(sim::Hostility k) {
    switch (k) {
        case sim::Hostility::Garble: return "garble";
        case sim::Hostility::Random: return "random";
        case sim::Hostility::Silent: return "silent";
        case sim::Hostility::Flood: return "flood";
    }
    return "?";
}

// The bytes each line had carried by the start of every step of a healthy run (each memo line),
// and by its end: a plan turns at a byte within a step drawn at random, so that short steps are
// met as often as the flash write, or (one in ten) after the end, so that it never turns.
struct Steps {
    std::vector<std::uint64_t> unit{0}, module{0};
};
Steps HealthySteps() {
    HostileRun run(kNever, kNever);
    Steps steps;
    TForm1& f = run.rig.Form();
    const auto chained = f.Memo1.OnChangeTracking;
    const auto note = [](std::vector<std::uint64_t>& v, std::uint64_t bytes) {
        if (v.back() != bytes) v.push_back(bytes);  // lines logged together make one step
    };
    f.Memo1.OnChangeTracking = [&] {
        chained();
        note(steps.unit, run.hostileUnit.LineBytes());
        note(steps.module, run.hostileModule.LineBytes());
    };
    const Lines lines = run.Click();
    EXPECT_EQ(lines.back(), u"Operation completed") << Dump(lines);
    note(steps.unit, run.hostileUnit.LineBytes());
    note(steps.module, run.hostileModule.LineBytes());
    return steps;
}

sim::HostilePlan PlanFor(std::uint64_t seed, const std::vector<std::uint64_t>& steps) {
    sim::SeededRandom r(seed);
    const std::size_t i = static_cast<std::size_t>(r.Below(steps.size()));
    const std::uint64_t past = steps.back() + 1;
    if (i + 1 == steps.size() || r.Below(10) == 0) return sim::HostilePlan::FromSeed(seed, past, past);
    return sim::HostilePlan::FromSeed(seed, steps[i] + 1, steps[i + 1] + 1);
}

constexpr std::uint64_t kSeedsPerBlock = 50;

class Hostile : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(Hostile, EveryRunEndsAsAnEndingSaysAndNeverClaimsAFlashItDidNotWrite) {
    static const Steps healthy = HealthySteps();
    // The unit's line carries the module's bytes and its own.
    ASSERT_GT(healthy.module.back(), 0u);
    ASSERT_GT(healthy.unit.back(), healthy.module.back());
    const images::Image image = SmallImages().FirmwareImages[1];
    std::map<std::string, int> seen;  // kind and last line, for a failure's message
    int forged = 0;
    double mostOfBound = 0;

    for (std::uint64_t seed = GetParam() * kSeedsPerBlock + 1; seed <= (GetParam() + 1) * kSeedsPerBlock; ++seed) {
        const bool unitEnd = seed % 2 == 0;
        const sim::HostilePlan plan = PlanFor(seed, unitEnd ? healthy.unit : healthy.module);
        HostileRun run(unitEnd ? plan : kNever, unitEnd ? kNever : plan);
        const sim::HostileCore& hostile = unitEnd ? static_cast<const sim::HostileCore&>(run.hostileUnit)
                                                  : static_cast<const sim::HostileCore&>(run.hostileModule);
        const sim::Micros start = run.rig.clock.NowUs();
        const Lines lines = run.Click();
        const sim::Micros took = run.rig.clock.NowUs() - start;

        const std::string what = std::string(unitEnd ? "unit " : "module ") + KindName(plan.kind) + " from byte " +
                                 std::to_string(plan.fromByte) + (hostile.Turned() ? "" : " (never reached)") +
                                 " for " + std::to_string(plan.forUs / 1000) + " ms, seed " + std::to_string(seed);
        SCOPED_TRACE(what);
        ASSERT_FALSE(lines.empty());
        ++seen[std::string(KindName(plan.kind)) + ": " + Utf8(lines.back())];
        EXPECT_TRUE(EndingLastLines().count(lines.back())) << Dump(lines);
        const sim::Micros bound = (kSmallRoadMaxMs + (hostile.Turned() ? plan.forUs / 1000 : 0)) * 1000ll;
        EXPECT_LE(took, bound) << "took " << took / 1000 << " ms" << Dump(lines);
        mostOfBound = std::max(mostOfBound, static_cast<double>(took) / static_cast<double>(bound));

        TForm1& f = run.rig.Form();
        EXPECT_FALSE(run.rig.serial.IsPortOpen());
        EXPECT_FALSE(f.Device->Connected);
        EXPECT_TRUE(f.Button1.Enabled());
        EXPECT_FALSE(f.Running());
        EXPECT_EQ(f.ProgressBar1.Value(), 0);

        // The agent's answers are single bytes with no echo or sum, and a wait for one takes
        // the first that comes: bytes made up while the agent runs can stand for all of them
        // (a flood of random bytes holds every one). The protocol gives the program no way to
        // tell, so such a run may claim a flash it did not write; every other run may not.
        const Bytes flash = run.module.WrittenFlash();
        const bool written =
            run.module.Upgraded() && std::equal(image.begin(), image.end(), flash.begin(), flash.end());
        const bool madeUpForTheAgent = run.agentAt >= 0 && hostile.LastMadeUpAt() >= run.agentAt;
        if (lines.back() == u"Operation completed" && !written) {
            EXPECT_TRUE(madeUpForTheAgent) << "success reported, the flash holds " << flash.size() << " bytes"
                                           << Dump(lines);
            ++forged;
        }
        if (HasFailure()) break;
    }
    std::string summary;
    for (const auto& [k, n] : seen) summary += "  " + k + ": " + std::to_string(n) + "\n";
    RecordProperty("endings", summary);
    RecordProperty("forged_successes", forged);
    RecordProperty("longest_run_percent_of_bound", static_cast<int>(100 * mostOfBound));
    if (HasFailure()) ADD_FAILURE() << "runs so far:\n" << summary;
}

INSTANTIATE_TEST_SUITE_P(Seeds, Hostile, ::testing::Range<std::uint64_t>(0, 12),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                             return "Seeds" + std::to_string(info.param * kSeedsPerBlock + 1) + "To" +
                                    std::to_string((info.param + 1) * kSeedsPerBlock);
                         });

}  // namespace
}  // namespace upgtest
