// The hex-text protocol against the simulated unit, in virtual time: framing and hex replies,
// flash reads on both links, the EEPROM image with its date correction, and the hex-text steps
// of Disconnect and of the pass-through switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "HexFixture.h"
#include "framework/Framework.h"
#include "sim/SimGnssModule.h"

using hextest::Bytes;
using hextest::HexBench;
using hextest::HexText;
using hextest::PortKind;
using hextest::Text;
using sim::TovrelFault;
using sim::TovrelScenario;
using sim::TraceEvent;

namespace {

// A CDC hex-text unit, firmware 2.9 with logger and EEPROM, identified and in command mode.
struct TextLink : HexBench {
    // Builds a hex-text unit from the given scenario on a CDC or FTDI port and connects with
    // ConnectText. It then clears the trace and the unit's command log. As a result, SentRoad,
    // Sent, Events and CommandCount in a test see only that test's own steps, not the
    // identification exchange.
    explicit TextLink(TovrelScenario s = TovrelScenario::HexTextCdc(), PortKind kind = PortKind::Cdc)
        : HexBench(std::move(s), kind) {
        // Tests assert this before anything else, so a failed connect stops the test instead of
        // producing misleading expectations.
        ok = ConnectText();
        rig.ClearTrace();
        unit.ClearCommands();
    }
    bool ok = false;
};

// A binary unit identified over the binary protocol; firmware 2.0 answers "*s".
struct BinaryLink : HexBench {
    // Connects over the binary protocol to a unit with the given firmware version, then clears the
    // trace and command log as TextLink does. With the default 2.0 the unit answers "*s", so
    // CanChecksumRead comes out true; the 1.7 cases show the read without it.
    explicit BinaryLink(std::uint8_t major = 2, std::uint8_t minor = 0) : HexBench(Binary(major, minor)) {
        ok = dev->Connect(true, false, false, true);
        rig.ClearTrace();
        unit.ClearCommands();
    }
    // Starts from the binary scenario and only overrides the firmware version, which decides
    // whether the checksum command is answered.
    static TovrelScenario Binary(std::uint8_t major, std::uint8_t minor) {
        TovrelScenario s = TovrelScenario::Binary();
        s.SetFirmware(major, minor);
        return s;
    }
    bool ok = false;
};

// Reads three bytes at `at` as a little-endian 24-bit value; the caller must supply at least at +
// 3 bytes. For example, {0x10, 0x02, 0x00} gives 0x000210 = 528.
std::uint32_t U24(const std::vector<std::uint8_t>& a, std::size_t at) {
    return a[at] | std::uint32_t{a[at + 1]} << 8 | std::uint32_t{a[at + 2]} << 16;
}

// ---- framing and replies -------------------------------------------------------------------

struct HexReplyCase {
    const char* name;
    // Filled into the reply to "&A" through a Replace fault, or turned into a Silence fault when
    // empty.
    std::string reply;  // characters the unit sends (empty: silence)
    // Number of bytes asked of ReadHexBytes.
    int count;
    // Expected return value of ReadHexBytes.
    int result;
    std::vector<int> buffer;  // ReplyBuffer[0..] afterwards; 0xEE = untouched
    int lastError;            // -5 is the value set before: untouched
};

// Each case swaps the unit's reply to "&A" and checks the return value, the written bytes and
// LastError. For "bad pair in the middle", the first pair decodes to 0x0A, the pair "0Z" fails,
// and the call returns -1 with LastError -9 and later bytes unwritten. For "more than asked", six
// digits arrive but only two bytes are decoded, so the third stays 0xEE. Silence returns 0 and
// leaves LastError alone.
TEST(ReadHexBytes, DecodesPairsAndReportsShortOrBadReplies) {
    const HexReplyCase cases[] = {
        {"lower case", "0a", 1, 1, {0x0A, 0xEE}, -5},
        {"upper case", "A0", 1, 1, {0xA0, 0xEE}, -5},
        {"bad first digit", "G1", 1, -1, {0xEE}, -9},
        {"bad second digit", "1G", 1, -1, {0xEE}, -9},
        {"three of four characters", "0A0", 2, 1, {0xEE, 0xEE}, -5},
        {"bad pair in the middle", "0A0Z41", 3, -1, {0x0A, 0xEE, 0xEE}, -9},
        {"silence", "", 2, 0, {0xEE, 0xEE}, -5},
        {"more than asked", "7F80FF", 2, 2, {0x7F, 0x80, 0xEE}, -5},
    };
    TextLink link;
    ASSERT_TRUE(link.ok);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One link serves every case, so the previous case's fault must go before this one is
        // added.
        link.unit.Scenario().faults.clear();
        link.unit.Scenario().Add(c.reply.empty() ? TovrelFault::Silence('A') : TovrelFault::Replace('A', Text(c.reply)));
        // Marker bytes show exactly which entries ReadHexBytes wrote.
        std::fill(std::begin(link.dev->ReplyBuffer), std::begin(link.dev->ReplyBuffer) + 8, 0xEE);
        link.dev->LastError = -5;
        // Frames and sends "&A", so that the scenario's fault decides what comes back.
        link.dev->BeginTextCommand('A');
        link.dev->SendTextCommand();
        EXPECT_EQ(link.dev->ReadHexBytes(c.count), c.result);
        for (std::size_t i = 0; i < c.buffer.size(); ++i) EXPECT_EQ(link.dev->ReplyBuffer[i], c.buffer[i]) << i;
        EXPECT_EQ(link.dev->LastError, c.lastError);
    }
}

// A count of 4097 is above what the receive buffer allows, and a negative count is refused too.
// Both return 0 at once.
TEST(ReadHexBytes, RefusesCountsBeyondTheReceiveBuffer) {
    TextLink link;
    ASSERT_TRUE(link.ok);
    const std::int64_t before = link.rig.NowUs();
    EXPECT_EQ(link.dev->ReadHexBytes(4097), 0);
    EXPECT_EQ(link.dev->ReadHexBytes(-1), 0);
    EXPECT_EQ(link.rig.NowUs(), before);  // nothing was read, so nothing was waited for
}

// AppendHex24 writes only the low 24 bits as six upper-case digits, most significant first. So
// 0x12345678 becomes "345678", and CommandLength is 2 for "&E" plus 6.
TEST(HexCommand, FrameIsUpperCaseHexMostSignificantFirst) {
    TextLink link;
    ASSERT_TRUE(link.ok);
    PemsatTovrel& d = *link.dev;
    d.BeginTextCommand('E');
    d.AppendHex24(0x12345678);
    EXPECT_EQ(d.CommandLength, 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.CommandBuffer), 8), "&E345678");
    d.BeginTextCommand('C');
    d.AppendHexByte(0xAF);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.CommandBuffer), d.CommandLength), "&CAF");

    // A cleared LastError lets SetFlashAddress succeed. The frame sent is the ASCII text
    // "&E0004A0" followed by CR LF.
    d.LastError = 0;
    EXPECT_TRUE(d.SetFlashAddress(0x4A0));
    EXPECT_EQ(link.rig.Sent(), (Bytes{0x26, 0x45, 0x30, 0x30, 0x30, 0x34, 0x41, 0x30, 0x0D, 0x0A}));
}

// SetFlashAddress sends "&E" once with no retry. It reports failure as LastError -4 with its fixed
// text, both when -9 is already set and when the unit stays silent.
TEST(SetFlashAddress, FailsOnAMissingReplyOrAStaleErrorCode) {
    TextLink link;
    ASSERT_TRUE(link.ok);
    PemsatTovrel& d = *link.dev;
    // A -9 left by an earlier reply: the unit answers, yet the address counts as not set.
    d.LastError = -9;
    d.ErrorText.clear();
    EXPECT_FALSE(d.SetFlashAddress(0x4A0));
    EXPECT_EQ(d.LastError, -4);
    EXPECT_EQ(d.ErrorText, u"Kan ej sätta adressen");
    EXPECT_EQ(link.unit.CommandCount('E'), 1);

    d.LastError = 0;
    d.ErrorText.clear();
    link.unit.Scenario().Add(TovrelFault::Silence('E'));
    EXPECT_FALSE(d.SetFlashAddress(0));
    EXPECT_EQ(d.LastError, -4);
    EXPECT_EQ(d.ErrorText, u"Kan ej sätta adressen");
}

// ---- flash reads ---------------------------------------------------------------------------

TEST(ReadFlash, HexTextReadsWholeBlocksAndKeepsOnlyWhatWasAskedFor) {
    // A 1500-byte read sends one "&E" with the address and two "&F". Each "&F" returns a 1024-byte
    // block, and only the first 1500 bytes go into dest, so the rest keep their marker. The
    // progress bar is reset to {0, 100}, then given Max 1500. It then moves to 1024 after the
    // first block and to 1500, not 2048, after the second.
    TextLink link;
    ASSERT_TRUE(link.ok);
    framework::TProgressBar bar;
    std::vector<std::pair<double, double>> moves;
    // Records each (Value, Max) pair at every change so the whole sequence of updates can be
    // compared.
    bar.OnChanged = [&] { moves.emplace_back(bar.Value(), bar.Max()); };
    link.dev->ProgressBar = &bar;
    // ReadFlash pumps messages once per block; the baseline lets the test count exactly two.
    const int pumps = link.rig.pump.Count();

    std::vector<std::uint8_t> dest(1600, 0xEE);
    ASSERT_TRUE(link.dev->ReadFlash(0, 1500, dest.data()));
    EXPECT_EQ(link.SentRoad(), "&E000000 &F &F");
    const Bytes& flash = link.unit.Scenario().dataFlash;
    EXPECT_TRUE(std::equal(dest.begin(), dest.begin() + 1500, flash.begin()));
    EXPECT_TRUE(std::all_of(dest.begin() + 1500, dest.end(), [](std::uint8_t b) { return b == 0xEE; }));
    EXPECT_EQ(moves, (std::vector<std::pair<double, double>>{{0, 100}, {0, 1500}, {1024, 1500}, {1500, 1500}}));
    EXPECT_EQ(link.rig.pump.Count() - pumps, 2);
}

// With a count of zero, the hex-text link still sends the address command, while the binary link
// sends nothing. Both return true.
TEST(ReadFlash, ACountOfZeroSetsTheAddressOnlyOnAHexTextLink) {
    TextLink text;
    ASSERT_TRUE(text.ok);
    EXPECT_TRUE(text.dev->ReadFlash(0x123456, 0, nullptr));
    EXPECT_EQ(text.SentRoad(), "&E123456");

    BinaryLink binary;
    ASSERT_TRUE(binary.ok);
    EXPECT_TRUE(binary.dev->ReadFlash(0x100, 0, nullptr));
    EXPECT_TRUE(binary.rig.Sent().empty());
}

// A negative count, or a null destination with a nonzero count, is refused before anything goes
// out on the line.
TEST(ReadFlash, RefusesANegativeCountOrNoDestination) {
    TextLink link;
    ASSERT_TRUE(link.ok);
    std::uint8_t one = 0;
    EXPECT_FALSE(link.dev->ReadFlash(0, -1, &one));
    EXPECT_FALSE(link.dev->ReadFlash(0, 16, nullptr));
    EXPECT_TRUE(link.rig.Sent().empty());

    // With neither link flag nothing is sent, and the read counts as done.
    link.dev->TextLinkUp = false;
    EXPECT_TRUE(link.dev->ReadFlash(0, 16, &one));
    EXPECT_TRUE(link.rig.Sent().empty());
}

TEST(ReadFlash, HexTextFailuresKeepWhatCameBefore) {
    // `road` is the sequence of commands sent, and `blocksKept` is how many 1024-byte blocks
    // reached dest before the failure.
    struct Case {
        const char* name;
        std::function<void(TextLink&)> setup;
        std::string road;
        int lastError;
        std::u16string text;
        int blocksKept;
    };
    // Turns a list of faults into a setup step that adds each of them to the scenario.
    auto faults = [](std::vector<TovrelFault> list) {
        return [list](TextLink& l) {
            for (const auto& f : list) l.unit.Scenario().Add(f);
        };
    };
    // A reply one character short on the second "&F" fails the read with the flash error text, yet
    // leaves LastError at 0 and keeps the first block. A garbled first block sets -9 and keeps
    // nothing. A write failure on "&F" gives -6.
    const Case cases[] = {
        {"address not set", faults({TovrelFault::Silence('E')}), "&E000000", -4, u"Kan ej sätta adressen", 0},
        {"second block short", faults({TovrelFault::Short('F', 2049).Only(2, 2)}), "&E000000 &F &F", 0,
         u"Fel vid läsning av Flash", 1},
        {"garbled block", faults({TovrelFault::Replace('F', Bytes(2050, 'x'))}), "&E000000 &F", -9,
         u"Fel vid läsning av Flash", 0},
        // The port stops taking writes while the address reply is on its way.
        {"F cannot be sent",
         [](TextLink& l) {
             l.unit.Scenario().Add(TovrelFault::Delay('E', 500));
             // The write failure is scheduled 250 ms in, while the delayed answer to "&E" is still
             // pending, so "&E" goes out but "&F" cannot.
             l.rig.clock.At(l.rig.NowUs() + 250'000, [&l] { l.rig.serial.FailWrites(); });
         },
         "&E000000", -6, u"Kunde ej skriva data till enhet", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextLink link;
        ASSERT_TRUE(link.ok);
        link.dev->LastError = 0;
        link.dev->ErrorText.clear();
        c.setup(link);
        std::vector<std::uint8_t> dest(2048, 0xEE);
        EXPECT_FALSE(link.dev->ReadFlash(0, 2048, dest.data()));
        // Writes are turned back on before the link is inspected and torn down.
        link.rig.serial.FailWrites(false);
        EXPECT_EQ(link.SentRoad(), c.road);
        EXPECT_EQ(link.dev->LastError, c.lastError);
        EXPECT_EQ(link.dev->ErrorText, c.text);
        const Bytes& flash = link.unit.Scenario().dataFlash;
        // Exactly blocksKept × 1024 leading bytes must match flash; every byte after them still
        // holds its marker.
        const auto kept = static_cast<std::ptrdiff_t>(c.blocksKept) * 1024;
        EXPECT_TRUE(std::equal(dest.begin(), dest.begin() + kept, flash.begin()));
        EXPECT_TRUE(std::all_of(dest.begin() + kept, dest.end(), [](std::uint8_t b) { return b == 0xEE; }));
    }
}

// The binary read works in chunks of FlashPageSize. A 1000-byte read from 0x100 becomes 528 bytes
// at 0x100 and then 472 bytes at 0x310. Each chunk is an "*e" followed by an "*s" with the same
// address and length, giving the letters "eses".
TEST(ReadFlash, BinaryReadsPageChunksWithTheirChecksums) {
    BinaryLink link;
    ASSERT_TRUE(link.ok);
    ASSERT_EQ(link.dev->FlashPageSize, 528);
    ASSERT_TRUE(link.dev->CanChecksumRead);

    std::vector<std::uint8_t> dest(1000);
    ASSERT_TRUE(link.dev->ReadFlash(0x100, 1000, dest.data()));
    const Bytes sent = link.rig.Sent();
    ASSERT_GE(sent.size(), 16u);
    // Reading each frame: "*e", then the address 00 01 00, which is 0x000100, and the length 10 02
    // 00, which is 528. Then "*s" follows with the same six argument bytes.
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 16),
              (Bytes{0x2A, 0x65, 0x00, 0x01, 0x00, 0x10, 0x02, 0x00, 0x2A, 0x73, 0x00, 0x01, 0x00, 0x10, 0x02, 0x00}));
    EXPECT_EQ(link.unit.CommandLetters(), "eses");
    const auto& cmds = link.unit.Commands();
    // The fourth command (index 3) is the second chunk's "*s", which repeats the 472-byte length.
    EXPECT_EQ(U24(cmds[2].args, 0), 0x100u + 528u);
    EXPECT_EQ(U24(cmds[2].args, 3), 472u);
    EXPECT_EQ(U24(cmds[3].args, 3), 472u);
    const Bytes& flash = link.unit.Scenario().dataFlash;
    EXPECT_TRUE(std::equal(dest.begin(), dest.end(), flash.begin() + 0x100));
}

// A wrong checksum makes the chunk be read again, up to eleven reads in all. Ten bad sums followed
// by a good one still succeeds. Eleven bad sums return false with the checksum error text, while
// LastError stays 0. Firmware 1.7 sends no "*s" and reads once.
TEST(ReadFlash, BinaryChecksumMismatchesAreRetriedUpToElevenReads) {
    struct Case {
        const char* name;
        std::uint8_t major, minor;  // 1.7 does not answer "*s"
        int wrongSums;
        bool result;
        int reads;
    };
    const Case cases[] = {
        {"no checksum command", 1, 7, 0, true, 1},
        {"agrees at once", 2, 0, 0, true, 1},
        {"agrees on the 11th read", 2, 0, 10, true, 11},
        {"differs 11 times", 2, 0, 11, false, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BinaryLink link(c.major, c.minor);
        ASSERT_TRUE(link.ok);
        if (c.wrongSums > 0) link.unit.Scenario().Add(TovrelFault::WrongChecksum(c.wrongSums));
        link.dev->LastError = 0;
        // A preset "old" text shows that a successful read leaves ErrorText unchanged.
        link.dev->ErrorText = u"old";
        std::vector<std::uint8_t> dest(528);
        EXPECT_EQ(link.dev->ReadFlash(0, 528, dest.data()), c.result);
        EXPECT_EQ(link.unit.CommandCount('e'), c.reads);
        EXPECT_EQ(link.unit.CommandCount('s'), link.dev->CanChecksumRead ? c.reads : 0);
        EXPECT_EQ(link.dev->LastError, 0);
        EXPECT_EQ(link.dev->ErrorText, c.result ? u"old" : u"Checksummafel vid läsning");
        // The chunk read last stays in dest, good or not.
        EXPECT_TRUE(std::equal(dest.begin(), dest.end(), link.unit.Scenario().dataFlash.begin()));
    }
}

// A 1000-byte read needs two chunks, yet every failure here ends the read after the first "*e".
// Each failure has its own code: no data -4, short data -5, NAK -8, a missing checksum -4, and a
// status other than ACK -7.
TEST(ReadFlash, BinaryFailuresStopTheRead) {
    struct Case {
        const char* name;
        TovrelFault fault;
        int lastError;
    };
    const Case cases[] = {
        {"no data", TovrelFault::Silence('e'), -4},
        {"short data", TovrelFault::Short('e', 100), -5},
        {"NAK behind the data", TovrelFault::Nak('e'), -8},
        {"no checksum", TovrelFault::Silence('s'), -4},
        {"checksum status not ACK", TovrelFault::StatusByte('s', 0x41), -7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BinaryLink link;
        ASSERT_TRUE(link.ok);
        link.unit.Scenario().Add(c.fault);
        link.dev->LastError = 0;
        std::vector<std::uint8_t> dest(1000);
        EXPECT_FALSE(link.dev->ReadFlash(0, 1000, dest.data()));
        EXPECT_EQ(link.dev->LastError, c.lastError);
        EXPECT_EQ(link.unit.CommandCount('e'), 1);  // no retry, no second chunk
    }
}

// Firmware 1.7 skips the checksum exchange, so the line carries only "*e" traffic for 64 pages of
// 528 bytes.
TEST(ReadFlash, BinaryProgressMovesAtMostEveryHalfSecond) {
    BinaryLink link(1, 7);
    ASSERT_TRUE(link.ok);
    // A fast line, so that several pages fit in half a second.
    ASSERT_TRUE(link.dev->SetPortBaud(115200));
    framework::TProgressBar bar;
    std::vector<std::pair<std::int64_t, double>> moves;
    bar.OnChanged = [&] { moves.emplace_back(link.rig.NowUs(), bar.Value()); };
    link.dev->ProgressBar = &bar;
    const int pumps = link.rig.pump.Count();
    const std::int64_t start = link.rig.NowUs();

    std::vector<std::uint8_t> dest(528 * 64);
    ASSERT_TRUE(link.dev->ReadFlash(0, static_cast<int>(dest.size()), dest.data()));
    EXPECT_EQ(bar.Max(), static_cast<double>(dest.size()));
    ASSERT_GE(moves.size(), 2u);
    EXPECT_EQ(moves[0].second, 0);
    // Progress updates after the reset must be more than 500 ms apart and land on page boundaries.
    // There must be fewer of them than pages, and each one pumps messages once.
    moves.erase(moves.begin(), moves.begin() + 2);  // the reset of Value and Max
    ASSERT_GE(moves.size(), 2u) << "the read took " << (link.rig.NowUs() - start) / 1000 << " ms";
    EXPECT_LT(moves.size(), 64u);
    // Starting from the read's start time means even the first update must come more than half a
    // second in.
    std::int64_t last = start;
    for (const auto& [t, value] : moves) {
        EXPECT_GT(t - last, 500'000);
        EXPECT_EQ(static_cast<int>(value) % 528, 0);
        last = t;
    }
    EXPECT_EQ(link.rig.pump.Count() - pumps, static_cast<int>(moves.size()));
}

// ---- EEPROM image --------------------------------------------------------------------------

struct EepromDateCase {
    // Year, month and day as stored at bytes 32 to 34 of the image; the cases read 3 as 2003 and
    // 80 as 1980.
    const char* name;
    // Bytes 32 to 34 are overwritten in a copy of the image before it is read.
    std::uint8_t stored[3];
    // Bytes 32 to 34 of TextEeprom expected after the date correction.
    std::uint8_t kept[3];
};

// A valid date before 2005-01-01 moves forward 7168 days (1024 weeks) at a time until it is no
// longer before that limit. For example, 2003-05-10 plus 7168 days is 2022-12-24, that is 22, 12,
// 24. 1980-01-06 needs two steps and ends at 2019-04-07. Month 0 and April 31 are not valid dates
// and are left as they are.
TEST(ReadTextEeprom, MovesDatesBefore2005OnByWholeGpsWeekPeriods) {
    const EepromDateCase cases[] = {
        {"2003-05-10", {0x03, 0x05, 0x0A}, {0x16, 0x0C, 0x18}},
        {"2004-12-31, a day before the limit", {0x04, 0x0C, 0x1F}, {24, 8, 16}},
        {"2005-01-01 stays", {0x05, 0x01, 0x01}, {0x05, 0x01, 0x01}},
        {"1980-01-06 takes two periods", {80, 1, 6}, {19, 4, 7}},
        {"month 0 stays", {0x03, 0x00, 0x01}, {0x03, 0x00, 0x01}},
        {"day 31 of April stays", {0x03, 0x04, 0x1F}, {0x03, 0x04, 0x1F}},
    };
    TextLink link;
    ASSERT_TRUE(link.ok);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t image[128];
        // Each byte holds its own index, so untouched bytes and the swap of bytes 4 and 5 are easy
        // to see.
        for (int i = 0; i < 128; ++i) image[i] = static_cast<std::uint8_t>(i);
        std::copy(std::begin(c.stored), std::end(c.stored), image + 32);
        link.dev->EepromSize = 128;
        // Given an image, ReadTextEeprom works on that buffer and sends nothing, as the empty Sent
        // shows after all the cases.
        ASSERT_TRUE(link.dev->ReadTextEeprom(true, image));
        EXPECT_EQ(Bytes(link.dev->TextEeprom + 32, link.dev->TextEeprom + 35), Bytes(c.kept, c.kept + 3));
        EXPECT_EQ(link.dev->TextEeprom[35], 35);  // hour and minute untouched
        EXPECT_EQ(link.dev->TextEeprom[36], 36);
        EXPECT_EQ(link.dev->TextEeprom[4], 5);  // bytes 4 and 5 exchanged
        EXPECT_EQ(link.dev->TextEeprom[5], 4);
    }
    EXPECT_TRUE(link.rig.Sent().empty());
}

// Without arguments the image comes from the unit through "&J". It arrives with bytes 4 and 5
// exchanged and the stored date 2003-05-10 moved to 2022-12-24, while every other byte is copied
// as it is.
TEST(ReadTextEeprom, ReadsTheImageWithJ) {
    TovrelScenario s = TovrelScenario::HexTextCdc();
    TextLink link(s);
    ASSERT_TRUE(link.ok);
    auto& image = link.unit.Scenario().eeprom;
    image[32] = 3;
    image[33] = 5;
    image[34] = 10;
    // Zeroing first proves that the read wrote every byte of TextEeprom.
    std::memset(link.dev->TextEeprom, 0, sizeof link.dev->TextEeprom);
    link.dev->LastError = 0;
    ASSERT_TRUE(link.dev->ReadTextEeprom());
    EXPECT_EQ(link.SentRoad(), "&J");
    Bytes expected = image;
    std::swap(expected[4], expected[5]);
    expected[32] = 22;
    expected[33] = 12;
    expected[34] = 24;
    EXPECT_EQ(Bytes(std::begin(link.dev->TextEeprom), std::end(link.dev->TextEeprom)), expected);
}

TEST(ReadTextEeprom, FailuresLeaveTheImageAsItWas) {
    struct Case {
        const char* name;
        std::vector<TovrelFault> faults;
        std::uint16_t size;
        int lastErrorBefore;
        std::string road;
        int lastError;
        std::u16string text;
    };
    // A size of 0, or one larger than TextEeprom, is refused before "&J" is sent and leaves
    // LastError and ErrorText alone. The 128-byte image comes as 256 hex digits in a 258-character
    // reply, so a 256-character reply counts as short. Every reply failure, and a -9 already set,
    // gives -4.
    const Case cases[] = {
        {"no EEPROM", {}, 0, 0, "", 0, u"old"},
        {"larger than the image", {}, 512, 0, "", 0, u"old"},
        {"no reply", {TovrelFault::Silence('J')}, 128, 0, "&J", -4, u"Kan ej läsa in eeprom"},
        {"short reply", {TovrelFault::Short('J', 256)}, 128, 0, "&J", -4, u"Kan ej läsa in eeprom"},
        {"garbled reply", {TovrelFault::Replace('J', Bytes(258, 'g'))}, 128, 0, "&J", -4, u"Kan ej läsa in eeprom"},
        {"stale error code", {}, 128, -9, "&J", -4, u"Kan ej läsa in eeprom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextLink link;
        ASSERT_TRUE(link.ok);
        for (const auto& f : c.faults) link.unit.Scenario().Add(f);
        // The 0x5C fill shows that a failed read leaves the whole image unchanged.
        std::memset(link.dev->TextEeprom, 0x5C, sizeof link.dev->TextEeprom);
        link.dev->EepromSize = c.size;
        link.dev->LastError = c.lastErrorBefore;
        link.dev->ErrorText = u"old";
        EXPECT_FALSE(link.dev->ReadTextEeprom());
        EXPECT_EQ(link.SentRoad(), c.road);
        EXPECT_EQ(link.dev->LastError, c.lastError);
        EXPECT_EQ(link.dev->ErrorText, c.text);
        EXPECT_TRUE(std::all_of(std::begin(link.dev->TextEeprom), std::end(link.dev->TextEeprom),
                                [](std::uint8_t b) { return b == 0x5C; }));
    }
}

// ---- Disconnect ----------------------------------------------------------------------------

TEST(DisconnectText, CdcLinkEndsCommandModeWithDAndWaitsAfterTheClose) {
    // On a CDC link, Disconnect sends "&D" at least 100 ms after it is called and closes the port
    // at least 500 ms after the send. It returns no sooner than 250 ms after the close. Connected
    // becomes false while TextLinkUp stays true, and the port name moves from CurrentPortName to
    // LastPortName.
    TextLink link;
    ASSERT_TRUE(link.ok);
    const std::int64_t start = link.rig.NowUs();
    ASSERT_TRUE(link.dev->Disconnect());
    EXPECT_EQ(link.rig.Sent(), Text("&D\r\n"));
    EXPECT_TRUE(link.unit.InPassThrough());
    const auto sent = link.Events(TraceEvent::Kind::HostToDevice);
    const auto closes = link.Events(TraceEvent::Kind::Close);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_GE(sent.front().time - start, 100'000);
    EXPECT_GE(closes[0].time - sent.back().time, 500'000);
    EXPECT_GE(link.rig.NowUs() - closes[0].time, 250'000);
    EXPECT_FALSE(link.dev->Connected);
    EXPECT_TRUE(link.dev->TextLinkUp);
    EXPECT_EQ(link.dev->Texts[LastPortName], u"COM3");
    EXPECT_EQ(link.dev->Texts[CurrentPortName], u"");
}

// On FTDI the unit is first told its command rate with "&C33", still at 250000 baud. The port then
// changes rate once, with at least 200 ms of quiet on either side, and "&B" and "&D" follow at
// 9600. The "&B" identity reply is checked against the one from the connect before "&D" is sent.
TEST(DisconnectText, FtdiLinkReturnsTheUnitToItsCommandRateAndChecksItIsTheSameUnit) {
    TextLink link(TovrelScenario::HexTextFtdi(), PortKind::Ftdi);
    ASSERT_TRUE(link.ok) << link.dev->TextConnectResult;
    ASSERT_EQ(link.dev->CommandBaud, 9600u);
    ASSERT_TRUE(link.dev->Disconnect());
    EXPECT_EQ(link.SentRoad(), "&C33 &B &D");
    const auto& cmds = link.unit.Commands();
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0].hostBaud, 250000u);
    EXPECT_EQ(cmds[1].hostBaud, 9600u);
    EXPECT_EQ(cmds[2].hostBaud, 9600u);
    const auto rates = link.Events(TraceEvent::Kind::LineRate);
    ASSERT_EQ(rates.size(), 1u);
    EXPECT_GE(rates[0].time - cmds[0].time, 200'000);
    EXPECT_GE(cmds[1].time - rates[0].time, 200'000);
    EXPECT_TRUE(link.unit.InPassThrough());
    EXPECT_EQ(link.dev->Texts[LastPortName], u"COM4");
}

TEST(DisconnectText, FailedStepsCloseThePortAndReturnFalse) {
    struct Case {
        const char* name;
        PortKind kind;
        std::function<void(HexBench&)> fault;
        bool result;
        std::string road;
    };
    // Flips the low bit of one identity byte in the reply to the third "&B", which is the one
    // Disconnect sends.
    auto identityWith = [](std::size_t index) {
        return [index](HexBench& b) {
            auto id = b.unit.Scenario().textIdentity;
            id[index] ^= 0x01;
            // The first two "&B" belong to the identification.
            b.unit.Scenario().Add(TovrelFault::Replace('B', HexText(Bytes(id.begin(), id.end()))).Only(3, 3));
        };
    };
    // A missing identity or a changed byte 2 stops before "&D" and returns false, while a changed
    // byte 9 still passes the comparison. On CDC, failing writes mean nothing goes out and
    // LastError is -6.
    const Case cases[] = {
        {"no identity", PortKind::Ftdi, [](HexBench& b) { b.unit.Scenario().Add(TovrelFault::Silence('B').Only(3, 3)); },
         false, "&C33 &B"},
        {"byte 2 differs", PortKind::Ftdi, identityWith(2), false, "&C33 &B"},
        {"byte 9 differs", PortKind::Ftdi, identityWith(9), true, "&C33 &B &D"},
        {"D cannot be sent", PortKind::Cdc, [](HexBench& b) { b.rig.serial.FailWrites(); }, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextLink link(HexBench::Scenario(c.kind), c.kind);
        ASSERT_TRUE(link.ok);
        c.fault(link);
        // A marker value shows whether Disconnect recorded the port name, which it does only when
        // it returns true.
        link.dev->Texts[LastPortName] = u"before";
        EXPECT_EQ(link.dev->Disconnect(), c.result);
        EXPECT_EQ(link.SentRoad(), c.road);
        EXPECT_FALSE(link.dev->Connected);
        // Whatever the outcome, the port is closed and the current port name is cleared.
        EXPECT_FALSE(link.rig.serial.IsPortOpen());
        EXPECT_EQ(link.dev->Texts[CurrentPortName], u"");
        EXPECT_EQ(link.dev->Texts[LastPortName], c.result ? link.port : u"before");
        if (c.kind == PortKind::Cdc) {
            EXPECT_EQ(link.dev->LastError, -6);
        }
        link.rig.serial.FailWrites(false);
    }
}

// ---- pass-through --------------------------------------------------------------------------

TEST(TextPassThrough, EnterSendsDAndRelaysAt9600EvenWhenTheSendFails) {
    // Entering pass-through on either port kind sends only "&D", moves the port to 9600 and sets
    // GpsBaud to 9600. With writes failing, EnterGpsPassThrough(false) still returns true and sets
    // GpsBaud, though nothing reaches the line.
    for (PortKind kind : {PortKind::Cdc, PortKind::Ftdi}) {
        SCOPED_TRACE(hextest::Name(kind));
        TextLink link(HexBench::Scenario(kind), kind);
        ASSERT_TRUE(link.ok);
        link.dev->GpsBaud = 0;
        ASSERT_TRUE(link.dev->EnterGpsPassThrough(true));
        EXPECT_EQ(link.dev->GpsBaud, 9600u);
        EXPECT_EQ(link.SentRoad(), "&D");
        EXPECT_TRUE(link.unit.InPassThrough());
        EXPECT_EQ(link.rig.serial.CurrentBaud(), 9600u);
    }
    TextLink link;
    ASSERT_TRUE(link.ok);
    link.rig.serial.FailWrites();
    link.dev->GpsBaud = 0;
    EXPECT_TRUE(link.dev->EnterGpsPassThrough(false));
    EXPECT_EQ(link.dev->GpsBaud, 9600u);
    EXPECT_TRUE(link.rig.Sent().empty());
    link.rig.serial.FailWrites(false);
}

// Leaving pass-through sets the line to 300 baud, then back to 9600 at least 300 ms later, and
// only then sends "&A". A status of 00 or 04 counts as success, while any other status, or
// silence, returns false. The unit is back in command mode in every case.
TEST(TextPassThrough, LeaveSignalsAt300AndAcceptsStatus00Or04) {
    struct Case {
        const char* name;
        int status;  // -1: no answer
        bool result;
    };
    const Case cases[] = {
        {"00", 0x00, true}, {"04", 0x04, true}, {"01", 0x01, false}, {"80", 0x80, false}, {"silent", -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextLink link(TovrelScenario::HexTextFtdi(), PortKind::Ftdi);
        ASSERT_TRUE(link.ok);
        ASSERT_TRUE(link.dev->EnterGpsPassThrough(false));
        // Clears the trace of entering pass-through, so the rate events and sent commands checked
        // below belong to the leave step alone.
        link.rig.ClearTrace();
        if (c.status < 0)
            link.unit.Scenario().Add(TovrelFault::Silence('A'));
        else
            link.unit.Scenario().textStatus = static_cast<std::uint8_t>(c.status);
        EXPECT_EQ(link.dev->LeaveGpsPassThrough(), c.result);
        EXPECT_TRUE(link.unit.InCommandMode());
        EXPECT_EQ(link.SentRoad(), "&A");
        const auto rates = link.Events(TraceEvent::Kind::LineRate);
        ASSERT_EQ(rates.size(), 2u);
        EXPECT_EQ(rates[0].value, 300u);
        EXPECT_EQ(rates[1].value, 9600u);
        EXPECT_GE(rates[1].time - rates[0].time, 300'000);
        EXPECT_GT(link.Events(TraceEvent::Kind::HostToDevice).front().time, rates[1].time);
    }
}

// The unit answers "&D" with a line ending and starts relaying the module's stream a moment
// later (on an FTDI port still at 250000 baud, where it is garbage): none of that may wait in the
// queue once the switch has returned.
TEST(TextPassThrough, EnterLeavesNothingOfTheSwitchWaiting) {
    for (PortKind kind : {PortKind::Cdc, PortKind::Ftdi}) {
        SCOPED_TRACE(hextest::Name(kind));
        // A module flooding NMEA text at 9600 keeps the unit relaying all the time.
        sim::ModuleScenario ms;
        ms.nmeaBaud = 9600;
        ms.flood = true;
        sim::SimGnssModule module(ms);
        TextLink link(HexBench::Scenario(kind), kind);
        ASSERT_TRUE(link.ok);
        link.unit.AttachModule(module);
        ASSERT_TRUE(link.dev->EnterGpsPassThrough(false));
        // Right after the switch returns, nothing is waiting, so the "&D" answer and any early
        // relayed bytes have been consumed.
        EXPECT_EQ(link.dev->BytesAvailable(), 0);
        // What comes from here on is the module's own text.
        link.rig.clock.Advance(300'000);
        const std::int32_t waiting = link.dev->BytesAvailable();
        EXPECT_GT(waiting, 100);
        std::vector<std::uint8_t> text(static_cast<std::size_t>(waiting));
        std::int32_t length = waiting;
        ASSERT_TRUE(link.dev->ReadBlock(text.data(), length));
        for (std::uint8_t c : text) EXPECT_TRUE((c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n') << int{c};
    }
}

// The signal back to command mode must come out of the unit's relay rate and a quiet line:
// right behind a sentence to the module, and after the port was moved to another rate.
TEST(TextPassThrough, LeaveReturnsTheUnitRightBehindTrafficAndFromAnotherRate) {
    // Each combination first waits 500 ms in pass-through. It then either moves the port to 57600
    // or sends "$PMTK605" just before leaving. In both cases Leave succeeds, the unit is in
    // command mode, and the port ends at 9600.
    for (PortKind kind : {PortKind::Cdc, PortKind::Ftdi}) {
        for (const bool moved : {false, true}) {
            SCOPED_TRACE(std::string(hextest::Name(kind)) + (moved ? ", port at 57600" : ", right behind a sentence"));
            TextLink link(HexBench::Scenario(kind), kind);
            ASSERT_TRUE(link.ok);
            ASSERT_TRUE(link.dev->EnterGpsPassThrough(false));
            link.rig.clock.Advance(500'000);
            if (moved)
                ASSERT_TRUE(link.dev->SetPortBaud(57600));
            else
                ASSERT_TRUE(link.dev->SendNmea("$PMTK605"));
            EXPECT_TRUE(link.dev->LeaveGpsPassThrough());
            EXPECT_TRUE(link.unit.InCommandMode());
            EXPECT_EQ(link.rig.serial.CurrentBaud(), 9600u);
        }
    }
}

// On a hex-text link, SetGpsBaud and ResetGps return false without sending anything or toggling
// DTR. With firmware 2.8, CanSwitchBaud is false, and both switch directions return false before
// any byte or rate change.
TEST(TextPassThrough, ModuleRateAndResetAreRefusedAndTheSwitchNeedsItsFirmware) {
    TextLink link;
    ASSERT_TRUE(link.ok);
    EXPECT_FALSE(link.dev->SetGpsBaud(9600));
    EXPECT_FALSE(link.dev->ResetGps());
    EXPECT_TRUE(link.Events(TraceEvent::Kind::Dtr).empty());
    EXPECT_TRUE(link.rig.Sent().empty());

    TovrelScenario s = TovrelScenario::HexTextCdc();
    s.SetFirmware(2, 8);
    TextLink old(s);
    ASSERT_TRUE(old.ok);
    ASSERT_FALSE(old.dev->CanSwitchBaud);
    EXPECT_FALSE(old.dev->EnterGpsPassThrough(false));
    EXPECT_FALSE(old.dev->LeaveGpsPassThrough());
    EXPECT_TRUE(old.rig.Sent().empty());
    EXPECT_TRUE(old.Events(TraceEvent::Kind::LineRate).empty());
}

}  // namespace
