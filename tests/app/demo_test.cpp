// The demo's options, its log echo and verdict, the runner both platforms' demos share, and what
// each of its faults does to a run (on the virtual clock, through the same window and procedure).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "AppBench.h"
#include "app/Demo.h"
#include "app/DemoRunner.h"
#include "framework/Utf.h"
#include "framework/headless/HeadlessBackend.h"
#include "upgrader/TForm1.h"

namespace {

using app::DemoFault;
using app::DemoOptions;

struct ParseCase {
    // The arguments alone, with no program name in front, exactly as ParseDemoOptions receives
    // them.
    std::vector<std::string> args;
    // Whether parsing succeeds; row, fault and headless are compared only when it does, and are
    // not read otherwise.
    bool ok;
    int row;
    std::optional<DemoFault> fault;
    bool headless;
};

// No arguments gives row 2, no fault and a window. Both "--row 4" and "--row=4" forms parse. Rows
// outside 1 to 4 are rejected, as is " 2" with its leading space. A missing value, a repeated
// option, an unknown fault, an unknown option and a word without dashes are all rejected.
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
        // Joining the arguments with spaces labels each failure with its command line, because the
        // table rows have no names.
        for (const auto& a : c.args) joined += a + " ";
        DemoOptions o;
        std::string error;
        // ASSERT stops the loop at the first case whose outcome differs, so o is never compared
        // for a case that took the other path.
        ASSERT_EQ(app::ParseDemoOptions(c.args, o, error), c.ok) << joined << error;
        if (!c.ok) {
            // Every rejected command line must come with a message in error; the runner prints it
            // before the usage text.
            EXPECT_FALSE(error.empty()) << joined;
            continue;
        }
        EXPECT_EQ(o.row, c.row) << joined;
        EXPECT_EQ(o.fault, c.fault) << joined;
        EXPECT_EQ(o.headless, c.headless) << joined;
    }
}

// The one DemoOptions is reused for every parse. Each "--fault" parse must overwrite o.fault with
// the entry's own value, so this test checks every name in DemoFaults both ways: the name is in
// the usage text, and parsing the name gives back that entry's fault.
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

// The first argument holds an X display name such as ":0", the second a Wayland one. An empty
// string counts as unset, just as null does, so only two unset names give true.
TEST(DemoDisplay, HeadlessOnlyWhenNeitherDisplayIsNamed) {
    EXPECT_TRUE(app::NoDisplayFound(nullptr, nullptr));
    EXPECT_TRUE(app::NoDisplayFound("", ""));
    EXPECT_FALSE(app::NoDisplayFound(":0", nullptr));
    EXPECT_FALSE(app::NoDisplayFound(nullptr, "wayland-0"));
    EXPECT_FALSE(app::NoDisplayFound("", "wayland-0"));
}

// Headless always gives "offscreen" without probing, even with a platform named. Otherwise a
// non-empty named platform is returned unprobed, and an empty one counts as unset. After that, X
// is probed first and "xcb" wins without asking Wayland. Wayland is probed next and gives
// "wayland". When neither display answers, the result is empty. An empty X name is not probed at
// all.
TEST(DemoDisplay, StartsQtOnlyOnADisplayThatAnswers) {
    struct Case {
        bool headless;
        const char* qtPlatform;
        const char* display;
        const char* wayland;
        bool xAnswers, waylandAnswers;
        std::string platform;
        // The probes expected, in call order, each written as its kind and the display name it was
        // given.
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
        // Each probe records its call, so a case checks which displays were asked and in what
        // order, as well as the platform chosen.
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
        // The pair of display names labels a failure, with "-" for a null name.
        const std::string where = std::string(c.display ? c.display : "-") + " " + (c.wayland ? c.wayland : "-");
        EXPECT_EQ(platform, c.platform) << where;
        EXPECT_EQ(probed, c.probed) << where;
    }
}

TEST(DemoEcho, EachLineOnceInOrderAsUtf8AndTheWindowsOwnTrackingStillRuns) {
    framework::TMemo memo;
    // The window's own handler is installed before Attach. GoToTextEndCount reaching 2 shows that
    // Attach chains this handler and does not replace it.
    memo.OnChangeTracking = [&memo] { memo.GoToTextEnd(); };
    std::vector<std::string> out;
    app::MemoEcho echo([&out](const std::string& line) { out.push_back(line); });
    echo.Attach(memo);

    memo.Lines.Add(u"Searching for Tovrel...");
    memo.Lines.Add(u"Inget svar från enhet");
    // The å (U+00E5) in the UTF-16 line comes out as the two UTF-8 bytes C3 A5.
    EXPECT_EQ(out, (std::vector<std::string>{"Searching for Tovrel...", "Inget svar fr\xC3\xA5n enhet"}));
    EXPECT_EQ(memo.GoToTextEndCount(), 2);

    // A new run clears the memo: its lines are echoed from the first again.
    memo.Lines.Clear();
    // The echo does not skip a text it has sent before: after Clear the same first line is sent
    // again, making three in all.
    memo.Lines.Add(u"Searching for Tovrel...");
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(out.back(), "Searching for Tovrel...");
}

// Success needs the last log line to be exactly "Operation completed" and the flash to equal the
// image byte for byte and in length. One wrong byte fails, and so do a missing byte, an extra
// trailing 0xFF, an empty flash, a completed line that is not last, a trailing space and an empty
// log.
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
        // why stays empty on success and is filled on every failure.
        EXPECT_EQ(why.empty(), c.ok);
    }
}

TEST(DemoVerdict, AFailedRunNamesItsLastLogLine) {
    const std::vector<std::uint8_t> image = {1, 2, 3, 4};
    std::string why;
    // Here the flash equals the image, so only the log can fail the run, and why must quote its
    // last line inside double quotes.
    EXPECT_FALSE(app::DemoSucceeded({u"Searching for Tovrel...", u"Timeout, tog inte emot ACK (0x5A)"}, image, image, &why));
    EXPECT_NE(why.find("\"Timeout, tog inte emot ACK (0x5A)\""), std::string::npos) << why;
    // With no log at all there is no last line to quote, yet why must still say something.
    EXPECT_FALSE(app::DemoSucceeded({}, image, image, &why));
    EXPECT_FALSE(why.empty());
}

TEST(DemoProgress, NewPercentagesAboveZeroAtMostOncePerInterval) {
    framework::TProgressBar bar;
    int earlier = 0;
    bar.OnChanged = [&earlier] { ++earlier; };
    std::int64_t now = 0;
    std::vector<int> out;
    // The sink gets whole percentages, the clock gives milliseconds, and 5000 is the least gap in
    // milliseconds between two prints.
    app::ProgressEcho progress([&out](int percent) { out.push_back(percent); }, [&now] { return now; }, 5000);
    progress.Attach(bar);

    // A step sets the bar up: nothing has moved yet.
    bar.SetValue(0);
    bar.SetMin(0);
    bar.SetMax(316888);
    EXPECT_TRUE(out.empty());
    // Each of the three setters fired the bar's earlier handler once, so Attach chains it, and
    // these set-up changes printed nothing.
    EXPECT_EQ(earlier, 3) << "the bar's earlier handler still runs";

    struct Step {
        std::int64_t atMs;
        double value;
        std::vector<int> printed;  // all printed so far
    };
    // The percentage is rounded down against min..max. For example, 3169 / 316888 is 1.0003 % and
    // prints 1, while 50000 / 316888 is 15.78 % and prints 15. Prints need 5000 ms since the last
    // print: 5199 is 4999 ms after the print at 200, so it stays silent, and 5200 prints. A
    // repeated percentage, a value of 0 and 100 again after 100 print nothing.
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
    // SetMax(10) with min 0 makes 2.5 read as 25 %; 40000 ms is well past the last print at 30000.
    bar.SetMax(10);
    bar.SetValue(2.5);
    EXPECT_EQ(out.back(), 25);
    // No range at all prints nothing.
    now = 50000;
    // With min and max both 0 there is no range, so the value 7 gives no percentage and nothing
    // new is printed.
    bar.SetMax(0);
    bar.SetValue(7);
    EXPECT_EQ(out.back(), 25);
}

// A stream as a pipe's reader sees it: the file is fully buffered, so only what the runner
// flushed has reached it.
class Captured {
public:
    // Two random_device draws name the temporary file. The 1 MiB full buffer means nothing reaches
    // the file until the runner flushes, or until the destructor closes it. If fopen fails, file_
    // stays null, and the tests assert on File() before using it.
    Captured() {
        path_ = std::filesystem::temp_directory_path() /
                ("corvane-demo-test-" + std::to_string(std::random_device{}()) + "-" + std::to_string(std::random_device{}()));
        file_ = std::fopen(path_.string().c_str(), "wb");
        if (file_) std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
    }
    // The error_code overload of remove keeps a missing file from throwing inside the destructor.
    ~Captured() {
        if (file_) std::fclose(file_);
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    // Copying is deleted because two copies would close the same FILE twice and remove the file
    // twice.
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;
    std::FILE* File() const { return file_; }
    // This opens a separate reader and never flushes file_, so it returns only the bytes the
    // runner has already flushed.
    std::string Reached() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // getline splits on '\n'. A trailing newline adds no empty line, and a last line without a
    // newline is still returned.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream in(Reached());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
};

// ReadCommandLine returns nullopt when the run should go on. On a usage error it returns
// kExitUsage and writes "program: message", a blank line and the usage to err. For help it returns
// kExitCompleted with the usage on out. The program name is the last part of argv[0], so
// "/opt/corvane/corvane-demo" gives "corvane-demo". With no argv or an empty argv[0], the name
// given to the constructor is used.
TEST(DemoRunnerCommandLine, NamesTheProgramAndEndsOnlyForAUsageErrorOrHelp) {
    struct Case {
        std::vector<const char*> argv;
        std::optional<int> ended;
        std::string program;
        // These are compared with Reached, so anything the runner wrote must also have been
        // flushed by the time ReadCommandLine returns.
        std::string out, err;  // all that reached each stream
    };
    const std::string usage = app::DemoUsage("corvane-demo");
    const Case cases[] = {
        {{"/opt/corvane/corvane-demo", "--row", "3", "--headless"}, std::nullopt, "corvane-demo", "", ""},
        {{"corvane-demo", "--row", "9"},
         app::kExitUsage,
         "corvane-demo",
         "",
         "corvane-demo: --row takes 1, 2, 3 or 4, not \"9\"\n\n" + usage},
        {{"corvane-demo", "--help"}, app::kExitCompleted, "corvane-demo", usage, ""},
        // No name to take: the program's own.
        {{}, std::nullopt, "fallback-name", "", ""},
        {{"", "--baud"}, app::kExitUsage, "fallback-name", "",
         "fallback-name: unknown option \"--baud\"\n\n" + app::DemoUsage("fallback-name")},
    };
    for (const Case& c : cases) {
        Captured out, err;
        ASSERT_TRUE(out.File() && err.File());
        // The name "fallback-name" is used only when argv gives none.
        app::DemoRunner runner("fallback-name", out.File(), err.File());
        const std::string shown = c.argv.empty() ? "(none)" : std::string(c.argv[0]) + " ...";
        EXPECT_EQ(runner.ReadCommandLine(static_cast<int>(c.argv.size()), c.argv.data()), c.ended) << shown;
        EXPECT_EQ(runner.Program(), c.program) << shown;
        EXPECT_EQ(out.Reached(), c.out) << shown;
        EXPECT_EQ(err.Reached(), c.err) << shown;
    }
}

// The runner over the headless backend and the demo's far end on the virtual clock.
class DemoRunnerRun : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(out.File() && err.File()); }

    // Every call builds a fresh bench with these options; emplace replaces the previous one. The
    // out and err captures are not reset, so a second Run in the same test appends to what the
    // first wrote. The application shares the fixture's backend, and the pump advances the bench's
    // virtual clock.
    int Run(const DemoOptions& options, bool headless, const std::function<void(TForm1&)>& created = {}) {
        bench.emplace(options);
        app::DemoRunner runner("corvane-demo", out.File(), err.File());
        framework::TApplication application(backend);
        apptest::ClockedPump pump(bench->clock, &application);
        const platform::Platform bundle = bench->Bundle(pump);
        const images::Image image = bench->Image();
        TForm1* made = nullptr;
        const int code = runner.Run({
            .application = application,
            .createForm =
                [&] {
                    // Throwing before make_unique means no form exists, so made stays null and
                    // lines keeps whatever it held before.
                    if (formFails) throw framework::Exception(u"the window could not be made");
                    auto form = std::make_unique<TForm1>(bundle, bench->targets);
                    made = form.get();
                    // The hook sees the form inside createForm, before the runner gets it back, so
                    // a test can post work for the window from here.
                    if (created) created(*form);
                    return form;
                },
            .headless = headless,
            .post = [this](std::function<void()> work) { backend.Post(std::move(work)); },
            .flash = [this] { return bench->Flash(); },
            .image = image,
            .nowMs = [this] { return bench->clock.NowUs() / 1000; },
        });
        // The log is copied while the runner is still in scope, and the tests then read it from
        // lines.
        if (made) lines = made->Memo1.Lines.All();
        return code;
    }

    Captured out, err;
    framework::HeadlessBackend backend;
    std::optional<apptest::Bench> bench;
    std::vector<std::u16string> lines;  // the window's log when the run was over
    bool formFails = false;             // the window's construction raises: it never exists
};

TEST_F(DemoRunnerRun, HeadlessEchoesTheLogAndFlushesEachProgressLine) {
    // Default options are row 2 with no fault, so the headless run must complete; on failure, err
    // shows why.
    ASSERT_EQ(Run(DemoOptions{}, true), app::kExitCompleted) << err.Reached();
    std::vector<std::string> logged;
    for (const auto& l : lines) logged.push_back(framework::ToUtf8(l));
    // stdout must be the window's whole log as UTF-8, one line per entry, in the same order.
    EXPECT_EQ(out.Lines(), logged);
    // Every progress line has reached the stream, with the log line it belongs to.
    const std::vector<std::string> progress = err.Lines();
    ASSERT_FALSE(progress.empty());
    // rfind with position 0 matches only at the start, so this is a starts-with test on every
    // stderr line.
    for (const auto& l : progress) EXPECT_EQ(l.rfind("corvane-demo: progress ", 0), 0u) << err.Reached();
    // A line ending "% (Programming Flash...)" shows that each percentage carries the log line it
    // belongs to. Since Captured sees only flushed bytes, every such line was flushed.
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](const std::string& l) {
        return l.ends_with("% (Programming Flash...)");
    })) << err.Reached();
}

TEST_F(DemoRunnerRun, AHeadlessRunThatFailsSaysWhyWithItsLastLogLine) {
    DemoOptions options;
    options.fault = DemoFault::NoUnit;
    // NoUnit stops at the search, so the run fails. stdout holds just its two log lines, and
    // stderr holds one line quoting the last log line and no progress line.
    EXPECT_EQ(Run(options, true), app::kExitFailed);
    EXPECT_EQ(out.Lines(), (std::vector<std::string>{"Searching for Tovrel...",
                                                     "No Tovrel was detected, make sure it's connected and try again."}));
    EXPECT_EQ(err.Reached(),
              "corvane-demo: the run did not end with \"Operation completed\" but with \"No Tovrel was detected, make "
              "sure it's connected and try again.\"\n");
}

TEST_F(DemoRunnerRun, WithAWindowTheUserDrivesItAndAWindowNeverShownIsSaid) {
    // The user closes the window without pressing the button: nothing is echoed or judged.
    EXPECT_EQ(Run(DemoOptions{}, false,
                  [this](TForm1& form) {
                      // Posting defers the edit and the close until the loop runs, after the
                      // runner has started the window. A line typed by hand is therefore never
                      // echoed to out.
                      backend.Post([&form] {
                          form.Memo1.Lines.Add(u"typed by hand");
                          form.Close();
                      });
                  }),
              app::kExitCompleted);
    // A windowed run that the user closes is neither echoed nor judged, so both streams stay
    // empty.
    EXPECT_EQ(out.Reached(), "");
    EXPECT_EQ(err.Reached(), "");

    // The loop ended with the window still open: it never came up.
    EXPECT_EQ(Run(DemoOptions{}, false), app::kExitNoDisplay);
    EXPECT_EQ(out.Reached(), "");
    EXPECT_EQ(err.Reached(), "corvane-demo: the window could not be shown; --headless runs without one\n");
}

// A window that never came up is a failed run, whoever was to drive it.
TEST_F(DemoRunnerRun, AWindowNeverCreatedFailsHeadlessOrNot) {
    // Every createForm call throws, so no window is ever made, headless or not.
    formFails = true;
    // A do-nothing handler shows no dialog, but ShownExceptions still records each exception: one
    // per run, two in all.
    backend.OnException = [](const std::u16string&) {};
    for (const bool headless : {true, false})
        EXPECT_EQ(Run(DemoOptions{}, headless), app::kExitFailed) << (headless ? "headless" : "with a window");
    EXPECT_EQ(out.Reached(), "");
    // The two runs append to the same err, so each run leaves exactly one identical line there.
    EXPECT_EQ(err.Lines(), std::vector<std::string>(2, "corvane-demo: the window was not created"));
    EXPECT_EQ(backend.ShownExceptions().size(), 2u);
}

// What each fault does to a whole run, through the demo's own unit, module and registry.
struct FaultCase {
    std::optional<DemoFault> fault;
    int row;
    // This line must appear somewhere in the log, not necessarily last.
    std::u16string expectedLine;  // somewhere in the log
    std::u16string lastLine;
    bool succeeds;
};

class DemoRun : public testing::TestWithParam<FaultCase> {};

// The log is read straight after Button1Click returns, so the click runs the whole procedure
// through the clocked pump. Whatever the ending, success or failure, the button is enabled again
// and the serial port is closed.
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
    // The verdict uses the same rule as a real run: the completed line last and the whole image in
    // flash.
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

// gtest prints a failing parameter through PrintTo, so a case is shown by its name instead of its
// raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << FaultCaseName(c); }

// NoContChar logs a retry and still completes and succeeds, while WrongEcho and BadAgentChecksum
// both end with "Operation failed (DA)". Row 1 reports model M4125P-G, and row 2 reports M4125P.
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
