// Opening and closing a connection against the simulated unit, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "DeviceFixture.h"
#include "sim/SimTovrel.h"

using devtest::Bytes;
using devtest::Hex;
using sim::TraceEvent;
using sim::TovrelFault;

namespace {

// Builds a fault tied to one command letter with all other fields at their defaults. Callers set
// keep, value or bytes where a kind needs them.
TovrelFault Fault(TovrelFault::Kind kind, char command) {
    TovrelFault f;
    f.kind = kind;
    f.command = command;
    return f;
}

// The DeviceDate expected whenever Connect takes no stored date. It differs from the 0.0 a new
// object holds.
const platform::TDateTime kNoDate = platform::EncodeDate(1971, 8, 17);

// Fixture with the full simulated unit, whose scenario tests edit before connecting. The port is
// not opened here. TearDown resets dev so its destructor, which sends "*b" and closes a connected
// port, runs while rig and unit still exist.
class ConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        rig.ListCdcPort();
        rig.Attach(unit);
        dev = std::make_unique<PemsatTovrel>(rig.platform);
    }
    void TearDown() override { dev.reset(); }

    sim::TovrelScenario& S() { return unit.Scenario(); }
    // The last argument is the one the failure rows pass as acceptStatusReport.
    bool ConnectAsUpgrader() { return dev->Connect(true, false, false, true); }
    std::vector<TraceEvent> Events(TraceEvent::Kind k) { return rig.serial.Trace().OfKind(k); }

    sim::SimTovrel unit;
    devtest::Rig rig;
    std::unique_ptr<PemsatTovrel> dev;
};

TEST_F(ConnectTest, IdentifiesABinaryUnitAndLeavesItInCommandMode) {
    // Set to 5 first, so the zeros after Connect show that Connect wrote each of them.
    dev->BinaryConnectResult = dev->TextConnectResult = dev->PortOpenResult = dev->WmiResult = 5;
    ASSERT_TRUE(ConnectAsUpgrader()) << dev->LastError << rig.serial.Trace().Dump();

    EXPECT_EQ(dev->BinaryConnectResult, 0);
    EXPECT_EQ(dev->TextConnectResult, 0);
    EXPECT_EQ(dev->PortOpenResult, 0);
    EXPECT_EQ(dev->WmiResult, 0);
    EXPECT_EQ(dev->LastError, 0);
    EXPECT_TRUE(dev->Connected);
    EXPECT_TRUE(dev->BinaryLinkUp);
    EXPECT_FALSE(dev->TextLinkUp);
    EXPECT_TRUE(dev->HasEeprom);
    EXPECT_EQ(dev->Texts[CurrentPortName], u"COM3");
    EXPECT_EQ(dev->Texts[LastPortName], u"");
    EXPECT_EQ(dev->CommandBaud, 9600u);
    EXPECT_EQ(rig.serial.CurrentBaud(), 9600u);
    EXPECT_TRUE(unit.InCommandMode());
    // Identification and the EEPROM read only, with no "*b", so the unit stays in command mode.
    EXPECT_EQ(unit.CommandLetters(), "ag");

    // Open at 300 baud, then straight to 9600 with no byte in between, then 250 ms, then "*a".
    const auto rates = Events(TraceEvent::Kind::LineRate);
    ASSERT_EQ(rates.size(), 2u);
    EXPECT_EQ(rates[0].value, 300u);
    EXPECT_EQ(rates[1].value, 9600u);
    const auto sent = Events(TraceEvent::Kind::HostToDevice);
    ASSERT_FALSE(sent.empty());
    // At least 250,000 µs lie between the switch to 9600 and the first byte sent.
    EXPECT_GE(sent.front().time - rates[1].time, 250'000);
    EXPECT_EQ(rig.Sent(), (Bytes{0x2A, 0x61, 0x2A, 0x67, 0x00, 0x80})) << Hex(rig.Sent());

    EXPECT_EQ(Bytes(dev->Identity.Bytes.begin(), dev->Identity.Bytes.end()),
              Bytes(S().identity.begin(), S().identity.end()));
    EXPECT_EQ(dev->FirmwareMajor, 1);
    EXPECT_EQ(dev->FirmwareMinor, 7);
    EXPECT_TRUE(dev->HasLogger);
    EXPECT_TRUE(dev->CanSwitchBaud);
    EXPECT_FALSE(dev->CanChecksumRead);
    EXPECT_EQ(dev->HardwareModel, 4);
    EXPECT_EQ(dev->Texts[ModelName], u"Tovrel");
    EXPECT_EQ(dev->Texts[VersionText], u"1.7 alpha 2 Logger");
    EXPECT_EQ(dev->Texts[ReleaseType], u"alpha");
    EXPECT_EQ(dev->Texts[UnusedText], u"");
    EXPECT_DOUBLE_EQ(dev->DeviceDate, platform::EncodeDateTime(2024, 3, 15, 12, 30, 45, 0));
    Bytes expect = S().eeprom;
    // BinaryEeprom is 256 bytes: the 128 read from the unit, then zeros.
    expect.resize(256, 0);
    EXPECT_EQ(Bytes(dev->BinaryEeprom, dev->BinaryEeprom + 256), expect);
    EXPECT_GT(rig.pump.Count(), 0);
}

// On a connected object, Connect returns true at once. It zeros BinaryConnectResult and
// PortOpenResult, keeps LastError and the texts, and causes no port event at all.
TEST_F(ConnectTest, ConnectOnAConnectedObjectSendsNothing) {
    ASSERT_TRUE(ConnectAsUpgrader());
    rig.ClearTrace();
    dev->BinaryConnectResult = dev->PortOpenResult = -3;
    dev->LastError = -7;
    dev->Texts[VersionText] = u"kept";
    EXPECT_TRUE(dev->Connect(true, true, true, false));
    EXPECT_EQ(dev->BinaryConnectResult, 0);
    EXPECT_EQ(dev->PortOpenResult, 0);
    EXPECT_EQ(dev->LastError, -7);
    EXPECT_EQ(dev->Texts[VersionText], u"kept");
    EXPECT_TRUE(rig.serial.Trace().Events().empty()) << rig.serial.Trace().Dump();
}

// With no port listed in the registry, Connect fails before any CreateFile call. PortOpenResult is
// -1, and CurrentPortName keeps its old value.
TEST(ConnectPort, NoUnitInTheRegistry) {
    sim::SimTovrel unit;
    devtest::Rig rig;
    rig.Attach(unit);
    PemsatTovrel dev(rig.platform);
    dev.Texts[CurrentPortName] = u"before";
    EXPECT_FALSE(dev.Connect(true, false, false, true));
    EXPECT_EQ(dev.LastError, -1);
    EXPECT_EQ(dev.PortOpenResult, -1);
    // WmiResult is copied from the port object's WMI error.
    EXPECT_EQ(dev.WmiResult, dev.Port->WmiError);
    EXPECT_EQ(rig.serial.CreateFileCalls(), 0);
    EXPECT_EQ(dev.Texts[CurrentPortName], u"before");
    EXPECT_FALSE(dev.Connected);
}

TEST_F(ConnectTest, APortHeldByAnotherProgram) {
    rig.serial.SetPortBusy(u"COM3", true);
    EXPECT_FALSE(ConnectAsUpgrader());
    EXPECT_EQ(dev->LastError, -1);
    // A port already in use gives PortOpenResult -2, while LastError is -1 as when no port is
    // listed.
    EXPECT_EQ(dev->PortOpenResult, -2);
    EXPECT_FALSE(dev->Connected);
}

// A refused 9600 gives PortOpenResult -7 and LastError -4. The port ends closed, its name cleared,
// and nothing was sent.
TEST_F(ConnectTest, ThePortRefusing9600EndsWithMinusSeven) {
    rig.serial.RefuseBaud(9600);
    EXPECT_FALSE(ConnectAsUpgrader());
    EXPECT_EQ(dev->LastError, -4);
    EXPECT_EQ(dev->PortOpenResult, -7);
    EXPECT_FALSE(dev->Connected);
    EXPECT_FALSE(rig.serial.IsPortOpen());
    EXPECT_EQ(dev->Texts[CurrentPortName], u"");
    EXPECT_TRUE(rig.Sent().empty());
}

// The FTDI port is opened once and closed again with no byte sent. BinaryConnectResult stays 0,
// since binary identification never started.
TEST(ConnectPort, AnFtdiPortIsNeverSentABinaryCommand) {
    sim::SimTovrel unit;
    devtest::Rig rig;
    rig.ListFtdiPort(u"COM4");
    rig.Attach(unit, u"COM4");
    PemsatTovrel dev(rig.platform);
    EXPECT_FALSE(dev.Connect(true, false, false, true));
    EXPECT_EQ(dev.LastError, -4);
    EXPECT_EQ(dev.BinaryConnectResult, 0);
    EXPECT_TRUE(rig.serial.Trace().HostToDevice().empty());
    EXPECT_EQ(rig.serial.Trace().OfKind(TraceEvent::Kind::Open).size(), 1u);
    EXPECT_FALSE(rig.serial.IsPortOpen());
}

// Even with no identification asked for, the port opens, switches to 9600, waits at least 250 ms
// and closes. LastPortName is cleared as well.
TEST_F(ConnectTest, NothingToTryOpensSignalsAndClosesAfterTheQuarterSecond) {
    dev->Texts[LastPortName] = u"COM9";
    EXPECT_FALSE(dev->Connect(false, false, false, true));
    EXPECT_EQ(dev->LastError, -4);
    EXPECT_EQ(dev->Texts[CurrentPortName], u"");
    EXPECT_EQ(dev->Texts[LastPortName], u"");
    EXPECT_TRUE(rig.Sent().empty());
    const auto rates = Events(TraceEvent::Kind::LineRate);
    const auto closes = Events(TraceEvent::Kind::Close);
    ASSERT_EQ(rates.size(), 2u);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(rates[1].value, 9600u);
    EXPECT_GE(closes[0].time - rates[1].time, 250'000);
}

// tryText hands over to the hex-text identification after a failed (or skipped) binary one,
// and its failure ends Connect as a failed binary identification does.
TEST_F(ConnectTest, TryTextRunsTheHexTextBranchAfterTheBinaryAttempt) {
    // Silence on "*a" makes the binary identification fail, so the hex-text branch runs next.
    S().Add(Fault(TovrelFault::Kind::Silence, 'a'));
    EXPECT_FALSE(dev->Connect(true, true, false, true));
    EXPECT_EQ(dev->LastError, -4);
    EXPECT_EQ(dev->BinaryConnectResult, -1);
    EXPECT_EQ(dev->TextConnectResult, -1);
    EXPECT_FALSE(dev->TextLinkUp);
    EXPECT_FALSE(dev->Connected);
    EXPECT_FALSE(rig.serial.IsPortOpen());
    Bytes sent = rig.Sent();
    ASSERT_GE(sent.size(), 4u) << Hex(sent);
    // The sent bytes start with "*a" and then the text branch's "&A".
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 4), (Bytes{0x2A, 0x61, '&', 'A'})) << Hex(sent);

    rig.ClearTrace();
    // With binary off, BinaryConnectResult stays 0 and the first bytes sent are "&A".
    EXPECT_FALSE(dev->Connect(false, true, false, false));
    EXPECT_EQ(dev->LastError, -4);
    EXPECT_EQ(dev->BinaryConnectResult, 0);
    EXPECT_EQ(dev->TextConnectResult, -1);
    sent = rig.Sent();
    ASSERT_GE(sent.size(), 2u) << Hex(sent);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 2), (Bytes{'&', 'A'})) << Hex(sent);
    EXPECT_FALSE(rig.serial.IsPortOpen());
}

TEST(ConnectText, AHexTextUnitIsFoundAfterTheBinaryAttemptFails) {
    // A scenario whose unit does not identify in binary, so Connect must fall through to the text
    // branch.
    sim::SimTovrel unit(sim::TovrelScenario::HexTextCdc());
    devtest::Rig rig;
    rig.ListCdcPort();
    rig.Attach(unit);
    PemsatTovrel dev(rig.platform);
    ASSERT_TRUE(dev.Connect(true, true, false, false)) << dev.LastError;
    EXPECT_EQ(dev.BinaryConnectResult, -1);
    EXPECT_EQ(dev.TextConnectResult, 0);
    EXPECT_TRUE(dev.TextLinkUp);
    EXPECT_FALSE(dev.BinaryLinkUp);
    EXPECT_TRUE(dev.Connected);
    EXPECT_TRUE(dev.Disconnect());
    EXPECT_EQ(dev.Texts[LastPortName], u"COM3");
}

// One row per way the binary identification can fail. setup edits the scenario or the serial fake
// before Connect, and acceptStatusReport is passed as Connect's last argument.
struct BinaryFailure {
    const char* name;
    std::function<void(sim::TovrelScenario&, sim::SimSerialApi&)> setup;
    bool acceptStatusReport;
    int binaryResult;
};

class ConnectFailureTest : public ConnectTest, public ::testing::WithParamInterface<BinaryFailure> {};

// Every row ends with LastError -4 and TextConnectResult 0, since text was not tried. The port is
// closed, ModelName keeps its earlier value, and DeviceDate is kNoDate.
TEST_P(ConnectFailureTest, EndsWithTheCodesAndAClosedPort) {
    const BinaryFailure& c = GetParam();
    c.setup(S(), rig.serial);
    dev->Texts[ModelName] = u"earlier";
    EXPECT_FALSE(dev->Connect(true, false, false, c.acceptStatusReport));
    EXPECT_EQ(dev->BinaryConnectResult, c.binaryResult);
    EXPECT_EQ(dev->LastError, -4);
    EXPECT_EQ(dev->TextConnectResult, 0);
    EXPECT_FALSE(dev->Connected);
    EXPECT_FALSE(dev->BinaryLinkUp);
    EXPECT_FALSE(dev->HasEeprom);
    EXPECT_FALSE(rig.serial.IsPortOpen());
    EXPECT_EQ(dev->Texts[ModelName], u"earlier");
    EXPECT_DOUBLE_EQ(dev->DeviceDate, kNoDate);
    // No "*b": no unit was identified.
    const Bytes sent = rig.Sent();
    const Bytes leave{0x2A, 0x62};
    EXPECT_EQ(std::search(sent.begin(), sent.end(), leave.begin(), leave.end()), sent.end()) << Hex(sent);
}

const BinaryFailure kBinaryFailures[] = {
    {"identify_not_written", [](sim::TovrelScenario&, sim::SimSerialApi& s) { s.FailWrites(); }, true, -99},
    {"no_answer", [](sim::TovrelScenario& s, sim::SimSerialApi&) { s.Add(Fault(TovrelFault::Kind::Silence, 'a')); }, true,
     -1},
    {"five_bytes", [](sim::TovrelScenario& s, sim::SimSerialApi&) {
         TovrelFault f = Fault(TovrelFault::Kind::Short, 'a');
         // Five of the identity's six bytes arrive.
         f.keep = 5;
         s.Add(f);
     }, true, -1},
    {"no_status_byte", [](sim::TovrelScenario& s, sim::SimSerialApi&) {
         TovrelFault f = Fault(TovrelFault::Kind::Short, 'a');
         // Six bytes is the whole identity, so only the status byte after it is missing.
         f.keep = 6;
         s.Add(f);
     }, true, -1},
    {"nak_not_accepted", [](sim::TovrelScenario& s, sim::SimSerialApi&) {
         // Flag 0x01 in a report that the row does not accept.
         s.statusFlags = 0x01;
         s.Add(Fault(TovrelFault::Kind::Nak, 'a'));
     }, false, -1},
    {"nak_report_not_ending_in_ack", [](sim::TovrelScenario& s, sim::SimSerialApi&) {
         // The status report ends in NAK instead of ACK.
         s.statusReportEnd = 0x15;
         s.Add(Fault(TovrelFault::Kind::Nak, 'a'));
     }, true, -1},
    {"unexpected_status_byte", [](sim::TovrelScenario& s, sim::SimSerialApi&) {
         TovrelFault f = Fault(TovrelFault::Kind::StatusByte, 'a');
         // 0x41 stands where the status byte belongs.
         f.value = 0x41;
         s.Add(f);
     }, true, -1},
    {"eeprom_silent", [](sim::TovrelScenario& s, sim::SimSerialApi&) { s.Add(Fault(TovrelFault::Kind::Silence, 'g')); },
     true, -1},
    {"eeprom_block1_wrong", [](sim::TovrelScenario& s, sim::SimSerialApi&) { s.SpoilCheckByte(95); }, true, -1},
};

// Printed as its name, not as the bytes of the struct.
void PrintTo(const BinaryFailure& f, std::ostream* os) { *os << f.name; }

// The row names already use only letters and underscores, so they serve as test names unchanged.
INSTANTIATE_TEST_SUITE_P(Rows, ConnectFailureTest, ::testing::ValuesIn(kBinaryFailures),
                         [](const ::testing::TestParamInfo<BinaryFailure>& i) { return std::string(i.param.name); });

// A refused NAK report leaves its flag text and StatusFlags. A later EEPROM failure keeps the
// identity fields, while VersionText stays empty.
TEST_F(ConnectTest, FailedStepsLeaveTheirCodesAndTheIdentitySoFar) {
    S().statusFlags = 0x01;
    S().Add(Fault(TovrelFault::Kind::Nak, 'a'));
    EXPECT_FALSE(dev->Connect(true, false, false, false));
    EXPECT_EQ(dev->ErrorText, u"Flash minnet svarar ej i tid ");
    EXPECT_EQ(dev->StatusFlags, 0x01);

    // An EEPROM failure comes after the identity was taken.
    S().faults.clear();
    S().SetFirmware(2, 3, 'c', 0);
    S().SpoilCheckByte(31);
    EXPECT_FALSE(dev->Connect(true, false, false, true));
    EXPECT_EQ(dev->FirmwareMajor, 2);
    EXPECT_EQ(dev->FirmwareMinor, 3);
    EXPECT_EQ(dev->Texts[FlashText], u"32Mbit");
    EXPECT_TRUE(dev->HasLogger);
    EXPECT_EQ(dev->Texts[VersionText], u"");
}

// The stray bytes EE 15 ahead of the identity are dropped, even though 0x15 is the NAK value. The
// six identity bytes are taken as sent.
TEST_F(ConnectTest, StrayBytesBeforeTheIdentityAreDropped) {
    TovrelFault stray = Fault(TovrelFault::Kind::StrayBefore, 'a');
    stray.bytes = {0xEE, 0x15};
    S().Add(stray);
    S().identity = {1, 9, 0x33, 0x40, 0x10, 0x0E};
    ASSERT_TRUE(ConnectAsUpgrader()) << dev->LastError;
    EXPECT_EQ(Bytes(dev->Identity.Bytes.begin(), dev->Identity.Bytes.end()), (Bytes{1, 9, 0x33, 0x40, 0x10, 0x0E}));
}

// An accepted report after a NAK lets Connect go on. The unit sees identify, the status query and
// the EEPROM read, in that order.
TEST_F(ConnectTest, AnAcceptedStatusReportCountsAsAnAnswer) {
    S().statusFlags = 0x01;
    S().Add(Fault(TovrelFault::Kind::Nak, 'a'));
    ASSERT_TRUE(ConnectAsUpgrader()) << dev->LastError;
    EXPECT_EQ(dev->StatusFlags, 0x01);
    EXPECT_EQ(dev->LastError, 0);
    EXPECT_EQ(dev->ErrorText, u"");
    EXPECT_EQ(unit.CommandLetters(), "acg");
    const Bytes sent = rig.Sent();
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 5), (Bytes{0x2A, 0x61, 0x2A, 0x63, 0x00})) << Hex(sent);
}

// One flash variant: identity bits, expected geometry, flash text, EEPROM size, BigFlash and the
// EEPROM read command sent.
struct Geometry {
    std::uint8_t bits;
    std::uint16_t pageSize;
    std::uint32_t pages, bytes;
    std::u16string text;
    std::uint16_t eepromSize;
    bool big;
    Bytes eepromCommand;
};

// Worked sizes: 528 × 8192 = 4,325,376 and 1056 × 8192 = 8,650,752. For 0x02 and 0x03, 4096 × 4096
// = 16,777,216, and the EEPROM is 512 bytes, read with a 'u' command whose last two bytes carry
// 512 lowest byte first.
TEST_F(ConnectTest, FlashGeometryFollowsIdentityByteFour) {
    const Geometry rows[] = {
        {0x00, 528, 8192, 4325376, u"32Mbit", 128, false, {0x2A, 0x67, 0x00, 0x80}},
        {0x01, 1056, 8192, 8650752, u"64Mbit", 128, false, {0x2A, 0x67, 0x00, 0x80}},
        {0x02, 4096, 4096, 16777216, u"128Mbit", 512, true, {0x2A, 0x75, 0x00, 0x00, 0x00, 0x02}},
        {0x03, 4096, 4096, 16777216, u"128Mbit", 512, true, {0x2A, 0x75, 0x00, 0x00, 0x00, 0x02}},
    };
    for (const Geometry& g : rows) {
        SCOPED_TRACE(static_cast<int>(g.bits));
        S().SetFlashBits(g.bits);
        S().identity[4] |= 0x20;  // an uninterpreted bit changes nothing
        S().SpoilCheckByte(223);  // not checked for 128 or 512 bytes
        rig.ClearTrace();
        ASSERT_TRUE(ConnectAsUpgrader()) << dev->LastError;
        EXPECT_EQ(dev->FlashPageSize, g.pageSize);
        EXPECT_EQ(dev->FlashPageCount, g.pages);
        EXPECT_EQ(dev->FlashBytes, g.bytes);
        EXPECT_EQ(dev->Texts[FlashText], g.text);
        EXPECT_EQ(dev->EepromSize, g.eepromSize);
        EXPECT_EQ(dev->BigFlash, g.big);
        const Bytes sent = rig.Sent();
        // Skips the two bytes of "*a", so the rest must be exactly the EEPROM command.
        EXPECT_EQ(Bytes(sent.begin() + 2, sent.end()), g.eepromCommand) << Hex(sent);
        Bytes expect = S().eeprom;
        expect.resize(256, 0);  // 128 bytes and zeros, or the first 256 of 512
        EXPECT_EQ(Bytes(dev->BinaryEeprom, dev->BinaryEeprom + 256), expect);
        // Without this, the next Connect would find the object connected and return at once
        // without identifying.
        dev->Disconnect();
    }
}

// Identity byte 3 bit 0x40 adds GPRS, and byte 4 bit 0x10 adds WIFI. Either one makes
// HardwareModel 5. 0xBF and 0xEC carry every other bit yet give the plain model 4.
TEST_F(ConnectTest, ModelTextAndHardwareModel) {
    struct Row {
        std::uint8_t b3, b4;
        std::u16string model;
        int hardware;
        bool gprs, wifi;
    };
    const Row rows[] = {
        {0x00, 0x00, u"Tovrel", 4, false, false},
        {0x40, 0x00, u"Tovrel GPRS", 5, true, false},
        {0x00, 0x10, u"Tovrel WIFI", 5, false, true},
        {0xFF, 0x10, u"Tovrel GPRS WIFI", 5, true, true},
        {0xBF, 0xEC, u"Tovrel", 4, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.b3) * 256 + r.b4);
        S().identity[3] = r.b3;
        S().identity[4] = r.b4;
        ASSERT_TRUE(ConnectAsUpgrader()) << dev->LastError;
        EXPECT_EQ(dev->Texts[ModelName], r.model);
        EXPECT_EQ(dev->HardwareModel, r.hardware);
        EXPECT_EQ(dev->HasGprs, r.gprs);
        EXPECT_EQ(dev->HasWifi, r.wifi);
        dev->Disconnect();
    }
}

// Single-bit rows: byte 5 0x04 adds Logger, 0x02 adds Cam, and byte 4 0x04 adds OBD2. Letters 'x'
// and 'q' read as alpha with number 0, written back into BinaryEeprom, while ReleaseLetter keeps
// the raw letter. Versions 1.0 and 0.9 get no release word, and 'c' with 0 gets no suffix.
TEST_F(ConnectTest, VersionTextWithReleaseAndFeatureWords) {
    struct Row {
        std::uint8_t major, minor, letter, number, b4, b5;
        std::u16string version, type;
        std::uint8_t numberAfter;
    };
    const Row rows[] = {
        {1, 7, 'a', 2, 0x00, 0x04, u"1.7 alpha 2 Logger", u"alpha", 2},
        {2, 3, 'c', 0, 0x00, 0x00, u"2.3", u"release", 0},
        {2, 3, 'c', 1, 0x00, 0x00, u"2.3 release 1", u"release", 1},
        {1, 5, 'x', 4, 0x00, 0x00, u"1.5 alpha 0", u"alpha", 0},
        {1, 0, 'x', 4, 0x04, 0x00, u"1.0 OBD2", u"", 4},
        {1, 1, 'b', 12, 0x00, 0x00, u"1.1 beta 12", u"beta", 12},
        {1, 10, 'b', 3, 0x0C, 0x0E, u"1.10 beta 3 Logger Betalstation Cam OBD2 RFID", u"beta", 3},
        {1, 8, 'q', 7, 0x00, 0x00, u"1.8 alpha 0", u"alpha", 0},
        {0, 9, 'c', 5, 0x00, 0x02, u"0.9 Cam", u"", 5},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.major) + "." + std::to_string(r.minor));
        S().SetFirmware(r.major, r.minor, static_cast<char>(r.letter), r.number);
        S().identity[4] = r.b4;
        S().identity[5] = r.b5;
        ASSERT_TRUE(ConnectAsUpgrader()) << dev->LastError;
        EXPECT_EQ(dev->Texts[VersionText], r.version);
        EXPECT_EQ(dev->Texts[ReleaseType], r.type);
        EXPECT_EQ(dev->BinaryEeprom[ReleaseNumber], r.numberAfter);
        EXPECT_EQ(dev->BinaryEeprom[ReleaseLetter], r.letter);
        dev->Disconnect();
    }
}

// At 1.8, letter and number decide the checksum read: 'a' 5 gives none and 'a' 6 does. From 1.9 up
// it is always on, and at 1.7 and below it is off. Only 0.7 lacks the baud switch.
TEST_F(ConnectTest, CapabilitiesFollowTheFirmware) {
    struct Row {
        std::uint8_t major, minor, letter, number;
        bool checksum, switchBaud;
    };
    const Row rows[] = {
        {1, 8, 'a', 5, false, true}, {1, 8, 'a', 6, true, true},  {1, 8, 'b', 0, true, true},
        {1, 8, 0x90, 3, false, true}, {1, 8, 'q', 7, true, true}, {1, 9, 0x00, 0, true, true},
        {1, 9, 0xFF, 200, true, true}, {1, 7, 'c', 9, false, true}, {2, 0, 0x00, 0, true, true},
        {0, 9, 'c', 9, false, true},  {0, 7, 'a', 9, false, false}, {0, 8, 'a', 0, false, true},
        {1, 0, 'a', 0, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.major) + "." + std::to_string(r.minor) + " " + std::to_string(r.letter) + " " +
                     std::to_string(r.number));
        S().SetFirmware(r.major, r.minor, static_cast<char>(r.letter), r.number);
        ASSERT_TRUE(ConnectAsUpgrader()) << dev->LastError;
        EXPECT_EQ(dev->CanChecksumRead, r.checksum);
        EXPECT_EQ(dev->CanSwitchBaud, r.switchBaud);
        dev->Disconnect();
    }
}

// A date is taken only when the logger bit is set and either mark byte is nonzero. It is read from
// the six bytes at DateYear, where 19 stands for 2019. An out-of-range month, hour or minute gives
// kNoDate.
TEST_F(ConnectTest, StoredDate) {
    struct Row {
        const char* name;
        bool logger;
        std::uint8_t mark0, mark1;
        Bytes stored;  // bytes 10 to 15
        platform::TDateTime expect;
    };
    const Row rows[] = {
        {"2019-05-01", true, 1, 0, {19, 5, 1, 10, 20, 30}, platform::EncodeDateTime(2019, 5, 1, 10, 20, 30, 0)},
        {"mark in the high byte", true, 0, 1, {19, 5, 1, 10, 20, 30},
         platform::EncodeDateTime(2019, 5, 1, 10, 20, 30, 0)},
        {"moved by the EEPROM read", true, 1, 0, {99, 8, 22, 23, 59, 59},
         platform::EncodeDateTime(2019, 4, 7, 23, 59, 59, 0)},
        {"month 13", true, 1, 0, {19, 13, 1, 10, 20, 30}, kNoDate},
        {"hour 24", true, 1, 0, {19, 5, 1, 24, 0, 0}, kNoDate},
        {"minute 60", true, 1, 0, {19, 5, 1, 10, 60, 0}, kNoDate},
        {"mark 0", true, 0, 0, {19, 5, 1, 10, 20, 30}, kNoDate},
        {"no logger", false, 1, 0, {19, 5, 1, 10, 20, 30}, kNoDate},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        S().identity[5] = r.logger ? 0x04 : 0x00;
        std::copy(r.stored.begin(), r.stored.end(), S().eeprom.begin() + DateYear);
        S().eeprom[DateMark] = r.mark0;
        S().eeprom[DateMark + 1] = r.mark1;
        // Restores the check bytes after the edits; the EEPROM-failure rows show that a spoiled
        // check byte fails Connect.
        S().FixCheckBytes();
        ASSERT_TRUE(ConnectAsUpgrader()) << dev->LastError;
        EXPECT_DOUBLE_EQ(dev->DeviceDate, r.expect);
        dev->Disconnect();
    }
}

// Disconnect sends "*b", waits 100 to 110 ms, and then closes. It moves the port name to
// LastPortName and leaves BinaryLinkUp set. A second Disconnect does nothing and still returns
// true.
TEST_F(ConnectTest, DisconnectEndsCommandModeWaitsAndCloses) {
    ASSERT_TRUE(ConnectAsUpgrader());
    rig.ClearTrace();
    EXPECT_TRUE(dev->Disconnect());
    EXPECT_EQ(rig.Sent(), (Bytes{0x2A, 0x62})) << Hex(rig.Sent());
    const auto bytes = Events(TraceEvent::Kind::HostToDevice);
    const auto closes = Events(TraceEvent::Kind::Close);
    ASSERT_EQ(closes.size(), 1u);
    const auto gap = closes[0].time - bytes.back().time;
    EXPECT_GE(gap, 100'000);
    EXPECT_LT(gap, 110'000);
    EXPECT_FALSE(dev->Connected);
    EXPECT_TRUE(dev->BinaryLinkUp);
    EXPECT_EQ(dev->Texts[LastPortName], u"COM3");
    EXPECT_EQ(dev->Texts[CurrentPortName], u"");
    EXPECT_FALSE(rig.serial.IsPortOpen());

    rig.ClearTrace();
    EXPECT_TRUE(dev->Disconnect());
    EXPECT_TRUE(rig.serial.Trace().Events().empty()) << rig.serial.Trace().Dump();
    EXPECT_EQ(dev->Texts[LastPortName], u"COM3");
}

TEST_F(ConnectTest, DisconnectReportsAFailedClose) {
    ASSERT_TRUE(ConnectAsUpgrader());
    rig.serial.FailClose();
    // A failed close makes Disconnect return false, but the object is still marked disconnected
    // and its port name cleared.
    EXPECT_FALSE(dev->Disconnect());
    EXPECT_FALSE(dev->Connected);
    EXPECT_EQ(dev->Texts[CurrentPortName], u"");
}

// The destructor of a connected object sends "*b" and closes, so the unit leaves command mode.
TEST_F(ConnectTest, DestroyingAConnectedObjectEndsCommandModeAndCloses) {
    ASSERT_TRUE(ConnectAsUpgrader());
    rig.ClearTrace();
    dev.reset();
    EXPECT_EQ(rig.serial.Trace().HostToDevice(), (Bytes{0x2A, 0x62}));
    EXPECT_EQ(Events(TraceEvent::Kind::Close).size(), 1u);
    EXPECT_FALSE(rig.serial.IsPortOpen());
    EXPECT_FALSE(unit.InCommandMode());
}

// Construction fills the host texts from the WMI rows, while the OS text comes from the port
// object. It opens no port and no registry key, and it starts with an empty FailedPorts list.
TEST(DeviceObject, ConstructionCopiesTheHostTextsAndOpensNothing) {
    devtest::Rig rig;
    rig.ListCdcPort();
    rig.wmi.AddRow(u"Win32_ComputerSystem", {{u"Name", platform::Variant{std::u16string(u"VERKSTAD-PC")}},
                                             {u"UserName", platform::Variant{std::u16string(u"anna")}}});
    rig.wmi.AddRow(u"Win32_OperatingSystem", {{u"Caption", platform::Variant{std::u16string(u"Debian 12")}},
                                              {u"OSArchitecture", platform::Variant{std::u16string(u"64-bit")}},
                                              {u"CSDVersion", platform::Variant{std::u16string(u"")}}});
    PemsatTovrel dev(rig.platform);
    EXPECT_EQ(dev.Texts[HostComputerName], u"VERKSTAD-PC");
    EXPECT_EQ(dev.Texts[HostUserName], u"anna");
    EXPECT_EQ(dev.Texts[HostOsDescription], dev.Port->OsDescription);
    EXPECT_FALSE(dev.Texts[HostOsDescription].empty());
    EXPECT_DOUBLE_EQ(dev.DeviceDate, 0.0);
    EXPECT_EQ(dev.LastError, 0);
    EXPECT_FALSE(dev.Connected);
    EXPECT_EQ(dev.ProgressBar, nullptr);
    ASSERT_NE(dev.FailedPorts, nullptr);
    EXPECT_TRUE(dev.FailedPorts->empty());
    EXPECT_EQ(rig.serial.CreateFileCalls(), 0);
    EXPECT_EQ(rig.registry.OpenCount(), 0);
}

}  // namespace
