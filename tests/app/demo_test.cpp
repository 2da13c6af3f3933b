// The demo's options, its log echo and verdict, and what each of its faults does to a run (on the
// virtual clock, through the same window and procedure).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "AppBench.h"
#include "app/Demo.h"
#include "upgrader/TForm1.h"

namespace {

using app::DemoFault;
using app::DemoOptions;

struct ParseCase {
    std::vector<std::string> args;
    bool ok;
    int row;
    std::optional<DemoFault> fault;
    bool headless;
};

TEST(DemoOptionsParse, AcceptsOneRowOneFaultAndHeadlessAndNothingElse) {
    const ParseCase cases[] = {
        {{}, true, 2, std::nullopt, false},
        {{"--row", "1"}, true, 1, std::nullopt, false},
        {{"--row=4", "--fault=wrong-echo", "--headless"}, true, 4, DemoFault::WrongEcho, true},
        {{"--fault", "no-cont-char", "--row", "3"}, true, 3, DemoFault::NoContChar, false},
        {{"--row", "0"}, false, 0, std::nullopt, false},
        {{"--row", "5"}, false, 0, std::nullopt, false},
        {{"--row", "22"}, false, 0, std::nullopt, false},
        {{"--row", " 2"}, false, 0, std::nullopt, false},
        {{"--row"}, false, 0, std::nullopt, false},
        {{"--row", "2", "--row", "3"}, false, 0, std::nullopt, false},
        {{"--fault", "melted"}, false, 0, std::nullopt, false},
        {{"--fault", "no-unit", "--fault", "wrong-echo"}, false, 0, std::nullopt, false},
        {{"--fault"}, false, 0, std::nullopt, false},
        {{"--baud", "9600"}, false, 0, std::nullopt, false},
        {{"row=2"}, false, 0, std::nullopt, false},
    };
    for (const ParseCase& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        DemoOptions o;
        std::string error;
        ASSERT_EQ(app::ParseDemoOptions(c.args, o, error), c.ok) << joined << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << joined;
            continue;
        }
        EXPECT_EQ(o.row, c.row) << joined;
        EXPECT_EQ(o.fault, c.fault) << joined;
        EXPECT_EQ(o.headless, c.headless) << joined;
    }
}

TEST(DemoOptionsParse, EveryFaultIsListedInTheHelpAndParsesByItsName) {
    DemoOptions o;
    std::string error;
    ASSERT_TRUE(app::ParseDemoOptions({"--help"}, o, error));
    EXPECT_TRUE(o.help);
    const std::string usage = app::DemoUsage("corvane-demo");
    for (const auto& f : app::DemoFaults()) {
        EXPECT_NE(usage.find(f.name), std::string::npos) << f.name;
        ASSERT_TRUE(app::ParseDemoOptions({"--fault", f.name}, o, error)) << f.name;
        EXPECT_EQ(o.fault, f.fault) << f.name;
    }
}

TEST(DemoDisplay, HeadlessOnlyWhenNeitherDisplayIsNamed) {
    EXPECT_TRUE(app::NoDisplayFound(nullptr, nullptr));
    EXPECT_TRUE(app::NoDisplayFound("", ""));
    EXPECT_FALSE(app::NoDisplayFound(":0", nullptr));
    EXPECT_FALSE(app::NoDisplayFound(nullptr, "wayland-0"));
    EXPECT_FALSE(app::NoDisplayFound("", "wayland-0"));
}

TEST(DemoDisplay, StartsQtOnlyOnADisplayThatAnswers) {
    struct Case {
        bool headless;
        const char* qtPlatform;
        const char* display;
        const char* wayland;
        bool xAnswers, waylandAnswers;
        std::string platform;
        std::vector<std::string> probed;
    };
    const Case cases[] = {
        {true, nullptr, ":99", nullptr, false, false, "offscreen", {}},
        {true, "xcb", ":0", nullptr, true, false, "offscreen", {}},
        {false, nullptr, ":0", nullptr, true, false, "xcb", {"x :0"}},
        {false, nullptr, ":99", nullptr, false, false, "", {"x :99"}},
        {false, nullptr, ":0", "wayland-0", true, true, "xcb", {"x :0"}},
        {false, nullptr, ":99", "wayland-0", false, true, "wayland", {"x :99", "wayland wayland-0"}},
        {false, nullptr, nullptr, "wayland-0", false, true, "wayland", {"wayland wayland-0"}},
        {false, nullptr, "", "wayland-9", false, false, "", {"wayland wayland-9"}},
        {false, nullptr, ":99", "wayland-9", false, false, "", {"x :99", "wayland wayland-9"}},
        // A platform the user chose is theirs to answer for.
        {false, "vnc", ":99", nullptr, false, false, "vnc", {}},
        {false, "", ":0", nullptr, true, false, "xcb", {"x :0"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> probed;
        const std::string platform = app::DemoQtPlatform(
            c.headless, c.qtPlatform, c.display, c.wayland,
            [&](const std::string& name) {
                probed.push_back("x " + name);
                return c.xAnswers;
            },
            [&](const std::string& name) {
                probed.push_back("wayland " + name);
                return c.waylandAnswers;
            });
        const std::string where = std::string(c.display ? c.display : "-") + " " + (c.wayland ? c.wayland : "-");
        EXPECT_EQ(platform, c.platform) << where;
        EXPECT_EQ(probed, c.probed) << where;
    }
}

TEST(DemoEcho, EachLineOnceInOrderAsUtf8AndTheWindowsOwnTrackingStillRuns) {
    framework::TMemo memo;
    memo.OnChangeTracking = [&memo] { memo.GoToTextEnd(); };
    std::vector<std::string> out;
    app::MemoEcho echo([&out](const std::string& line) { out.push_back(line); });
    echo.Attach(memo);

    memo.Lines.Add(u"Searching for Tovrel...");
    memo.Lines.Add(u"Inget svar från enhet");
    EXPECT_EQ(out, (std::vector<std::string>{"Searching for Tovrel...", "Inget svar fr\xC3\xA5n enhet"}));
    EXPECT_EQ(memo.GoToTextEndCount(), 2);

    // A new run clears the memo: its lines are echoed from the first again.
    memo.Lines.Clear();
    memo.Lines.Add(u"Searching for Tovrel...");
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(out.back(), "Searching for Tovrel...");
}

TEST(DemoVerdict, NeedsTheCompletedLineLastAndTheWholeImageInFlash) {
    const std::vector<std::uint8_t> image = {1, 2, 3, 4};
    const std::vector<std::u16string> done = {u"Flash writing completed!", u"Operation completed"};
    struct Case {
        std::vector<std::u16string> lines;
        std::vector<std::uint8_t> flash;
        bool ok;
    };
    const Case cases[] = {
        {done, {1, 2, 3, 4}, true},
        {done, {1, 2, 3, 5}, false},
        {done, {1, 2, 3}, false},
        {done, {1, 2, 3, 4, 0xFF}, false},
        {done, {}, false},
        {{u"Operation completed", u"Operation failed (DA)"}, {1, 2, 3, 4}, false},
        {{u"Operation completed "}, {1, 2, 3, 4}, false},
        {{}, {1, 2, 3, 4}, false},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(app::DemoSucceeded(c.lines, c.flash, image, &why), c.ok) << apptest::Utf8Lines(c.lines);
        EXPECT_EQ(why.empty(), c.ok);
    }
}

TEST(DemoVerdict, AFailedRunNamesItsLastLogLine) {
    const std::vector<std::uint8_t> image = {1, 2, 3, 4};
    std::string why;
    EXPECT_FALSE(app::DemoSucceeded({u"Searching for Tovrel...", u"Timeout, tog inte emot ACK (0x5A)"}, image, image, &why));
    EXPECT_NE(why.find("\"Timeout, tog inte emot ACK (0x5A)\""), std::string::npos) << why;
    EXPECT_FALSE(app::DemoSucceeded({}, image, image, &why));
    EXPECT_FALSE(why.empty());
}

TEST(DemoProgress, NewPercentagesAboveZeroAtMostOncePerInterval) {
    framework::TProgressBar bar;
    int earlier = 0;
    bar.OnChanged = [&earlier] { ++earlier; };
    std::int64_t now = 0;
    std::vector<int> out;
    app::ProgressEcho progress([&out](int percent) { out.push_back(percent); }, [&now] { return now; }, 5000);
    progress.Attach(bar);

    // A step sets the bar up: nothing has moved yet.
    bar.SetValue(0);
    bar.SetMin(0);
    bar.SetMax(316888);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(earlier, 3) << "the bar's earlier handler still runs";

    struct Step {
        std::int64_t atMs;
        double value;
        std::vector<int> printed;  // all printed so far
    };
    const Step steps[] = {
        {100, 1024, {}},                // below 1 %
        {200, 3169, {1}},               // the first move prints at once
        {3000, 31689, {1}},             // 10 %, but within the interval
        {5199, 50000, {1}},             // still within it
        {5200, 50000, {1, 15}},         // the interval is over: the position now
        {10200, 50100, {1, 15}},        // the same percentage again
        {10300, 316888, {1, 15, 100}},  // the end
        {20000, 400000, {1, 15, 100}},  // beyond the maximum reads as 100 %
        {20100, 0, {1, 15, 100}},       // reset for the next step prints nothing
        {30000, 158444, {1, 15, 100, 50}},
    };
    for (const Step& st : steps) {
        now = st.atMs;
        bar.SetValue(st.value);
        EXPECT_EQ(out, st.printed) << st.atMs << " ms, value " << st.value;
    }

    // A new range (the handshake's ten seconds) reads against its own bounds.
    now = 40000;
    bar.SetValue(0);
    bar.SetMax(10);
    bar.SetValue(2.5);
    EXPECT_EQ(out.back(), 25);
    // No range at all prints nothing.
    now = 50000;
    bar.SetMax(0);
    bar.SetValue(7);
    EXPECT_EQ(out.back(), 25);
}

// What each fault does to a whole run, through the demo's own unit, module and registry.
struct FaultCase {
    std::optional<DemoFault> fault;
    int row;
    std::u16string expectedLine;  // somewhere in the log
    std::u16string lastLine;
    bool succeeds;
};

class DemoRun : public testing::TestWithParam<FaultCase> {};

TEST_P(DemoRun, EndsAsTheFaultSays) {
    const FaultCase& c = GetParam();
    DemoOptions options;
    options.row = c.row;
    options.fault = c.fault;
    apptest::Bench bench(options);
    apptest::ClockedPump pump(bench.clock);
    const platform::Platform bundle = bench.Bundle(pump);
    TForm1 form(bundle, bench.targets);

    form.Button1Click();

    const auto& lines = form.Memo1.Lines.All();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.lastLine) << apptest::Utf8Lines(lines);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.expectedLine), lines.end()) << apptest::Utf8Lines(lines);
    const std::vector<std::uint8_t> flash = bench.Flash();
    EXPECT_EQ(app::DemoSucceeded(lines, flash, bench.Image()), c.succeeds);
    EXPECT_TRUE(form.Button1.Enabled());
    EXPECT_FALSE(bench.serial.IsPortOpen());
}

// A stable name: the fault's option name and the row, such as "wrong_echo_row2".
std::string FaultCaseName(const FaultCase& c) {
    std::string name = "none";
    for (const auto& f : app::DemoFaults())
        if (c.fault == f.fault) name = f.name;
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name + "_row" + std::to_string(c.row);
}

void PrintTo(const FaultCase& c, std::ostream* os) { *os << FaultCaseName(c); }

INSTANTIATE_TEST_SUITE_P(
    Faults, DemoRun,
    testing::Values(
        FaultCase{std::nullopt, 2, u"Product Model: M4125P", u"Operation completed", true},
        FaultCase{DemoFault::NoUnit, 2, u"Searching for Tovrel...",
                  u"No Tovrel was detected, make sure it's connected and try again.", false},
        FaultCase{DemoFault::UnitTooOld, 2, u"Tovrel 1.7 alpha 1 Logger",
                  u"You need to upgrade Tovrels firmware to 1.7 alpha 2 or later before using this software", false},
        FaultCase{DemoFault::NoModuleAnswer, 2, u"Identifying GPS/GNSS module...", u"Error identifying GPS/GNSS module",
                  false},
        FaultCase{DemoFault::NoHandshake, 2, u"Sending $PMTK180 enable programming mode command",
                  u"Error, no response from GPS/GNSS module, unable to enter programming mode", false},
        FaultCase{DemoFault::WrongEcho, 2, u"Successful transmission of CMD_Start", u"Operation failed (DA)", false},
        FaultCase{DemoFault::BadAgentChecksum, 2, u"Waiting for DA to report checksum...", u"Operation failed (DA)",
                  false},
        FaultCase{DemoFault::NoContChar, 2, u"CONT_CHAR not received, retry...", u"Operation completed", true},
        FaultCase{std::nullopt, 1, u"Product Model: M4125P-G", u"Operation completed", true}),
    [](const testing::TestParamInfo<FaultCase>& info) { return FaultCaseName(info.param); });

}  // namespace
