// Connect's hex-text branch against the simulated unit, in virtual time: which road is taken,
// the FTDI probe and its 4800-baud fallback, the 250000-baud step with the second identity, the
// chip id, the firmware-dependent flags, the logger date and the version text.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "HexFixture.h"

using hextest::Bytes;
using hextest::CountOf;
using hextest::HexBench;
using hextest::HexText;
using hextest::PortKind;
using hextest::Text;
using sim::TovrelFault;
using sim::TovrelScenario;
using sim::TraceEvent;

namespace {

// DeviceDate is expected to equal this when the connect takes no date from the EEPROM: no date
// mark, no logger, an invalid stored time, or a failed EEPROM read.
const platform::TDateTime kNoDate = platform::EncodeDate(1971, 8, 17);

// Sets the firmware version and identity byte 2. That byte is shown in hex in VersionText, and its
// 0x40 bit decides HasLogger and the "L" in the version.
TovrelScenario WithFirmware(PortKind kind, std::uint8_t major, std::uint8_t minor, std::uint8_t flags) {
    TovrelScenario s = HexBench::Scenario(kind);
    s.SetFirmware(major, minor);
    s.textIdentity[2] = flags;
    return s;
}

// Checks the common end of a failed text connect: the given TextConnectResult, LastError -4, both
// link flags down, the port closed and no port name kept.
void ExpectClosedFailure(HexBench& b, int textResult) {
    EXPECT_EQ(b.dev->TextConnectResult, textResult);
    EXPECT_EQ(b.dev->LastError, -4);
    EXPECT_FALSE(b.dev->Connected);
    EXPECT_FALSE(b.dev->TextLinkUp);
    EXPECT_FALSE(b.rig.serial.IsPortOpen());
    EXPECT_EQ(b.dev->Texts[CurrentPortName], u"");
}

// ---- the road ------------------------------------------------------------------------------

struct RoadCase {
    // Holds Connect's first three arguments, the expected result, the expected TextConnectResult,
    // and the commands sent as space-separated tokens.
    const char* name;
    PortKind kind;
    bool tryBinary, tryText, probeText;
    bool result;
    int textResult;
    std::string road;
};

TEST(HexConnect, TheRoadFollowsThePortAndTheArguments) {
    // On FTDI the road is identify, '&C01' (after which the host runs at 250000), a second
    // identify, '&E000000', the chip read '&F' and the EEPROM read '&J'.
    const std::string ftdiRoad = "&A &B &C01 &B &E000000 &F &J";
    // A CDC port tries '*a' first when binary is allowed and ignores the probe flag. An FTDI port
    // never sends '*a'. Without the probe, an FTDI port sends nothing and gets TextConnectResult
    // -1.
    const RoadCase cases[] = {
        {"CDC, binary then text", PortKind::Cdc, true, true, false, true, 0, "*a &A &B &J"},
        {"CDC, binary only", PortKind::Cdc, true, false, true, false, 0, "*a"},
        {"CDC, text only", PortKind::Cdc, false, true, false, true, 0, "&A &B &J"},
        {"CDC, neither", PortKind::Cdc, false, false, true, false, 0, ""},
        {"FTDI, probe", PortKind::Ftdi, true, true, true, true, 0, ftdiRoad},
        {"FTDI, probe without binary", PortKind::Ftdi, false, true, true, true, 0, ftdiRoad},
        {"FTDI, no probe", PortKind::Ftdi, true, true, false, false, -1, ""},
        {"FTDI, no text", PortKind::Ftdi, true, false, true, false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HexBench b(HexBench::Scenario(c.kind), c.kind);
        EXPECT_EQ(b.dev->Connect(c.tryBinary, c.tryText, c.probeText, false), c.result) << b.Dump();
        EXPECT_EQ(b.SentRoad(), c.road);
        EXPECT_EQ(b.dev->TextConnectResult, c.textResult);
        EXPECT_EQ(b.dev->TextLinkUp, c.result);
        EXPECT_EQ(b.dev->Connected, c.result);
        // None of these outcomes records a failed port, not even the FTDI failure without a probe.
        EXPECT_TRUE(b.dev->FailedPorts->empty());
        if (!c.result) {
            EXPECT_EQ(b.dev->LastError, -4);
            EXPECT_FALSE(b.rig.serial.IsPortOpen());
        }
    }
}

TEST(HexConnect, CdcUnitIsIdentifiedAfterTheBinaryAttempt) {
    TovrelScenario s = WithFirmware(PortKind::Cdc, 2, 9, 0x00);
    // The CDC road accepts status 0x04, which the FTDI probe below treats as no answer.
    s.textStatus = 0x04;
    HexBench b(s);
    ASSERT_TRUE(b.dev->Connect(true, true, false, false)) << b.Dump();
    // The binary attempt fails with -1, yet the text attempt still connects.
    EXPECT_EQ(b.dev->BinaryConnectResult, -1);
    EXPECT_EQ(b.dev->TextConnectResult, 0);
    EXPECT_FALSE(b.dev->BinaryLinkUp);
    EXPECT_TRUE(b.dev->HasCam);
    EXPECT_EQ(b.dev->Texts[ModelName], u"Pemsat");
    EXPECT_EQ(b.dev->Texts[VersionText], u"2.9 (Modell 3) 0x00");
    EXPECT_EQ(b.dev->Texts[FlashText], u"AT45DB041");
    EXPECT_EQ(b.dev->FlashPageSize, 264);
    EXPECT_EQ(b.dev->FlashPageCount, 2048u);
    // FlashBytes is the page size times the page count: 264 × 2048 = 540672.
    EXPECT_EQ(b.dev->FlashBytes, 540672u);
    EXPECT_EQ(b.dev->RecordCapacity, 54065u);
    EXPECT_EQ(b.dev->HardwareModel, 3);
    // A CDC unit gets no rate step and stays at 9600 after identification.
    EXPECT_EQ(b.dev->CommandBaud, 9600u);
    EXPECT_EQ(b.rig.serial.CurrentBaud(), 9600u);
    EXPECT_TRUE(b.unit.InCommandMode());
    // The identity as received, bytes 9 and 10 exchanged.
    auto expected = s.textIdentity;
    std::swap(expected[9], expected[10]);
    EXPECT_EQ(b.dev->TextIdentity.Bytes, expected);
}

TEST(HexConnect, CdcUnitAnsweringWithAnotherStatusIsNotFound) {
    // Each of these statuses ends the text road right after its first '&A', and as on every CDC
    // failure no port is added to FailedPorts.
    for (const std::uint8_t status : {0x02, 0x01, 0x40, 0x84}) {
        SCOPED_TRACE(static_cast<int>(status));
        TovrelScenario s = HexBench::Scenario(PortKind::Cdc);
        s.textStatus = status;
        HexBench b(s);
        EXPECT_FALSE(b.dev->Connect(true, true, false, false));
        ExpectClosedFailure(b, -1);
        EXPECT_EQ(b.SentRoad(), "*a &A");
        EXPECT_TRUE(b.dev->FailedPorts->empty());
    }
}

// ---- the FTDI probe ------------------------------------------------------------------------

TEST(HexProbe, FtdiUnitIsTakenTo250000AndItsChipIdRead) {
    HexBench b(HexBench::Scenario(PortKind::Ftdi), PortKind::Ftdi);
    ASSERT_TRUE(b.ConnectText()) << b.Dump();
    // CommandBaud keeps the rate the unit was found at, while the line itself now runs at 250000.
    EXPECT_EQ(b.dev->CommandBaud, 9600u);
    EXPECT_EQ(b.rig.serial.CurrentBaud(), 250000u);
    EXPECT_EQ(b.unit.UnitBaud(), 250000u);
    // These are the timeouts set once the line is at 250000: no interval limit, with 2 ms per byte
    // plus 1000 ms for both reads and writes.
    const auto t = b.rig.serial.AppliedTimeouts();
    EXPECT_EQ(t.ReadIntervalTimeout, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 2u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 1000u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 2u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 1000u);
    const auto& cmds = b.unit.Commands();
    // Only '&C' with argument 0x01 goes out at 9600, and everything after it at 250000, so the
    // host changes rate right after sending '&C'.
    ASSERT_EQ(b.unit.CommandLetters(), "ABCBEFJ");
    EXPECT_EQ(cmds[2].args, (std::vector<std::uint8_t>{0x01}));
    EXPECT_EQ(cmds[2].hostBaud, 9600u);
    for (std::size_t i = 3; i < cmds.size(); ++i) EXPECT_EQ(cmds[i].hostBaud, 250000u) << cmds[i].letter;
    EXPECT_EQ(b.dev->Texts[FlashText], u"24FC256");
    EXPECT_EQ(b.dev->LastError, 0);
    // The port the unit was found on is kept as the current port name.
    EXPECT_EQ(b.dev->Texts[CurrentPortName], u"COM4");
}

TEST(HexProbe, AUnitThatNeverAnswers00IsGivenUpAfter20Tries) {
    // Two kinds of unit never answer 00: one replying with status 0x04, and one silent to '&A'
    // (marked by -1).
    for (const int status : {0x04, -1}) {
        SCOPED_TRACE(status);
        TovrelScenario s = HexBench::Scenario(PortKind::Ftdi);
        if (status < 0)
            s.Add(TovrelFault::Silence('A'));
        else
            s.textStatus = static_cast<std::uint8_t>(status);
        HexBench b(s, PortKind::Ftdi);
        // The earlier entry shows that the failed port is appended to the list, not put in its
        // place.
        b.dev->FailedPorts->push_back(u"COM9");
        const std::int64_t start = b.rig.NowUs();
        EXPECT_FALSE(b.ConnectText());
        ExpectClosedFailure(b, -1);
        const auto tokens = b.SentTokens();
        EXPECT_EQ(CountOf(tokens, "&A"), 20);
        // All twenty tokens are '&A': a failing probe sends nothing else.
        EXPECT_EQ(tokens.size(), 20u);
        EXPECT_EQ(*b.dev->FailedPorts, (std::vector<std::u16string>{u"COM9", u"COM4"}));
        // After giving up, CommandBaud stays at the fallback rate.
        EXPECT_EQ(b.dev->CommandBaud, 4800u);
        // Tries 1 to 11 at 9600, the rest at 4800.
        const auto rates = b.Events(TraceEvent::Kind::LineRate);
        ASSERT_EQ(rates.size(), 3u);
        EXPECT_EQ(rates[2].value, 4800u);
        const auto sent = b.Events(TraceEvent::Kind::HostToDevice);
        // The nine tries after the drop to 4800 account for 36 host-to-device events, four per
        // try, which with the eleven at 9600 makes twenty.
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [&](const TraceEvent& e) { return e.time > rates[2].time; }),
                  9 * 4);
        // Each try waits about 100 ms for its reply, so a silent probe takes about two seconds.
        if (status < 0) {
            // The probe is timed from the start to the last close of the port.
            const std::int64_t probe = b.Events(TraceEvent::Kind::Close).back().time - start;
            EXPECT_GT(probe, 2'000'000);
            EXPECT_LT(probe, 3'000'000);
        }
    }
}

TEST(HexProbe, AUnitAnsweringOnlyAt4800IsFoundOnTry12AndReturnedThereOnDisconnect) {
    TovrelScenario s = HexBench::Scenario(PortKind::Ftdi);
    // The unit understands commands only at 4800, so the probe must reach its fallback rate before
    // anything is answered.
    s.textCommandBaud = 4800;
    HexBench b(s, PortKind::Ftdi);
    ASSERT_TRUE(b.ConnectText()) << b.Dump();
    const auto tokens = b.SentTokens();
    EXPECT_EQ(CountOf(tokens, "&A"), 12);
    EXPECT_EQ(b.unit.CommandCount('A'), 1);  // the eleven at 9600 were garbage to it
    EXPECT_EQ(b.dev->CommandBaud, 4800u);
    EXPECT_EQ(b.rig.serial.CurrentBaud(), 250000u);
    EXPECT_TRUE(b.dev->FailedPorts->empty());

    // The trace and the command log are cleared, so only Disconnect's own traffic is checked.
    b.rig.ClearTrace();
    b.unit.ClearCommands();
    ASSERT_TRUE(b.dev->Disconnect());
    // Disconnect sends '&C67' at 250000 and then '&B' and '&D' at 4800, the CommandBaud the unit
    // was found at.
    EXPECT_EQ(b.SentRoad(), "&C67 &B &D");
    const auto& cmds = b.unit.Commands();
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0].hostBaud, 250000u);
    EXPECT_EQ(cmds[1].hostBaud, 4800u);
    EXPECT_EQ(cmds[2].hostBaud, 4800u);
}

TEST(HexProbe, PurgesWhatIsWaitingButGivesUpOnALineThatNeverFallsSilent) {
    // Bytes every 5 ms for 60 s: each pause of the purge loop finds more.
    devtest::ScriptedUnit chatter;
    devtest::Rig rig;
    rig.ListFtdiPort(u"COM4");
    rig.Attach(chatter, u"COM4");
    PemsatTovrel dev(rig.platform);
    chatter.Stream(1000, 5000, 12000);
    const std::int64_t start = rig.NowUs();
    // The connect fails after the usual twenty tries and well inside 30 s of virtual time, far
    // short of the 60 s stream. The purge loop therefore gives up instead of waiting for the line
    // to fall quiet.
    EXPECT_FALSE(dev.Connect(false, true, true, false));
    EXPECT_EQ(dev.TextConnectResult, -1);
    // The chattering port is recorded as failed.
    EXPECT_EQ(*dev.FailedPorts, (std::vector<std::u16string>{u"COM4"}));
    EXPECT_EQ(CountOf(hextest::Tokens(rig.Sent()), "&A"), 20);
    EXPECT_LT(rig.NowUs() - start, 30'000'000);
}

// Bytes waiting before a try are purged, not waited out: with a line ending the unit sent when
// the port opened, the first "&A" follows one pause of the purge loop.
TEST(HexProbe, BytesWaitingBeforeATryArePurged) {
    TovrelScenario s = HexBench::Scenario(PortKind::Ftdi);
    // The unit sends a line ending as soon as the port opens.
    s.openChatter = Text("\r\n");
    HexBench b(s, PortKind::Ftdi);
    const std::int64_t start = b.rig.NowUs();
    ASSERT_TRUE(b.ConnectText()) << b.Dump();
    ASSERT_EQ(b.unit.CommandCount('A'), 1);
    // 250 ms after the open, then one purge and its pause.
    const std::int64_t firstTry = b.unit.Commands().front().time - start;
    EXPECT_GE(firstTry, 350'000);
    EXPECT_LT(firstTry, 500'000);
}

TEST(HexProbe, AGarbledReplyDoesNotSpoilTheReadsOnceTheUnitIsFound) {
    TovrelScenario s = HexBench::Scenario(PortKind::Ftdi);
    s.SetChipId(2);
    // Only the first '&A' reply is replaced with "G1", so the second try finds the unit.
    s.Add(TovrelFault::Replace('A', Text("G1")).Only(1, 1));
    HexBench b(s, PortKind::Ftdi);
    ASSERT_TRUE(b.ConnectText()) << b.Dump();
    EXPECT_EQ(CountOf(b.SentTokens(), "&A"), 2);
    // Once the unit is found, the later reads are unharmed: no error code, the right chip, an
    // EEPROM and a date.
    EXPECT_EQ(b.dev->LastError, 0);
    EXPECT_EQ(b.dev->Texts[FlashText], u"24FC512");
    EXPECT_TRUE(b.dev->HasEeprom);
    EXPECT_NE(b.dev->DeviceDate, kNoDate);
}

// ---- identity ------------------------------------------------------------------------------

TEST(HexIdentity, TheSecondIdentityMustMatchInItsFirstThreeBytes) {
    struct Case {
        const char* name;
        std::function<void(TovrelScenario&)> fault;
        bool result;
        int textResult;
        std::string road;
        std::uint32_t unitBaud;
    };
    // The fault replaces only the second '&B' reply with the identity carrying one byte flipped by
    // 0x10, sent as hex text.
    auto second = [](std::size_t index) {
        return [index](TovrelScenario& s) {
            auto id = s.textIdentity;
            id[index] ^= 0x10;
            s.Add(TovrelFault::Replace('B', HexText(Bytes(id.begin(), id.end()))).Only(2, 2));
        };
    };
    // Bytes 0 to 2 of the second identity must match the first, while a difference in byte 9
    // passes. A short second identity gives -4. A short or garbled first identity gives -3 before
    // '&C' is sent, so the unit stays at 9600.
    const Case cases[] = {
        {"byte 9 differs", second(9), true, 0, "&A &B &C01 &B &E000000 &F &J", 250000},
        {"byte 0 differs", second(0), false, -5, "&A &B &C01 &B", 250000},
        {"byte 1 differs", second(1), false, -5, "&A &B &C01 &B", 250000},
        {"byte 2 differs", second(2), false, -5, "&A &B &C01 &B", 250000},
        {"second identity short", [](TovrelScenario& s) { s.Add(TovrelFault::Short('B', 35).Only(2, 2)); }, false, -4,
         "&A &B &C01 &B", 250000},
        {"first identity short", [](TovrelScenario& s) { s.Add(TovrelFault::Short('B', 35).Only(1, 1)); }, false, -3,
         "&A &B", 9600},
        {"first identity garbled", [](TovrelScenario& s) { s.Add(TovrelFault::Replace('B', Bytes(36, 'z'))); },
         false, -3, "&A &B", 9600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TovrelScenario s = HexBench::Scenario(PortKind::Ftdi);
        c.fault(s);
        HexBench b(s, PortKind::Ftdi);
        EXPECT_EQ(b.ConnectText(), c.result);
        EXPECT_EQ(b.SentRoad(), c.road);
        // A failed connection sends nothing more: the unit stays at the rate it was given.
        EXPECT_EQ(b.unit.UnitBaud(), c.unitBaud);
        if (c.result) {
            auto expected = s.textIdentity;  // the first reply is kept
            std::swap(expected[9], expected[10]);
            EXPECT_EQ(b.dev->TextIdentity.Bytes, expected);
        } else {
            ExpectClosedFailure(b, c.textResult);
        }
        EXPECT_TRUE(b.dev->FailedPorts->empty());
    }
}

// ---- data flash and firmware ---------------------------------------------------------------

TEST(HexIdentity, FtdiGeometryFollowsTheChipId) {
    struct Case {
        const char* name;
        std::function<void(TovrelScenario&)> setup;
        std::u16string chip;
        int pageSize;
        std::uint32_t pages, bytes, records;
    };
    // Each call returns a setup that gives the scenario one chip id.
    auto chip = [](std::uint8_t id) { return [id](TovrelScenario& s) { s.SetChipId(id); }; };
    const Case cases[] = {
        {"chip 1", chip(1), u"24FC256", 32, 1024, 32768, 3275},
        {"chip 2", chip(2), u"24FC512", 32, 2048, 65536, 6552},
        {"chip 7", chip(7), u"Unknown", 0, 0, 0, 0},
        {"chip 0", chip(0), u"Unknown", 0, 0, 0, 0},
        // A failed read leaves the cleared buffer: the chip counts as unknown.
        {"flash unreadable", [](TovrelScenario& s) { s.Add(TovrelFault::Silence('F')); }, u"Unknown", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TovrelScenario s = HexBench::Scenario(PortKind::Ftdi);
        c.setup(s);
        HexBench b(s, PortKind::Ftdi);
        // The preset 99 shows that an unknown chip resets the page count to 0 instead of leaving
        // it as it was.
        b.dev->FlashPageCount = 99;
        ASSERT_TRUE(b.ConnectText()) << b.Dump();
        EXPECT_EQ(b.dev->Texts[FlashText], c.chip);
        EXPECT_EQ(b.dev->FlashPageSize, c.pageSize);
        EXPECT_EQ(b.dev->FlashPageCount, c.pages);
        EXPECT_EQ(b.dev->FlashBytes, c.bytes);
        EXPECT_EQ(b.dev->RecordCapacity, c.records);
    }
}

// A failed '&F' or '&J' read does not fail the connect, but its error text, and in the EEPROM case
// its code, remain after the success.
TEST(HexIdentity, AFailedChipReadOrEepromReadLeavesItsCodeBehindASuccess) {
    {
        TovrelScenario s = HexBench::Scenario(PortKind::Ftdi);
        s.Add(TovrelFault::Silence('F'));
        s.SetFirmware(2, 4);  // no EEPROM to read after the flash
        HexBench b(s, PortKind::Ftdi);
        ASSERT_TRUE(b.ConnectText());
        EXPECT_EQ(b.dev->LastError, 0);  // a short "&F" reply sets no code of its own
        EXPECT_EQ(b.dev->ErrorText, u"Fel vid läsning av Flash");
    }
    {
        TovrelScenario s = HexBench::Scenario(PortKind::Cdc);
        s.eeprom.clear();  // "&J" goes unanswered
        HexBench b(s);
        ASSERT_TRUE(b.ConnectText());
        EXPECT_TRUE(b.dev->HasEeprom);
        // The EEPROM still counts as present at 128 bytes after the failed read, and the date
        // stays unset.
        EXPECT_EQ(b.dev->EepromSize, 128);
        EXPECT_EQ(b.dev->LastError, -4);
        EXPECT_EQ(b.dev->ErrorText, u"Kan ej läsa in eeprom");
        EXPECT_EQ(b.dev->DeviceDate, kNoDate);
        EXPECT_TRUE(b.dev->TextLinkUp);
    }
}

TEST(HexIdentity, FirmwareDecidesThePassThroughSwitchAndTheEeprom) {
    struct Case {
        std::uint8_t major, minor;
        bool canSwitch, hasEeprom;
    };
    // Among these rows, only 2.9 and 3.0 can switch rate. An EEPROM comes with 2.5 up to 2.10 and
    // with 3.0, but not with 2.4 or 1.9.
    const Case cases[] = {
        {2, 4, false, false}, {2, 5, false, true}, {2, 8, false, true}, {2, 9, true, true},
        {2, 10, false, true}, {3, 0, true, true},  {1, 9, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        HexBench b(WithFirmware(PortKind::Cdc, c.major, c.minor, 0x00));
        // The preset 77 shows that EepromSize is always rewritten: to 128 when there is an EEPROM,
        // otherwise to 0.
        b.dev->EepromSize = 77;
        ASSERT_TRUE(b.ConnectText());
        EXPECT_EQ(b.dev->FirmwareMajor, c.major);
        EXPECT_EQ(b.dev->FirmwareMinor, c.minor);
        EXPECT_EQ(b.dev->CanSwitchBaud, c.canSwitch);
        EXPECT_EQ(b.dev->HasEeprom, c.hasEeprom);
        EXPECT_EQ(b.dev->EepromSize, c.hasEeprom ? 128 : 0);
        EXPECT_EQ(b.unit.CommandCount('J'), c.hasEeprom ? 1 : 0);
    }
}

// ---- logger date and version text ----------------------------------------------------------

TEST(HexIdentity, TheLoggerDateComesFromTheEepromAndIsMovedOnBefore2007) {
    struct Case {
        const char* name;
        std::uint8_t flags;         // identity byte 2
        std::uint8_t mark[2];       // EEPROM bytes 20-21
        std::uint8_t stored[5];     // EEPROM bytes 32-36
        std::uint8_t kept[3];       // TextEeprom bytes 32-34 afterwards
        platform::TDateTime date;
    };
    // Without the logger flag, without a date mark, or with a month or hour out of range, the date
    // is kNoDate. With mark 0,1 the stored bytes stay and only DeviceDate moves on by 7168 days
    // (2006-03-15 becomes 2025-10-29). With mark 1,0 the stored 2003 bytes themselves come out as
    // 22-12-24. A 2007 date is taken as stored, with seconds always 0.
    const Case cases[] = {
        {"2006-03-15", 0x40, {0, 1}, {6, 3, 15, 12, 30}, {6, 3, 15},
         platform::EncodeDateTime(2025, 10, 29, 12, 30, 0, 0)},
        {"2003 corrected by the read", 0x40, {1, 0}, {3, 5, 10, 8, 15}, {22, 12, 24},
         platform::EncodeDateTime(2022, 12, 24, 8, 15, 0, 0)},
        {"2007 stays", 0x40, {1, 1}, {7, 1, 2, 3, 4}, {7, 1, 2}, platform::EncodeDateTime(2007, 1, 2, 3, 4, 0, 0)},
        {"no date mark", 0x40, {0, 0}, {6, 3, 15, 12, 30}, {6, 3, 15}, kNoDate},
        {"no logger", 0x00, {1, 1}, {6, 3, 15, 12, 30}, {6, 3, 15}, kNoDate},
        {"month 13", 0x40, {1, 1}, {6, 13, 15, 12, 30}, {6, 13, 15}, kNoDate},
        {"hour 24", 0x40, {1, 1}, {6, 3, 15, 24, 30}, {6, 3, 15}, kNoDate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TovrelScenario s = WithFirmware(PortKind::Cdc, 2, 5, c.flags);
        s.eeprom[20] = c.mark[0];
        s.eeprom[21] = c.mark[1];
        std::copy(std::begin(c.stored), std::end(c.stored), s.eeprom.begin() + 32);
        HexBench b(s);
        // The preset 1 shows that DeviceDate is overwritten, with kNoDate when no date is taken.
        b.dev->DeviceDate = 1;
        ASSERT_TRUE(b.ConnectText());
        EXPECT_EQ(b.dev->HasLogger, c.flags == 0x40);
        EXPECT_EQ(Bytes(b.dev->TextEeprom + 32, b.dev->TextEeprom + 35), Bytes(c.kept, c.kept + 3));
        EXPECT_DOUBLE_EQ(b.dev->DeviceDate, c.date);
        EXPECT_EQ(b.dev->Texts[VersionText], c.flags == 0x40 ? u"2.5L (Modell 3) 0x40" : u"2.5 (Modell 3) 0x00");
    }
}

TEST(HexIdentity, VersionTextShowsFirmwareLoggerModelAndFeatureByte) {
    struct Case {
        PortKind kind;
        std::uint8_t major, minor, flags;
        int model;
        std::u16string text;
    };
    // The version is major.minor, then "L" when flag 0x40 is set, then "(Modell n)" unless the
    // model is 0, then the flag byte as two hex digits.
    const Case cases[] = {
        {PortKind::Ftdi, 1, 4, 0x40, 2, u"1.4L (Modell 2) 0x40"},
        {PortKind::Cdc, 2, 9, 0x00, 3, u"2.9 (Modell 3) 0x00"},
        {PortKind::Ftdi, 2, 5, 0x00, 0, u"2.5 0x00"},
        {PortKind::Ftdi, 0, 12, 0xCA, 1, u"0.12L (Modell 1) 0xCA"},
        {PortKind::Cdc, 10, 0, 0x0F, 3, u"10.0 (Modell 3) 0x0F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        HexBench b(WithFirmware(c.kind, c.major, c.minor, c.flags), c.kind);
        ASSERT_TRUE(b.ConnectText());
        EXPECT_EQ(b.dev->Texts[ModelName], u"Pemsat");
        EXPECT_EQ(b.dev->Texts[VersionText], c.text);
        EXPECT_EQ(b.dev->HardwareModel, c.model);
        EXPECT_EQ(b.dev->HasLogger, (c.flags & 0x40) != 0);
    }
}

// A second Connect starts afresh: the flags of the first identification do not carry over.
TEST(HexIdentity, ReconnectingClearsTheFlagsOfTheLastIdentification) {
    HexBench b(WithFirmware(PortKind::Cdc, 2, 9, 0x40));
    ASSERT_TRUE(b.ConnectText());
    ASSERT_TRUE(b.dev->HasLogger);
    ASSERT_TRUE(b.dev->Disconnect());
    // The unit changes between the two connects, so any flag still set afterwards would have been
    // carried over.
    b.unit.Scenario().textIdentity[2] = 0x00;
    b.unit.Scenario().SetFirmware(2, 4);
    // The unit was left relaying; the next connect's line signal brings it back.
    ASSERT_TRUE(b.ConnectText()) << b.Dump();
    EXPECT_FALSE(b.dev->HasLogger);
    EXPECT_FALSE(b.dev->CanSwitchBaud);
    EXPECT_FALSE(b.dev->HasEeprom);
    EXPECT_EQ(b.dev->Texts[VersionText], u"2.4 (Modell 3) 0x00");
}

}  // namespace
