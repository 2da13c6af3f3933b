// The whole procedure behind the button, in virtual time, against the simulated unit and module:
// a complete upgrade for every row of the table, and every ending with its order of actions.
#include <gtest/gtest.h>

#include <algorithm>

#include "UpgraderRig.h"
#include "sim/SimGnssModule.h"
#include "sim/SimTovrel.h"
#include "upgrader/LogText.h"

namespace upgtest {
namespace {

std::uint16_t DivisorFor(std::uint32_t baud) { return static_cast<std::uint16_t>(12000000 / baud - 1); }

// The unit and module on the rig's port. The simulated devices outlive the window's port.
struct Bench {
    explicit Bench(sim::ModuleScenario ms, sim::TovrelScenario ts = sim::TovrelScenario::Binary())
        : module(ms), unit(WithDivisor(ts, ms.nmeaBaud)) {
        unit.AttachModule(module);
        rig.Attach(unit);
        // Message processing takes a little time on a desktop; bytes on their way arrive meanwhile.
        rig.pump.costUs = 3000;
        TForm1& f = rig.Form();
        f.Memo1.OnChangeTracking = [this, &f] {
            f.Memo1ChangeTracking();
            events.push_back({f.Memo1.Lines.Count() ? f.Memo1.Lines[f.Memo1.Lines.Count() - 1] : u"",
                              rig.serial.IsPortOpen(), f.ProgressBar1.Value(), f.Button1.Enabled(),
                              rig.serial.Trace().Events().size()});
        };
    }
    static sim::TovrelScenario WithDivisor(sim::TovrelScenario ts, std::uint32_t baud) {
        ts.divisor = DivisorFor(baud);
        return ts;
    }
    void Click() { rig.Form().Button1.Click(); }
    Lines lines() { return rig.MemoLines(); }
    std::u16string Identity() {
        return rig.Form().Device->Texts[ModelName] + u" " + rig.Form().Device->Texts[VersionText];
    }
    // Every ending leaves the unit out of command mode, the port closed and the button enabled.
    // (A unit that never answered may still think it is in command mode; nothing is sent to it.)
    void ExpectIdle(bool unitWasConnected = true) {
        EXPECT_FALSE(rig.serial.IsPortOpen());
        if (unitWasConnected) {
            EXPECT_FALSE(unit.InCommandMode());
        }
        EXPECT_TRUE(rig.Form().Button1.Enabled());
        EXPECT_FALSE(rig.Form().Running());
    }

    struct Event {
        std::u16string line;
        bool portOpen;
        double bar;
        bool buttonEnabled;
        std::size_t traceSize;  // wire events so far
    };
    std::vector<Event> events;  // one per memo change
    sim::SimGnssModule module;
    sim::SimTovrel unit;
    Rig rig;
};

std::u16string Hex4(std::uint32_t v) { return logtext::Hex(v, 4); }

const std::vector<std::u16string> kSyncLines = {
    u"SyncChar: 0C",           u"DA Version: 4.10",          u"Flash ID: 01",
    u"Flash Size: 00200000",   u"Manufacture Code: 1234",    u"Flash Device Code: 5678",
    u"Flash Extended Device Code 1: 9ABC", u"Flash Extended Device Code 2: DEF0", u"SRAM Size: 00008000"};

// The agent file each row loads: the 7048-word agent for row 2, the 5946-word one otherwise.
images::Image AgentFileOfRow(int row) {
    return row == 2 ? images::BuiltIn().Agent7048 : images::BuiltIn().Agent5946;
}

// The XOR of an agent's 16-bit words, read from the file as it stores them: each word least
// significant byte first.
std::uint16_t StoredAgentChecksum(images::Image stored) {
    std::uint16_t x = 0;
    for (std::size_t i = 0; i + 1 < stored.size(); i += 2)
        x ^= static_cast<std::uint16_t>(stored[i] | stored[i + 1] << 8);
    return x;
}

TEST(Upgrade, TheExpectedAgentChecksumIsReadFromTheStoredBytes) {
    // Twelve words 1234 A1A1 0003 .. 000A FFFF 8001, stored low byte first, give CC63.
    const Bytes twelve{0x34, 0x12, 0xA1, 0xA1, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9, 0, 10, 0, 0xFF, 0xFF, 0x01, 0x80};
    EXPECT_EQ(StoredAgentChecksum(twelve), 0xCC63);
    // The stand-in agents' sums change when their bytes are swapped, so a byte-order fault shows.
    for (const int row : {1, 2}) {
        const std::uint16_t sum = StoredAgentChecksum(AgentFileOfRow(row));
        EXPECT_NE(sum >> 8, sum & 0xFF) << "row " << row;
    }
}

// The lines of a clean run.
Lines Clean(Bench& b, int rowNumber, const UpgradeTarget& row, const std::string& release, const std::string& build,
            const std::u16string& shownModel, std::uint32_t moduleBaud) {
    const images::Image agent = AgentFileOfRow(rowNumber);
    const std::uint16_t sum = StoredAgentChecksum(agent);
    Lines l{u"Searching for Tovrel...",
            b.Identity(),
            u"Baudrate: " + logtext::Dec(moduleBaud),
            u"Identifying GPS/GNSS module...",
            u"GPS/GNSS Firmware release name and version: " + logtext::FromAnsi(release),
            u"Build ID: " + logtext::FromAnsi(build),
            u"Product Model: " + shownModel,
            u"Resetting GPS/GNSS module...",
            u"Sending $PMTK180 enable programming mode command"};
    if (moduleBaud != 57600) l.push_back(u"Switching to 57600bps");
    for (const std::u16string& s :
         {std::u16string(u"GPS/GNSS module responded with 0x5F after 1 tries"),
          std::u16string(u"Successful transmission of CMD_Start"), u"Checksum is: 0x" + Hex4(sum),
          u"Words to write: 0x" + Hex4(static_cast<std::uint32_t>(agent.size() / 2)),
          std::u16string(u"Waiting for DA to report checksum..."),
          std::u16string(u"Correct checksum of DA received"), std::u16string(u"Waiting for Syncblock...")})
        l.push_back(s);
    l.insert(l.end(), kSyncLines.begin(), kSyncLines.end());
    for (const std::u16string& s :
         {std::u16string(u"DA is up and running"), u"Flash size to program: " + logtext::Dec(row.FirmwareSize),
          std::u16string(u"Saving unchanged flashdata..."), std::u16string(u"Erasing Flash..."),
          std::u16string(u"Programming Flash..."), std::u16string(u"Flash writing completed!"),
          std::u16string(u"Operation completed")})
        l.push_back(s);
    return l;
}

// The progress bar over a clean run: the handshake's 10 by seconds, the agent's words, the
// image's bytes, then 0.
void ExpectBarTable(const std::vector<BarState>& bar, const UpgradeTarget& row) {
    ASSERT_FALSE(bar.empty());
    std::vector<double> maxima;
    for (const BarState& s : bar)
        if (maxima.empty() || maxima.back() != s.max) maxima.push_back(s.max);
    EXPECT_EQ(maxima, (std::vector<double>{10, static_cast<double>(row.AgentWordCount),
                                           static_cast<double>(row.FirmwareSize)}));
    for (const BarState& s : bar) EXPECT_EQ(s.min, 0);
    const auto highestWith = [&](double max) {
        double v = -1;
        for (const BarState& s : bar)
            if (s.max == max) v = std::max(v, s.value);
        return v;
    };
    EXPECT_EQ(highestWith(10), 10);
    EXPECT_EQ(highestWith(row.AgentWordCount), row.AgentWordCount);
    // Agent words in steps of 5 then 1; image bytes in steps of 256 then the rest.
    double prev = 0;
    std::size_t packets = 0;
    for (const BarState& s : bar) {
        if (s.max == row.AgentWordCount && s.value > prev) {
            EXPECT_TRUE(s.value - prev == 5 || s.value - prev == 1);
        }
        if (s.max == row.FirmwareSize && s.value > prev) {
            ++packets;
            EXPECT_TRUE(s.value - prev == 256 || s.value == row.FirmwareSize);
        }
        prev = s.value;
    }
    EXPECT_EQ(packets, (row.FirmwareSize + 255) / 256);
    EXPECT_EQ(bar.back().value, 0);
    EXPECT_EQ(bar[bar.size() - 2].value, row.FirmwareSize);
}

struct RowCase {
    int row;
    int releaseIndex;
    std::uint32_t moduleBaud;
    std::u16string shownModel;
    Bytes finalDivisor;  // the "*l" arguments
};

void PrintTo(const RowCase& c, std::ostream* os) { *os << "row " << c.row; }

class WholeUpgrade : public ::testing::TestWithParam<RowCase> {};

TEST_P(WholeUpgrade, WritesTheRowsImageAndStoresItsFinalRate) {
    const RowCase& c = GetParam();
    sim::ModuleScenario ms = sim::ModuleScenario::ForRow(c.row, c.releaseIndex);
    ms.nmeaBaud = c.moduleBaud;
    Bench b(ms);
    const UpgradeTarget& row = b.rig.targets.Rows()[static_cast<std::size_t>(c.row - 1)];
    const std::int64_t start = b.rig.clock.Now().us;
    b.Click();
    const double seconds = (b.rig.clock.Now().us - start) / 1e6;
    RecordProperty("virtual_seconds", std::to_string(seconds));

    EXPECT_EQ(b.lines(), Clean(b, c.row, row, ms.release, ms.buildId, c.shownModel, c.moduleBaud)) << Dump(b.lines());
    ASSERT_GE(b.lines().size(), 2u);
    EXPECT_EQ(b.lines()[1].substr(0, 7), u"Tovrel ");
    const std::vector<std::uint8_t>& flash = b.module.Flash();
    ASSERT_GE(flash.size(), row.FirmwareSize);
    EXPECT_TRUE(std::equal(row.FirmwareImage, row.FirmwareImage + row.FirmwareSize, flash.begin()));
    EXPECT_EQ(b.module.FlashBlockStart(), 0u);
    EXPECT_EQ(b.module.FlashBlockEnd(), row.FirmwareSize - 1);
    EXPECT_TRUE(b.module.FinishReceived());
    EXPECT_EQ(b.module.Stats().retries, 0u);
    // The agent reached the module's RAM word for word as its file stores them.
    const images::Image agent = AgentFileOfRow(c.row);
    EXPECT_EQ(b.module.RamWords(0x0C00, static_cast<std::uint32_t>(agent.size() / 2)), Words(agent));

    ASSERT_GE(b.unit.CommandCount('l'), 1);
    sim::SimTovrel::ReceivedCommand last{};
    for (const auto& cmd : b.unit.Commands())
        if (cmd.letter == 'l') last = cmd;
    EXPECT_EQ(last.args, c.finalDivisor);
    EXPECT_EQ(b.unit.Divisor(), c.finalDivisor[0] | c.finalDivisor[1] << 8);
    b.ExpectIdle();
    ExpectBarTable(b.rig.bar, row);

    // The run lasts what the wire and the fixed pauses make it: 258 bytes a packet at 57600 baud.
    const double wire = (row.FirmwareSize + 2.0 * ((row.FirmwareSize + 255) / 256)) * 10 / 57600;
    EXPECT_GT(seconds, wire);
    EXPECT_LT(seconds, wire * 1.6 + 20) << seconds;
}

INSTANTIATE_TEST_SUITE_P(Rows, WholeUpgrade,
                         ::testing::Values(RowCase{1, 1, 57600, u"M4125P-G", {0xD0, 0x00}},
                                           RowCase{2, 0, 9600, u"M4125P", {0xE1, 0x04}},
                                           RowCase{3, 3, 115200, u"Quectel-L86", {0xE1, 0x04}},
                                           RowCase{4, 0, 9600, u"Gms-g9", {0xE1, 0x04}}),
                         [](const ::testing::TestParamInfo<RowCase>& i) { return "Row" + std::to_string(i.param.row); });

// What an ending must leave behind it, besides the closed port and the enabled button.
struct Leaves {
    bool unitConnected;      // Connect succeeded: the unit is let go out of command mode
    std::uint32_t passRate;  // the PC's rate as it leaves pass-through, which it does before the
                             // close; 0: it never entered it, and there is nothing to leave
};
constexpr Leaves kNotConnected{false, 0};
constexpr Leaves kCommandMode{true, 0};
constexpr Leaves kPassThrough9600{true, 9600};    // the first stage; the table's module runs at 9600
constexpr Leaves kPassThrough57600{true, 57600};  // the programming stage

// One run that ends early, or ends with a remark; the lines after the common prefix.
struct EndingCase {
    const char* name;  // the step, then what goes wrong in it
    std::function<void(sim::ModuleScenario&, sim::TovrelScenario&)> setup;
    std::u16string lastCleanLine;  // the run's lines match a clean run up to this one
    Lines tail;                    // then these; a line ending in '*' is matched as a prefix
    Leaves leaves;
    bool barTouched;  // the programming stage's endings, from the handshake on, reset the bar to 0
    // Where the last line is logged: before the device calls, or after the unit was let go and
    // the bar reset (the agent steps' "Operation failed"), or, on success, after the unit was
    // let go but before the bar is reset.
    enum class Last { BeforeDeviceCalls, AfterReset, Completed } last;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

// From trace event `from` on: the unit is taken out of pass-through before it is let go. The
// port goes to 300 baud, stays there at least 300 ms and comes back to the pass-through rate;
// then "*a" goes out, and "*b" is the last thing sent before the port's close.
void ExpectLeftPassThroughBeforeClose(const std::vector<sim::TraceEvent>& ev, std::size_t from,
                                      std::uint32_t passRate) {
    using K = sim::TraceEvent::Kind;
    std::size_t i = from;
    const auto find = [&](auto is) {
        while (i < ev.size() && !is(ev[i])) ++i;
        return i < ev.size();
    };
    const auto closed = [&](std::size_t upTo) {
        for (std::size_t k = from; k < upTo && k < ev.size(); ++k)
            if (ev[k].kind == K::Close) return true;
        return false;
    };
    ASSERT_TRUE(find([](const sim::TraceEvent& e) { return e.kind == K::LineRate && e.value == 300; }))
        << "no 300-baud signal after the failure line";
    ASSERT_FALSE(closed(i)) << "the port was closed before the signal";
    const std::size_t down = i++;
    ASSERT_TRUE(find([](const sim::TraceEvent& e) { return e.kind == K::LineRate; }));
    EXPECT_EQ(ev[i].value, passRate);
    EXPECT_GE(ev[i].time - ev[down].time, 300'000);
    const auto command = [&](char letter) {
        return [letter, &ev](const sim::TraceEvent& e) {
            if (e.kind != K::HostToDevice || e.byte != '*') return false;
            const std::size_t at = static_cast<std::size_t>(&e - ev.data()) + 1;
            return at < ev.size() && ev[at].kind == K::HostToDevice && ev[at].byte == letter;
        };
    };
    ASSERT_TRUE(find(command('a'))) << "no \"*a\" behind the signal";
    ASSERT_FALSE(closed(i)) << "the port was closed before \"*a\"";
    ASSERT_TRUE(find(command('b'))) << "no \"*b\" behind \"*a\"";
    const std::size_t b = i;
    ASSERT_TRUE(find([](const sim::TraceEvent& e) { return e.kind == K::Close; })) << "the port was not closed";
    for (std::size_t k = b + 2; k < i; ++k) EXPECT_NE(ev[k].kind, K::HostToDevice) << "sent after \"*b\"";
}

class Endings : public ::testing::TestWithParam<EndingCase> {};

TEST_P(Endings, LogTheirLinesInOrderAndLeaveTheUnitIdle) {
    const EndingCase& c = GetParam();
    sim::ModuleScenario ms = sim::ModuleScenario::ForRow(3);
    ms.nmeaBaud = 9600;
    sim::TovrelScenario ts = sim::TovrelScenario::Binary();
    c.setup(ms, ts);
    Bench b(ms, ts);
    b.Click();

    const UpgradeTarget& row = b.rig.targets.Rows()[2];
    Lines want = Clean(b, 3, row, ms.release, ms.buildId, logtext::FromAnsi(ms.model), 9600);
    const auto cut = std::find(want.begin(), want.end(), c.lastCleanLine);
    ASSERT_NE(cut, want.end()) << Utf8(c.lastCleanLine);
    const std::size_t failure = static_cast<std::size_t>(cut - want.begin()) + 1;  // the first line of the tail
    want.erase(cut + 1, want.end());
    want.insert(want.end(), c.tail.begin(), c.tail.end());

    const Lines got = b.lines();
    ASSERT_EQ(got.size(), want.size()) << Dump(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (!want[i].empty() && want[i].back() == u'*')
            EXPECT_EQ(got[i].substr(0, want[i].size() - 1), want[i].substr(0, want[i].size() - 1)) << i;
        else
            EXPECT_EQ(got[i], want[i]) << i << "\n" << Dump(got);
    }
    b.ExpectIdle(c.leaves.unitConnected);

    // Once in pass-through, the unit is brought back to command mode before it is let go; before
    // that there is nothing to leave.
    ASSERT_LT(failure, got.size());
    const auto failed = std::find_if(b.events.begin(), b.events.end(),
                                     [&](const Bench::Event& e) { return e.line == got[failure]; });
    ASSERT_NE(failed, b.events.end());
    const std::vector<sim::TraceEvent>& trace = b.rig.serial.Trace().Events();
    if (c.leaves.passRate != 0) {
        ExpectLeftPassThroughBeforeClose(trace, failed->traceSize, c.leaves.passRate);
    } else {
        EXPECT_TRUE(std::none_of(trace.begin() + static_cast<std::ptrdiff_t>(failed->traceSize), trace.end(),
                                 [](const sim::TraceEvent& e) {
                                     return e.kind == sim::TraceEvent::Kind::LineRate && e.value == 300;
                                 }));
    }

    if (c.barTouched) EXPECT_EQ(b.rig.Form().ProgressBar1.Value(), 0);
    else EXPECT_TRUE(b.rig.bar.empty());

    // Where the failing step's message sits among the device calls and the bar's reset.
    ASSERT_FALSE(b.events.empty());
    const Bench::Event& last = b.events.back();
    EXPECT_FALSE(last.buttonEnabled);
    switch (c.last) {
        case EndingCase::Last::BeforeDeviceCalls:
            if (c.leaves.unitConnected) {
                EXPECT_TRUE(last.portOpen);
            }
            break;
        case EndingCase::Last::AfterReset:
            EXPECT_FALSE(last.portOpen);
            EXPECT_EQ(last.bar, 0);
            break;
        case EndingCase::Last::Completed: {
            EXPECT_FALSE(last.portOpen);
            EXPECT_EQ(last.bar, row.FirmwareSize);
            // "Flash writing completed!" comes before CMD_Finish, the one byte sent before the reset.
            const auto done = std::find_if(b.events.begin(), b.events.end(),
                                           [](const Bench::Event& e) { return e.line == u"Flash writing completed!"; });
            ASSERT_NE(done, b.events.end());
            using K = sim::TraceEvent::Kind;
            const std::vector<sim::TraceEvent>& ev = b.rig.serial.Trace().Events();
            Bytes sentThen;
            for (std::size_t i = done->traceSize; i < ev.size() && ev[i].kind != K::Dtr; ++i)
                if (ev[i].kind == K::HostToDevice) sentThen.push_back(ev[i].byte);
            EXPECT_EQ(sentThen, Bytes{TForm1::CMD_Finish});
            break;
        }
    }
}

sim::TovrelFault Silence(char command) {
    sim::TovrelFault f;
    f.kind = sim::TovrelFault::Kind::Silence;
    f.command = command;
    return f;
}

using MS = sim::ModuleScenario;
constexpr auto B = EndingCase::Last::BeforeDeviceCalls;
constexpr auto A = EndingCase::Last::AfterReset;
constexpr auto C = EndingCase::Last::Completed;
using TS = sim::TovrelScenario;

const std::u16string kTooOld =
    u"You need to upgrade Tovrels firmware to 1.7 alpha 2 or later before using this software";
const std::u16string kNo5F = u"Error, no response from GPS/GNSS module, unable to enter programming mode";

INSTANTIATE_TEST_SUITE_P(
    Table, Endings,
    ::testing::Values(
        EndingCase{"Connect_NoAnswer", [](MS&, TS& t) { t.Add(Silence('a')); }, u"Searching for Tovrel...",
                   {u"No Tovrel was detected, make sure it's connected and try again."}, kNotConnected, false, B},
        EndingCase{"VersionGate_Firmware17Alpha1", [](MS&, TS& t) { t.SetFirmware(1, 7, 'a', 1); },
                   u"Searching for Tovrel...", {u"*", kTooOld}, kCommandMode, false, B},
        EndingCase{"VersionGate_Firmware16", [](MS&, TS& t) { t.SetFirmware(1, 6, 'b', 5); },
                   u"Searching for Tovrel...", {u"*", kTooOld}, kCommandMode, false, B},
        EndingCase{"PassThrough_NoDivisor", [](MS&, TS& t) { t.Add(Silence('k')); }, u"Searching for Tovrel...",
                   {u"*", u"Error entering GPS/GNSS communications mode"}, kCommandMode, false, B},
        EndingCase{"ModuleQuery_NoAnswer", [](MS& m, TS&) { m.answerPmtk605 = false; },
                   u"Identifying GPS/GNSS module...", {u"Error identifying GPS/GNSS module"}, kPassThrough9600,
                   false, B},
        // The answer is waited for one second: one complete after about 900 ms is taken, one
        // that begins after 1100 ms is not.
        EndingCase{"ModuleQuery_AnswerAfter1100msIsLate", [](MS& m, TS&) { m.replyDelayMs = 1100; },
                   u"Identifying GPS/GNSS module...", {u"Error identifying GPS/GNSS module"}, kPassThrough9600,
                   false, B},
        // Taken, the run goes on; the boot ROM's silence then ends it at the handshake.
        EndingCase{"ModuleQuery_AnswerAfter900msIsTaken",
                   [](MS& m, TS&) {
                       m.replyDelayMs = 845;  // and some 55 ms on the wire at 9600 baud
                       m.silentAt = sim::ModuleStep::Handshake5F;
                   },
                   u"Switching to 57600bps", {kNo5F}, kPassThrough57600, true, B},
        EndingCase{"ModuleQuery_WrongChecksum",
                   [](MS& m, TS&) { m.replyChecksum = sim::NmeaChecksumStyle::Wrong; },
                   u"Identifying GPS/GNSS module...", {u"Error identifying GPS/GNSS module"}, kPassThrough9600,
                   false, B},
        EndingCase{"ImageSelection_UnknownModule", [](MS& m, TS&) { m.release = "AXN_3.8_3333_15110900X"; },
                   u"Identifying GPS/GNSS module...",
                   {u"GPS/GNSS Firmware release name and version: AXN_3.8_3333_15110900X", u"Build ID: 0002",
                    u"Product Model: Quectel-L86",
                    u"The connected GPS/GNSS module is either already upgraded or not supported by this software"},
                   kPassThrough9600, false, B},
        EndingCase{"Handshake_No5F", [](MS& m, TS&) { m.silentAt = sim::ModuleStep::Handshake5F; },
                   u"Switching to 57600bps", {kNo5F}, kPassThrough57600, true, B},
        // The module's NMEA output names its firmware "AXN_...": its '_' (0x5F) still waits in
        // the PC's input when the handshake begins, and must not pass for the boot ROM's answer.
        EndingCase{"Handshake_Stray5FQueuedBeforeIt",
                   [](MS& m, TS&) {
                       m.backgroundPeriodMs = 200;
                       m.backgroundBody = "TXT,01,01,02,SW=AXN_3.8_3333_15110900";
                       m.silentAt = sim::ModuleStep::Handshake5F;
                   },
                   u"Switching to 57600bps", {kNo5F}, kPassThrough57600, true, B},
        EndingCase{"Handshake_NoF5", [](MS& m, TS&) { m.silentAt = sim::ModuleStep::HandshakeF5; },
                   u"GPS/GNSS module responded with 0x5F after 1 tries", {u"Timeout, did not receive 0xF5"},
                   kPassThrough57600, true, B},
        EndingCase{"Handshake_NoAF", [](MS& m, TS&) { m.silentAt = sim::ModuleStep::HandshakeAF; },
                   u"GPS/GNSS module responded with 0x5F after 1 tries", {u"Timeout, did not receive 0xAF"},
                   kPassThrough57600, true, B},
        EndingCase{"Handshake_NoFA", [](MS& m, TS&) { m.silentAt = sim::ModuleStep::HandshakeFA; },
                   u"GPS/GNSS module responded with 0x5F after 1 tries", {u"Timeout, did not receive 0xFA"},
                   kPassThrough57600, true, B},
        EndingCase{"AgentUpload_ShortBlockEcho",
                   [](MS& m, TS&) { m.echoFault = {sim::EchoItem::Write16Block, 7, sim::EchoFaultKind::Short}; },
                   u"Words to write: 0x173A", {u"Error sending block 7", u"Operation failed (DA)"}, kPassThrough57600,
                   true, A},
        EndingCase{"AgentUpload_WrongChecksum", [](MS& m, TS&) { m.checksumAnswer = sim::AnswerFault::Wrong; },
                   u"Waiting for DA to report checksum...",
                   {u"Incorrect checksum received: *", u"Operation failed (DA)"}, kPassThrough57600, true, A},
        EndingCase{"JumpAndSync_ShortSyncBlock", [](MS& m, TS&) { m.syncBlockBytes = 19; },
                   u"Waiting for Syncblock...",
                   {u"Error receiving SyncBlock Error: Timeout, för få tecken i inkommande buffer, 19 av önskade 20",
                    u"Operation failed (JumpAndSync)"},
                   kPassThrough57600, true, A},
        EndingCase{"SetMemBlock_NoAck", [](MS& m, TS&) { m.silentAt = sim::ModuleStep::SetMemBlockAck; },
                   u"Flash size to program: 684664",
                   {u"Timeout, tog inte emot ACK (0x5A)", u"Operation failed (CMD_SetMemBlock)"}, kPassThrough57600,
                   true, A},
        EndingCase{"SetMemBlock_NoUnchangedBlockCont",
                   [](MS& m, TS&) { m.silentAt = sim::ModuleStep::UnchangedBlockCont; },
                   u"Flash size to program: 684664",
                   {u"Timeout, tog inte emot 0x00 för UNCHANGED_BLOCK_CONT", u"Operation failed (CMD_SetMemBlock)"},
                   kPassThrough57600, true, A},
        EndingCase{"WriteData_NoEraseAck", [](MS& m, TS&) { m.silentAt = sim::ModuleStep::EraseAck; },
                   u"Erasing Flash...", {u"Erase sector ack not received", u"Operation failed (CMD_WriteData)"},
                   kPassThrough57600, true, A},
        EndingCase{"WriteData_SilentMidFlash",
                   [](MS& m, TS&) {
                       m.silentAt = sim::ModuleStep::ContChar;
                       m.silentPacket = 40;
                   },
                   u"Programming Flash...",
                   {u"CONT_CHAR not received, retry...", u"ACK not received to continue",
                    u"Operation failed (CMD_WriteData)"},
                   kPassThrough57600, true, A},
        EndingCase{"WriteData_RetriedPacketCompletes",
                   [](MS& m, TS&) {
                       m.contCharMissingPacket = 3;
                       m.contCharMissingTimes = 2;
                   },
                   u"Programming Flash...",
                   {u"CONT_CHAR not received, retry...", u"CONT_CHAR not received, retry...",
                    u"Flash writing completed!", u"Operation completed"},
                   kPassThrough57600, true, C},
        EndingCase{"WriteData_NoSecondFinalAckCompletes", [](MS& m, TS&) { m.omitSecondFinalAck = true; },
                   u"Programming Flash...",
                   {u"final second ACK not received on CMD_WriteData", u"Flash writing completed!",
                    u"Operation completed"},
                   kPassThrough57600, true, C},
        EndingCase{"WriteData_NoFirstFinalAck", [](MS& m, TS&) { m.omitFirstFinalAck = true; },
                   u"Programming Flash...",
                   {u"final first ACK not received on CMD_WriteData", u"Operation failed (CMD_WriteData)"},
                   kPassThrough57600, true, A}),
    [](const ::testing::TestParamInfo<EndingCase>& i) { return std::string(i.param.name); });

TEST(Upgrade, NoPortListedEndsAtOnce) {
    Rig rig;
    rig.Form().Button1.Click();
    EXPECT_EQ(rig.MemoLines(), (Lines{u"Searching for Tovrel...",
                                      u"No Tovrel was detected, make sure it's connected and try again."}));
    EXPECT_TRUE(rig.Form().Button1.Enabled());
    EXPECT_FALSE(rig.serial.IsPortOpen());
}

TEST(Upgrade, AnotherClickStartsAFreshRun) {
    sim::ModuleScenario ms = sim::ModuleScenario::ForRow(3);
    ms.nmeaBaud = 9600;
    ms.answerPmtk605 = false;
    Bench b(ms);
    b.Click();
    ASSERT_EQ(b.lines().back(), u"Error identifying GPS/GNSS module");
    const int opens = b.rig.serial.CreateFileCalls();
    b.module.Scenario().answerPmtk605 = true;
    b.module.Scenario().release = "AXN_0";
    b.Click();
    const Lines got = b.lines();
    ASSERT_EQ(got.size(), 8u) << Dump(got);
    EXPECT_EQ(got.front(), u"Searching for Tovrel...");
    EXPECT_EQ(got[4], u"GPS/GNSS Firmware release name and version: AXN_0");
    EXPECT_GT(b.rig.serial.CreateFileCalls(), opens);
    b.ExpectIdle();
}

TEST(Upgrade, CloseDuringARunWaitsForTheProcedure) {
    sim::ModuleScenario ms = sim::ModuleScenario::ForRow(3);
    ms.nmeaBaud = 9600;
    ms.silentAt = sim::ModuleStep::SetMemBlockAck;
    Bench b(ms);
    TForm1& f = b.rig.Form();
    int closedCalls = 0;
    f.OnClosed = [&] { ++closedCalls; };
    PemsatTovrel* deviceDuringRun = nullptr;
    bool asked = false;
    b.rig.pump.hook = [&] {
        if (!asked && f.Memo1.Lines.Count() > 0 && f.Memo1.Lines[f.Memo1.Lines.Count() - 1] == u"Waiting for Syncblock...") {
            asked = true;
            f.Close();
            deviceDuringRun = f.Device;
            EXPECT_TRUE(f.CloseDeferred());
            EXPECT_FALSE(f.Closed());
        }
    };
    f.Button1.Click();
    ASSERT_TRUE(asked);
    // The device was still there after the close and carried the run to its ending.
    EXPECT_NE(deviceDuringRun, nullptr);
    EXPECT_EQ(b.lines().back(), u"Operation failed (CMD_SetMemBlock)");
    EXPECT_FALSE(b.rig.serial.IsPortOpen());
    EXPECT_FALSE(b.unit.InCommandMode());
    // Then the close was carried out, once.
    EXPECT_EQ(f.Device, nullptr);
    EXPECT_TRUE(f.Closed());
    EXPECT_FALSE(f.CloseDeferred());
    EXPECT_EQ(closedCalls, 1);
}

// The procedure's own pauses, seen on the wire: each one whole, and no message processed in it.
TEST(Upgrade, FixedPausesArePlainSleeps) {
    sim::ModuleScenario ms = sim::ModuleScenario::ForRow(2);
    ms.nmeaBaud = 9600;
    Bench b(ms);
    std::vector<sim::Micros> pumps;
    b.rig.pump.hook = [&] { pumps.push_back(b.rig.clock.Now().us); };
    b.Click();
    ASSERT_EQ(b.lines().back(), u"Operation completed") << Dump(b.lines());

    using K = sim::TraceEvent::Kind;
    const std::vector<sim::TraceEvent>& ev = b.rig.serial.Trace().Events();
    // The first event after `from` (an index) that passes `is`; its index.
    const auto next = [&](std::size_t from, auto is) {
        for (std::size_t i = from + 1; i < ev.size(); ++i)
            if (is(ev[i])) return i;
        ADD_FAILURE() << "event not found after " << from;
        return ev.size() - 1;
    };
    const auto dtr = [](std::uint32_t v) {
        return [v](const sim::TraceEvent& e) { return e.kind == K::Dtr && e.value == v; };
    };
    const auto rate = [](std::uint32_t v) {
        return [v](const sim::TraceEvent& e) { return e.kind == K::LineRate && e.value == v; };
    };
    const auto sent = [](std::uint8_t v) {
        return [v](const sim::TraceEvent& e) { return e.kind == K::HostToDevice && e.byte == v; };
    };
    const auto purge = [](const sim::TraceEvent& e) { return e.kind == K::Purge; };
    struct Pause {
        const char* what;
        std::size_t from, to;
        sim::Micros ms;
    };
    // The gap between two events is the pause, plus at most a byte time and the line latency.
    const auto expectPause = [&](const Pause& p) {
        const sim::Micros gap = ev[p.to].time - ev[p.from].time;
        EXPECT_GE(gap, p.ms * 1000) << p.what;
        EXPECT_LT(gap, p.ms * 1000 + 5000) << p.what;
        for (sim::Micros t : pumps) EXPECT_FALSE(t > ev[p.from].time && t < ev[p.to].time) << p.what;
    };

    const std::size_t resetUp = next(next(0, dtr(0)), dtr(1));
    const std::size_t pmtk180 = next(resetUp, sent('$'));
    const std::size_t pmtk180End = next(pmtk180, sent('\n'));
    const std::size_t to57600 = next(pmtk180End, rate(57600));
    const std::size_t handshake = next(to57600, purge);
    expectPause({"after the reset", resetUp, pmtk180, 1000});
    expectPause({"after $PMTK180", pmtk180End, to57600, 100});
    expectPause({"after the switch to 57600", to57600, handshake, 100});

    // CMD_Finish is the last byte before the final reset (0xD9 also occurs in the data).
    const std::size_t finalReset = next(handshake, dtr(0));
    std::size_t finish = finalReset;
    while (finish > 0 && ev[finish].kind != K::HostToDevice) --finish;
    EXPECT_EQ(ev[finish].byte, TForm1::CMD_Finish);
    const std::size_t finalResetUp = next(finalReset, dtr(1));
    const std::size_t leave = next(finalResetUp, rate(300));
    expectPause({"after CMD_Finish", finish, finalReset, 1000});
    expectPause({"after the final reset", finalResetUp, leave, 1000});
    // Half a second between leaving pass-through (its last message processing) and the new rate.
    const std::size_t setRate = next(next(leave, sent('*')), sent('*'));
    sim::Micros lastPump = 0;
    for (sim::Micros t : pumps)
        if (t < ev[setRate].time) lastPump = t;
    EXPECT_GE(ev[setRate].time - lastPump, 500000);
    EXPECT_EQ(ev[setRate + 1].byte, 'l');
}

}  // namespace
}  // namespace upgtest
