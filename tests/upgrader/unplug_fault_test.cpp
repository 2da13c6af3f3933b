// The unit pulled out at points spread over the whole road, in virtual time: every run ends with
// the failure line and ending of the step it was in, the port closed, the button enabled, the
// progress bar where that ending leaves it, and within the time that step's waits and sleeps
// allow.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "UpgraderRig.h"
#include "sim/SimGnssModule.h"
#include "sim/SimTovrel.h"

namespace upgtest {
namespace {

using Kind = sim::TraceEvent::Kind;
using sim::SimSerialApi;

// Waits and sleeps, in ms, as they run once the unit is gone: every call on the port then fails
// at once, so what remains of a step is its sleeps and its waits at the most they may last. The
// waits themselves (a read of n bytes, the wait for a reply, the one for "$PMTK705", the
// handshake's tries) are the rig's road:: ones; the steps that the unit's absence cuts short
// carry "Unplugged" in their names.
using road::Read;
using road::kWaitForReply;
constexpr int kRead1 = Read(1);
// The 300-baud signal, then the wait for "*a"'s answer, which never comes.
constexpr int kLeaveUnplugged = 300 + kWaitForReply;
constexpr int kDisconnectUnplugged = 100;  // "*b" (it fails), then 100 ms
// The endings after pass-through.
constexpr int kFailEndingUnplugged = kLeaveUnplugged + kDisconnectUnplugged;
// Success: the sleeps after CMD_Finish and after the reset (which fails at once), leaving
// pass-through, 500 ms, "*l" (it fails at once) and the disconnect.
constexpr int kClosingUnplugged = 1000 + 1000 + kLeaveUnplugged + 500 + kDisconnectUnplugged;
// Message processing costs 1 ms a call in this rig; no row makes 100 calls after the unit went,
// but for the handshake, which counts that time in its own ten seconds.
constexpr int kPump = 100;

const std::u16string kPort = u"COM3";

// Bytes of the road this table aims at, for row 2 of the image table: the stand-in image of
// 316,888 bytes and the agent of 7048 words (0x1B88).
constexpr std::uint32_t kImageBytes = 316888;
constexpr std::uint32_t kPackets = (kImageBytes + 255) / 256;  // 1238, the last of 216 bytes
const Bytes kPmtk605{'$', 'P', 'M', 'T', 'K', '6', '0', '5', '*', '3', '1', '\r', '\n'};
const Bytes kPmtk180{'$', 'P', 'M', 'T', 'K', '1', '8', '0', '*', '3', 'B', '\r', '\n'};
// CMD_Write16, CMD_Checksum16 and CMD_Jump with their address and count, as the boot ROM echoes them.
const Bytes kWrite16Echo{0xA1, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x1B, 0x88};
const Bytes kChecksum16Echo{0xA4, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x1B, 0x88};
const Bytes kJumpEcho{0xA8, 0x00, 0x00, 0x0C, 0x00};
// The simulated agent's SyncBlock.
const Bytes kSyncBlock{0x0C, 0x04, 0x0A, 0x01, 0x00, 0x20, 0x00, 0x00, 0x12, 0x34,
                       0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x00, 0x00, 0x80, 0x00};
// CMD_SetMemBlock for the image (end address 316,887 = 0x0004D5D7) and CMD_WriteData with its
// packet length. After the latter the agent answers 5A (saved), 5A (erased), a 69 a packet and
// the two final 5A; the PC sends each packet's 256 bytes (216 for the last) and its 2-byte sum.
const Bytes kSetMemBlock{0xD3, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xD5, 0xD7};
const Bytes kWriteData{0xD5, 0x00, 0x00, 0x01, 0x00};

// "Checksum is: 0x" and the XOR of the agent's words, four upper-case hexadecimal digits.
std::u16string ChecksumLine() {
    std::uint16_t x = 0;
    for (std::uint16_t w : Words(images::BuiltIn().Agent7048)) x ^= w;
    static const char16_t* digits = u"0123456789ABCDEF";
    std::u16string line = u"Checksum is: 0x";
    for (int shift = 12; shift >= 0; shift -= 4) line += digits[(x >> shift) & 0xF];
    return line;
}

constexpr Kind kFromHost = Kind::HostToDevice;
constexpr Kind kToHost = Kind::DeviceToHost;
SimSerialApi::WirePredicate After(Kind patternDir, Bytes pattern, Kind countDir, std::uint64_t n) {
    return SimSerialApi::NthByteAfter(patternDir, std::move(pattern), countDir, n);
}

// The k-th time the line-rate (or DTR) event of this value reaches the unit.
SimSerialApi::WirePredicate NthLineEvent(Kind kind, std::uint32_t value, int k) {
    auto seen = std::make_shared<int>(0);
    return [=](const sim::TraceEvent& e) { return e.kind == kind && e.value == value && ++*seen == k; };
}

// Whole runs of the procedure against a healthy unit and row-2 module on the rig's port.
struct Road {
    Road() : module(sim::ModuleScenario::ForRow(2)), unit(sim::TovrelScenario::Binary()) {
        unit.AttachModule(module);
        rig.Attach(unit, kPort);
        rig.pump.costUs = 1000;
        TForm1& f = rig.Form();
        f.Memo1.OnChangeTracking = [this, &f] {
            f.Memo1ChangeTracking();
            if (onLine && f.Memo1.Lines.Count() > 0) onLine(f.Memo1.Lines[f.Memo1.Lines.Count() - 1]);
        };
    }
    sim::SimGnssModule module;
    sim::SimTovrel unit;
    Rig rig;
    std::function<void(const std::u16string&)> onLine;
};

struct Row {
    const char* id;
    const char* where;
    std::function<void(Road&)> pullOut;  // arms the hang-up
    Lines tail;        // the last lines of the memo; one ending in '*' stands for any line so beginning
    bool programming;  // an ending of the programming stage: it leaves the progress value at 0;
                       // the first stage's endings never touch the bar
    double barBefore;  // programming: where the bar stood when the ending set it to 0
    int boundMs;       // from the hang-up to the end of the run
};

void At(Road& r, SimSerialApi::WirePredicate p) { r.rig.serial.HangUpWhen(kPort, std::move(p)); }

const std::u16string kNoUnit = u"No Tovrel was detected, make sure it's connected and try again.";
const std::u16string kNoModule = u"Error identifying GPS/GNSS module";
const std::u16string kFailedDa = u"Operation failed (DA)";
const std::u16string kFailedWrite = u"Operation failed (CMD_WriteData)";
const std::u16string kNoCont = u"CONT_CHAR not received, retry...";
const std::u16string kNoContAck = u"ACK not received to continue";

// Each bound is what is left of the step's wait when the unit goes (Read(n), kRead1,
// road::kModuleQuery, road::kHandshakeTries, at their longest), then the ending's own waits and
// sleeps (kDisconnectUnplugged, kFailEndingUnplugged, kClosingUnplugged), and the rig's message
// processing (kPump).
const Row kRows[] = {
    // The identification: when it fails, Connect closes the port itself.
    {"IdentityFirstByte", "identification, at the first byte of the identity",
     [](Road& r) { At(r, SimSerialApi::NthByte(kToHost, 1)); },
     {u"Searching for Tovrel...", kNoUnit}, false,
     0, kWaitForReply + kPump},  // the wait for "*a"'s answer
    {"EepromMiddle", "identification, in the middle of the EEPROM image",
     [](Road& r) { At(r, After(kFromHost, {0x2A, 0x67, 0x00, 0x80}, kToHost, 64)); },
     {u"Searching for Tovrel...", kNoUnit}, false,
     0, Read(129) + kPump},  // the read of 128 bytes and the status byte
    // Pass-through: no divisor.
    {"Divisor", "command mode, at the divisor",
     [](Road& r) { At(r, After(kFromHost, {0x2A, 0x6B}, kToHost, 1)); },
     {u"Tovrel 1.7 alpha 2 Logger", u"Error entering GPS/GNSS communications mode"}, false,
     0, Read(2) + kDisconnectUnplugged + kPump},
    // The module query.
    {"BeforePmtk605", "pass-through, before $PMTK605",
     [](Road& r) { At(r, After(kFromHost, {0x2A, 0x62}, kFromHost, 1)); },
     {u"Baudrate: 115200", u"Identifying GPS/GNSS module...", kNoModule}, false,
     0, road::kModuleQuery + kFailEndingUnplugged + kPump},
    {"AnswerToPmtk605", "pass-through, at the answer to $PMTK605",
     [](Road& r) { At(r, After(kFromHost, kPmtk605, kToHost, 1)); },
     {u"Identifying GPS/GNSS module...", kNoModule}, false,
     0, road::kModuleQuery + kFailEndingUnplugged + kPump},
    {"MiddleOfAnswer", "pass-through, in the middle of the answer",
     [](Road& r) { At(r, After(kFromHost, kPmtk605, kToHost, 12)); },
     {u"Identifying GPS/GNSS module...", kNoModule}, false,
     0, road::kModuleQuery + kFailEndingUnplugged + kPump},
    // The handshake logs its own line and no "Operation failed"; every try after the unit
    // went logs its failed write.
    {"Handshake5F", "handshake, at the 0x5F",
     [](Road& r) { At(r, After(kFromHost, kPmtk180, kToHost, 1)); },
     {u"Could not send 0xA0", u"Error, no response from GPS/GNSS module, unable to enter programming mode"}, true,
     10, road::kHandshakeTries + kFailEndingUnplugged + kPump},
    {"HandshakeF5", "handshake, at the 0xF5",
     [](Road& r) { At(r, After(kFromHost, {0xA0, 0x0A}, kToHost, 1)); },
     {u"GPS/GNSS module responded with 0x5F after *", u"Timeout, did not receive 0xF5"}, true,
     10, kRead1 + kFailEndingUnplugged + kPump},
    // The agent upload: its own line, then the ending's device calls, then its line.
    {"EchoOfA1", "agent upload, at the echo of the 0xA1",
     [](Road& r) { At(r, After(kFromHost, {0xA0, 0x0A, 0x50, 0x05}, kToHost, 2)); },
     {u"Successful transmission of CMD_Start", ChecksumLine(), u"Error sendning 0xA1", kFailedDa},
     true, 10, kRead1 + kFailEndingUnplugged + kPump},
    {"AgentBlock700", "agent upload, at block 700 of 1412",
     [](Road& r) { At(r, After(kToHost, kWrite16Echo, kToHost, 10 * 700 + 1)); },
     {u"Words to write: 0x1B88", u"Error sending block 700", kFailedDa}, true,
     700 * 5, Read(10) + kFailEndingUnplugged + kPump},
    {"AgentChecksum", "agent upload, at the checksum",
     [](Road& r) { At(r, After(kToHost, kChecksum16Echo, kToHost, 1)); },
     {u"Waiting for DA to report checksum...", u"Error receiving checksum", kFailedDa}, true,
     7048, Read(2) + kFailEndingUnplugged + kPump},
    // The agent's start.
    {"SyncBlock", "agent start, at the SyncBlock",
     [](Road& r) { At(r, After(kToHost, kJumpEcho, kToHost, 1)); },
     {u"Waiting for Syncblock...", u"Error receiving SyncBlock Error: Timeout, ingen inkommande data",
      u"Operation failed (JumpAndSync)"},
     true, 7048, Read(20) + kFailEndingUnplugged + kPump},
    {"MiddleOfSyncBlock", "agent start, in the middle of the SyncBlock",
     [](Road& r) { At(r, After(kToHost, kJumpEcho, kToHost, 11)); },
     {u"Waiting for Syncblock...",
      u"Error receiving SyncBlock Error: Timeout, för få tecken i inkommande buffer, 10 av önskade 20",
      u"Operation failed (JumpAndSync)"},
     true, 7048, Read(20) + kFailEndingUnplugged + kPump},
    // The memory block.
    {"MemBlockCount", "memory block, at MEM_BLOCK_COUNT",
     [](Road& r) { At(r, After(kToHost, kSyncBlock, kFromHost, 2)); },
     {u"Flash size to program: 316888", u"Error sendning MEM_BLOCK_COUNT", u"Operation failed (CMD_SetMemBlock)"},
     true, 7048, kFailEndingUnplugged + kPump},
    {"MemBlockAck", "memory block, at its ACK",
     [](Road& r) { At(r, After(kFromHost, kSetMemBlock, kToHost, 1)); },
     {u"Flash size to program: 316888", u"Timeout, tog inte emot ACK (0x5A)", u"Operation failed (CMD_SetMemBlock)"},
     true, 7048, kRead1 + kFailEndingUnplugged + kPump},
    // The flash write, by time: 50 ms into the erase, which takes the agent 100 ms.
    {"Erasing", "erasing, 50 ms in",
     [](Road& r) {
         r.onLine = [&r](const std::u16string& line) {
             if (line == u"Erasing Flash...") r.rig.serial.HangUpAt(kPort, r.rig.clock.NowUs() + 50'000);
         };
     },
     {u"Erasing Flash...", u"Erase sector ack not received", kFailedWrite}, true,
     7048, kRead1 + kFailEndingUnplugged + kPump},
    // A packet not taken: the retry path waits for the agent's ACK in vain.
    {"FirstPacket", "first packet, at its first byte",
     [](Road& r) { At(r, SimSerialApi::FlashPacket(0)); },
     {u"Programming Flash...", kNoCont, kNoContAck, kFailedWrite}, true,
     0, 2 * kRead1 + kFailEndingUnplugged + kPump},
    {"MiddlePacket", "middle packet, halfway through its data",
     [](Road& r) { At(r, SimSerialApi::FlashPacket(kPackets / 2, 128)); },
     {u"Programming Flash...", kNoCont, kNoContAck, kFailedWrite}, true,
     (kPackets / 2) * 256, 2 * kRead1 + kFailEndingUnplugged + kPump},
    {"LastPacket", "last packet, at its CONT_CHAR",
     [](Road& r) { At(r, After(kFromHost, kWriteData, kToHost, 2 + kPackets)); },
     {u"Programming Flash...", kNoCont, kNoContAck, kFailedWrite}, true,
     (kPackets - 1) * 256, 2 * kRead1 + kFailEndingUnplugged + kPump},
    {"FirstFinalAck", "first final ACK",
     [](Road& r) { At(r, After(kFromHost, kWriteData, kToHost, 2 + kPackets + 1)); },
     {u"Programming Flash...", u"final first ACK not received on CMD_WriteData", kFailedWrite}, true,
     kImageBytes, kRead1 + kFailEndingUnplugged + kPump},
    // A missing second ACK is only logged: the flash is written, and the run completes on a
    // port that is gone.
    {"SecondFinalAck", "second final ACK",
     [](Road& r) { At(r, After(kFromHost, kWriteData, kToHost, 2 + kPackets + 2)); },
     {u"final second ACK not received on CMD_WriteData", u"Flash writing completed!", u"Operation completed"}, true,
     kImageBytes, kRead1 + kClosingUnplugged + kPump},
    // The closing steps: their results change nothing.
    {"CmdFinish", "closing, at CMD_Finish",
     [](Road& r) {
         // The host's next byte after the packets: 1237 of 258 bytes and the last of 216 + 2.
         At(r, After(kFromHost, kWriteData, kFromHost, 1237 * 258 + 218 + 1));
     },
     {u"Programming Flash...", u"Flash writing completed!", u"Operation completed"}, true,
     kImageBytes, kClosingUnplugged + kPump},
    {"ModuleReset", "closing, at the module reset",
     [](Road& r) { At(r, NthLineEvent(Kind::Dtr, 0, 2)); },
     {u"Programming Flash...", u"Flash writing completed!", u"Operation completed"}, true,
     kImageBytes, 1000 + kLeaveUnplugged + 500 + kDisconnectUnplugged + kPump},
    {"Signal300", "closing, at the 300-baud signal",
     [](Road& r) { At(r, NthLineEvent(Kind::LineRate, 300, 2)); },
     {u"Programming Flash...", u"Flash writing completed!", u"Operation completed"}, true,
     kImageBytes, kLeaveUnplugged + 500 + kDisconnectUnplugged + kPump},
    {"AnswerToL", "closing, at the answer to \"*l\"",
     [](Road& r) { At(r, After(kFromHost, {0x2A, 0x6C, 0xE1, 0x04}, kToHost, 1)); },
     {u"Programming Flash...", u"Flash writing completed!", u"Operation completed"}, true,
     kImageBytes, kRead1 + kDisconnectUnplugged + kPump},
};

bool EndsWith(const Lines& lines, const Lines& tail) {
    const auto same = [](const std::u16string& want, const std::u16string& got) {
        if (!want.empty() && want.back() == u'*') return got.rfind(want.substr(0, want.size() - 1), 0) == 0;
        return got == want;
    };
    return tail.size() <= lines.size() &&
           std::equal(tail.begin(), tail.end(), lines.end() - static_cast<std::ptrdiff_t>(tail.size()), same);
}

class Unplug : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Unplug, EndsAsItsStepSaysWithinItsWaits) {
    const Row& row = kRows[GetParam()];
    SCOPED_TRACE(row.where);
    const images::Image image = images::BuiltIn().FirmwareImages[1];
    ASSERT_EQ(image.size(), kImageBytes);
    Road r;
    row.pullOut(r);
    r.rig.Form().Button1.Click();
    const sim::Micros end = r.rig.clock.NowUs();
    const Lines lines = r.rig.MemoLines();

    const sim::Micros gone = r.rig.serial.HangUpTime(kPort);
    ASSERT_GE(gone, 0) << "the unit was never pulled out" << Dump(lines);
    EXPECT_TRUE(EndsWith(lines, row.tail)) << Dump(lines);
    if (row.tail.front() == u"Searching for Tovrel...") {
        EXPECT_EQ(lines, row.tail);
    }
    EXPECT_LE(end - gone, static_cast<sim::Micros>(row.boundMs) * 1000)
        << "took " << (end - gone) / 1000 << " ms after the unit went";

    TForm1& f = r.rig.Form();
    EXPECT_FALSE(r.rig.serial.IsPortOpen());
    EXPECT_FALSE(f.Device->Port->IsOpen);
    EXPECT_FALSE(f.Device->Connected);
    EXPECT_TRUE(f.Button1.Enabled());
    EXPECT_FALSE(f.Running());
    if (row.programming) {
        ASSERT_GE(r.rig.bar.size(), 2u);
        EXPECT_EQ(r.rig.bar.back().value, 0);
        EXPECT_EQ(r.rig.bar[r.rig.bar.size() - 2].value, row.barBefore) << "where the step had got to";
    } else {
        EXPECT_TRUE(r.rig.bar.empty()) << "the first stage leaves the bar alone";
    }
    EXPECT_EQ(f.ProgressBar1.Value(), 0);

    // "Operation completed" only where every packet was taken.
    if (lines.back() == u"Operation completed") {
        EXPECT_TRUE(r.module.Upgraded());
        const Bytes flash = r.module.WrittenFlash();
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin(), flash.end()));
    }
}

// Pulled out at every event of a whole run over the small images, one run each: every byte
// either way and every change of the line rate, DTR or RTS. Each run ends with the last line of
// an ending, the port closed, the button enabled and the bar at 0, within the longest that can
// follow, and completes only with the image in the flash.
struct SmallRoad {
    SmallRoad() {
        unit.AttachModule(module);
        rig.Attach(unit, kPort);
        rig.pump.costUs = 1000;
    }
    sim::SimGnssModule module{SmallRowTwoModule()};
    sim::SimTovrel unit{sim::TovrelScenario::Binary()};
    Rig rig{SmallImages()};
};

// Holds at the k-th event it sees (never for k 0), counting them all.
SimSerialApi::WirePredicate KthEvent(std::uint64_t k, std::shared_ptr<std::uint64_t> seen) {
    return [k, seen](const sim::TraceEvent&) { return ++*seen == k; };
}

TEST(UnplugAnywhere, EveryEventOfAWholeRun) {
    std::uint64_t events = 0;
    {
        SmallRoad healthy;
        auto seen = std::make_shared<std::uint64_t>(0);
        healthy.rig.serial.HangUpWhen(kPort, KthEvent(0, seen));
        healthy.rig.Form().Button1.Click();
        ASSERT_EQ(healthy.rig.MemoLines().back(), u"Operation completed");
        events = *seen;
    }
    const images::Image image = SmallImages().FirmwareImages[1];
    ASSERT_GT(events, image.size()) << "the image alone is that many bytes";
    // The longest that can follow a pull-out as the module is reset: the sleeps after the reset,
    // "$PMTK180" and the switch to 57600, the handshake's ten seconds, and its ending.
    const sim::Micros bound =
        static_cast<sim::Micros>(1000 + 100 + 100 + road::kHandshakeTries + kFailEndingUnplugged + kPump) * 1000;
    for (std::uint64_t k = 1; k <= events; ++k) {
        SmallRoad r;
        r.rig.serial.HangUpWhen(kPort, KthEvent(k, std::make_shared<std::uint64_t>(0)));
        r.rig.Form().Button1.Click();
        const Lines lines = r.rig.MemoLines();
        const sim::Micros gone = r.rig.serial.HangUpTime(kPort);
        SCOPED_TRACE("pulled out at event " + std::to_string(k) + " of " + std::to_string(events));
        ASSERT_GE(gone, 0);
        EXPECT_TRUE(EndingLastLines().count(lines.back())) << Dump(lines);
        EXPECT_LE(r.rig.clock.NowUs() - gone, bound) << Dump(lines);
        TForm1& f = r.rig.Form();
        EXPECT_FALSE(r.rig.serial.IsPortOpen());
        EXPECT_FALSE(f.Device->Connected);
        EXPECT_TRUE(f.Button1.Enabled());
        EXPECT_EQ(f.ProgressBar1.Value(), 0);
        if (lines.back() == u"Operation completed") {
            const Bytes flash = r.module.WrittenFlash();
            EXPECT_TRUE(r.module.Upgraded() && std::equal(image.begin(), image.end(), flash.begin(), flash.end()))
                << Dump(lines);
        }
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Road, Unplug, ::testing::Range<std::size_t>(0, std::size(kRows)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(kRows[info.param].id);
                         });

}  // namespace
}  // namespace upgtest
