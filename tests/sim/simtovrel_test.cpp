// The simulated Tovrel, driven through the virtual-time serial API the way a host program would
// drive a real unit: open, line rates, writes and reads.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/SerialApi.h"
#include "sim/SimGnssModule.h"
#include "sim/SimSerialApi.h"
#include "sim/SimTovrel.h"
#include "sim/TovrelScenario.h"
#include "sim/VirtualClock.h"

namespace {

using sim::SimTovrel;
using sim::TovrelFault;
using sim::TovrelScenario;
using Bytes = std::vector<std::uint8_t>;

// Taking ints lets one list mix character literals and values above 127 without brace narrowing
// errors. Each value keeps only its low 8 bits.
Bytes B(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Each byte becomes two uppercase digits, high nibble first; for example {0x0A, 0xFF} gives
// "0AFF". This is the form the hex-text unit's answers are compared against.
std::string Hex(const Bytes& b) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (auto x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

// A stand-in for the module: records what the unit's UART delivers and sends bytes back paced
// at the rate it is told.
class FakeModule : public sim::GnssModuleEnd {
public:
    // Send uses both pointers, so a FakeModule can send only after the unit has attached it and
    // handed it a scheduler.
    void AttachUnit(sim::UartEnd& unit, sim::Scheduler& sched) override {
        unit_ = &unit;
        sched_ = &sched;
    }
    // One entry is kept per reset edge: true when the module is put into reset and false when it
    // is let go.
    void OnReset(bool held) override { resets.push_back(held); }
    // The rate is kept with each byte so a test can check which rate the unit relayed at.
    void OnUartByte(std::uint8_t b, std::uint32_t txBaud) override { received.emplace_back(b, txBaud); }

    // Byte i is scheduled (i + 1) * byteUs after the call, with ten bits per byte. At 9600 that is
    // 10'000'000 / 9600 = 1041 µs per byte (integer division), so the sixth byte of "$GPGGA" lands
    // at 6246 µs. Each byte carries the module's own rate, which lets the unit tell a mismatch
    // with the PC's rate.
    void Send(const Bytes& bytes, std::uint32_t baud) {
        const sim::Micros byteUs = 10'000'000 / baud;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const std::uint8_t b = bytes[i];
            sched_->After(static_cast<sim::Micros>(i + 1) * byteUs, [this, b, baud] { unit_->OnUartByte(b, baud); });
        }
    }
    Bytes ReceivedBytes() const {
        Bytes out;
        for (auto& [b, baud] : received) out.push_back(b);
        return out;
    }

    std::vector<std::pair<std::uint8_t, std::uint32_t>> received;
    std::vector<bool> resets;

private:
    sim::UartEnd* unit_ = nullptr;
    sim::Scheduler* sched_ = nullptr;
};

// Every port here runs on the virtual clock, so sleeps and read timeouts advance simulated time
// instead of waiting.
class SimTovrelTest : public ::testing::Test {
protected:
    // COM3 is registered again on each new unit, and later opens of "\\.\COM3" reach the newest
    // one.
    void Make(TovrelScenario s) {
        // Earlier units stay alive: a module of an earlier round may still address its unit.
        if (unit_) retired_.push_back(std::move(unit_));
        unit_ = std::make_unique<SimTovrel>(std::move(s));
        api_.AddPort(u"COM3", *unit_);
    }
    SimTovrel& Unit() { return *unit_; }

    // DTR and RTS are raised on open because a low DTR holds the module in reset. Only total
    // timeouts are set, so a read returns whatever arrived by its deadline, and a command with no
    // answer reads empty instead of blocking.
    void Open(std::uint32_t baud) {
        h_ = api_.CreateFileW(u"\\\\.\\COM3", platform::GENERIC_READ | platform::GENERIC_WRITE, 0,
                              platform::OPEN_EXISTING, 0);
        ASSERT_NE(h_, platform::INVALID_HANDLE_VALUE);
        platform::Dcb dcb;
        ASSERT_TRUE(api_.GetCommState(h_, dcb));
        dcb.BaudRate = baud;
        dcb.ByteSize = 8;
        dcb.fDtrControl = platform::DTR_CONTROL_ENABLE;
        dcb.fRtsControl = platform::RTS_CONTROL_ENABLE;
        ASSERT_TRUE(api_.SetCommState(h_, dcb));
        platform::CommTimeouts t;
        t.ReadTotalTimeoutMultiplier = 2;
        t.ReadTotalTimeoutConstant = 1000;
        t.WriteTotalTimeoutMultiplier = 2;
        t.WriteTotalTimeoutConstant = 1000;
        ASSERT_TRUE(api_.SetCommTimeouts(h_, t));
    }
    void SetBaud(std::uint32_t baud) {
        platform::Dcb dcb;
        ASSERT_TRUE(api_.GetCommState(h_, dcb));
        dcb.BaudRate = baud;
        ASSERT_TRUE(api_.SetCommState(h_, dcb));
    }
    void Close() { api_.CloseHandle(h_); }
    // The host's signal at connect time: open at 300 baud, switch to 9600 at once.
    void Connect() {
        Open(300);
        SetBaud(9600);
    }
    // With the default 300 ms hold this is the signal. The entry cases show that 250 ms still
    // counts and 100 ms does not.
    void Signal300(std::uint32_t backTo, std::uint32_t holdMs = 300) {
        SetBaud(300);
        clock_.Sleep(holdMs);
        SetBaud(backTo);
    }
    // The flush makes the bytes reach the unit before the caller checks its state, as the
    // InPassThrough checks right after a Write expect.
    void Write(const Bytes& b) {
        std::uint32_t n = 0;
        ASSERT_TRUE(api_.PurgeComm(h_, 0x0F));
        ASSERT_TRUE(api_.WriteFile(h_, b.data(), static_cast<std::uint32_t>(b.size()), &n));
        ASSERT_TRUE(api_.FlushFileBuffers(h_));
    }
    void WriteText(const std::string& line) { Write(Text(line + "\r\n")); }
    // A read may come back short, and is empty when nothing was sent before the timeout.
    Bytes Read(std::uint32_t count) {
        Bytes buf(count);
        std::uint32_t got = 0;
        EXPECT_TRUE(api_.ReadFile(h_, buf.data(), count, &got));
        buf.resize(got);
        return buf;
    }
    // Everything that comes within a generous second after the call.
    Bytes ReadAll() { return Read(8192); }
    // A command and its whole answer.
    Bytes Ask(const Bytes& cmd, std::uint32_t count) {
        Write(cmd);
        return Read(count);
    }

    // clock_ comes before api_ because api_ is built with a reference to it.
    sim::VirtualClock clock_;
    sim::SimSerialApi api_{clock_};
    std::unique_ptr<SimTovrel> unit_;
    std::vector<std::unique_ptr<SimTovrel>> retired_;
    platform::Handle h_ = platform::INVALID_HANDLE_VALUE;
};

const Bytes kIdentify = B({0x2A, 0x61});
const Bytes kHealthyIdentity = B({1, 7, 0, 0, 0, 0x04, 0x06});

// ---- command-mode signal -------------------------------------------------------------------

struct EntryCase {
    const char* name;
    std::uint32_t openBaud;
    int dipMs;  // after opening, a stay at 300 baud of this length (-1: none)
    bool entered;
};

// Entry needs either an open at 300 followed by the switch, or a stay at 300 of 250 ms or more; a
// 100 ms stay is not enough. When entry fails, the identify gets no answer at all, not an error
// byte.
TEST_F(SimTovrelTest, CommandModeIsEnteredOnlyOnTheLineSignal) {
    const EntryCase cases[] = {
        {"opened at 300, switched at once", 300, -1, true},
        {"opened at 9600", 9600, -1, false},
        {"opened at 57600, 300 for 300 ms", 57600, 300, true},
        {"opened at 9600, 300 for 250 ms", 9600, 250, true},
        {"opened at 9600, 300 for 100 ms", 9600, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(TovrelScenario::Binary());
        Open(c.openBaud);
        if (c.openBaud == 300) SetBaud(9600);
        clock_.Sleep(50);  // past the open's own configuration
        if (c.dipMs >= 0) Signal300(9600, static_cast<std::uint32_t>(c.dipMs));
        EXPECT_EQ(Unit().InCommandMode(), c.entered);
        const Bytes answer = Ask(kIdentify, 7);
        EXPECT_EQ(answer, c.entered ? kHealthyIdentity : Bytes{});
        Close();
    }
}

// Dips to 300 with no time passing are ignored both after an open at 57600 and after an open at
// 9600.
TEST_F(SimTovrelTest, AQuickDipTo300AfterTheOpenIsNoOpenAt300) {
    Make(TovrelScenario::Binary());
    Open(57600);  // the port's line coding while opening: 57600
    SetBaud(300);
    SetBaud(9600);
    EXPECT_FALSE(Unit().InCommandMode());
    Close();
    Open(9600);  // the same rate as the port kept: no notice at the open
    clock_.Sleep(50);
    SetBaud(300);
    SetBaud(9600);
    EXPECT_FALSE(Unit().InCommandMode());
}

// Closing the port does not take the unit out of command mode, so no new signal is needed after
// the reopen.
TEST_F(SimTovrelTest, UnitStaysInCommandModeAcrossACloseAndAnswersAfterReopen) {
    Make(TovrelScenario::Binary());
    Connect();
    Close();
    Open(9600);
    EXPECT_EQ(Ask(kIdentify, 7), kHealthyIdentity);
}

// A driver that merges quick rate changes, as the pty driver may: the open's 300 baud can be lost.
class CoalescingLink : public sim::DeviceLink {
public:
    explicit CoalescingLink(sim::VirtualClock& clock) : clock_(clock) {}
    sim::Scheduler& Sched() override { return clock_; }
    void SendToHost(std::span<const std::uint8_t> bytes) override { sent.insert(sent.end(), bytes.begin(), bytes.end()); }
    std::uint32_t HostBaud() const override { return baud; }
    bool HostOpen() const override { return true; }
    bool CoalescesLineChanges() const override { return true; }
    bool HasModemLines() const override { return false; }

    std::uint32_t baud = 9600;
    Bytes sent;

private:
    sim::VirtualClock& clock_;
};

// On a driver that merges line changes, an open at any rate enters command mode, and a stay at 300
// that was noticed only 5'000 ticks long still takes the unit out of pass-through. On an ordinary
// line, by contrast, a 100 ms dip keeps pass-through.
TEST_F(SimTovrelTest, OnACoalescingDriverAnOpenAndAnyStayAt300AreTheSignal) {
    CoalescingLink link(clock_);
    SimTovrel unit;
    unit.Attach(link);
    unit.OnHostOpen(9600);  // the 300 of the open merged away
    EXPECT_TRUE(unit.InCommandMode());
    for (auto b : kIdentify) unit.OnByteFromHost(b);
    // The answer is sent only as time passes, so the clock is advanced before `sent` is checked.
    clock_.Advance(10'000);
    EXPECT_EQ(link.sent, kHealthyIdentity);

    for (auto b : B({0x2A, 0x62})) unit.OnByteFromHost(b);
    ASSERT_TRUE(unit.InPassThrough());
    unit.OnLineRate(9600, 300);
    clock_.Advance(5'000);  // seen late: the stay looks short
    unit.OnLineRate(300, 9600);
    EXPECT_TRUE(unit.InCommandMode());
}

// ---- binary commands -----------------------------------------------------------------------

TEST_F(SimTovrelTest, IdentifyAnswersIdentityAndAckAndCommandsAreRecorded) {
    // The answer is the six scenario identity bytes followed by 0x06. The one recorded command
    // keeps its letter and the host rate it came in at.
    TovrelScenario s;
    s.identity = {2, 3, 0x11, 0x40, 0x13, 0x0E};
    Make(s);
    Connect();
    EXPECT_EQ(Ask(kIdentify, 7), B({2, 3, 0x11, 0x40, 0x13, 0x0E, 0x06}));
    ASSERT_EQ(Unit().Commands().size(), 1u);
    EXPECT_EQ(Unit().Commands()[0].letter, 'a');
    EXPECT_EQ(Unit().Commands()[0].hostBaud, 9600u);
}

// The first Ask asks for 8 bytes and gets exactly the 7-byte answer, which shows that the junk
// before the real "*a" produced no output.
TEST_F(SimTovrelTest, ParserDropsStrayBytesAndUnknownLettersAndAbandonsStalledCommands) {
    Make(TovrelScenario::Binary());
    Connect();
    // Junk, an unknown letter, a doubled star, then a real command: one answer.
    EXPECT_EQ(Ask(B({0x00, 'x', '*', 'z', '*', '*', 'a'}), 8), kHealthyIdentity);
    // Half an EEPROM read, then nothing for a while: the unit forgets it.
    Write(B({'*', 'g', 0x00}));
    // Waiting lets the unit drop the half "*g", so the next "*a" is not taken as its operands.
    // "*g" is never recorded, which leaves the letters "aa".
    clock_.Sleep(500);
    EXPECT_EQ(Ask(kIdentify, 7), kHealthyIdentity);
    EXPECT_EQ(Unit().CommandLetters(), "aa");
}

TEST_F(SimTovrelTest, IdentifyFaultsShapeTheAnswer) {
    struct Case {
        const char* name;
        TovrelFault fault;
        Bytes expected;
    };
    // Short keeps a prefix of the answer, StrayBefore puts bytes in front of it, and Nak and
    // StatusByte replace only its last byte. The 300 Delay still falls inside ReadAll's window, so
    // the late answer reads like a healthy one.
    const Case cases[] = {
        {"silence", TovrelFault::Silence('a'), {}},
        {"short", TovrelFault::Short('a', 4), B({1, 7, 0, 0})},
        {"stray bytes first", TovrelFault::StrayBefore('a', B({0xEE, 0xEF})), B({0xEE, 0xEF, 1, 7, 0, 0, 0, 0x04, 0x06})},
        {"nak", TovrelFault::Nak('a'), B({1, 7, 0, 0, 0, 0x04, 0x15})},
        {"unexpected status", TovrelFault::StatusByte('a', 0xC3), B({1, 7, 0, 0, 0, 0x04, 0xC3})},
        {"late", TovrelFault::Delay('a', 300), kHealthyIdentity},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TovrelScenario s;
        s.faults.push_back(c.fault);
        Make(s);
        Connect();
        EXPECT_EQ(ReadAll().size(), 0u);  // nothing unasked
        Write(kIdentify);
        EXPECT_EQ(ReadAll(), c.expected);
        Close();
    }
}

TEST_F(SimTovrelTest, FaultsApplyOnlyToTheirOccurrences) {
    TovrelScenario s;
    // Only(2, 2) limits the silence to the second identify; the first and the third are answered.
    s.Add(TovrelFault::Silence('a').Only(2, 2));
    Make(s);
    Connect();
    EXPECT_EQ(Ask(kIdentify, 7), kHealthyIdentity);
    EXPECT_EQ(Ask(kIdentify, 7), Bytes{});
    EXPECT_EQ(Ask(kIdentify, 7), kHealthyIdentity);
}

// Every identify here is NAKed, yet "*c" still ends with the scenario's statusReportEnd. Its end
// byte therefore does not depend on the answer before it.
TEST_F(SimTovrelTest, StatusQueryReportsFlagsAndItsEndByte) {
    struct Case {
        std::uint8_t flags, end;
    };
    for (const Case c : {Case{0x11, 0x06}, Case{0x02, 0x15}, Case{0x00, 0x06}}) {
        TovrelScenario s;
        s.statusFlags = c.flags;
        s.statusReportEnd = c.end;
        s.Add(TovrelFault::Nak('a'));
        Make(s);
        Connect();
        EXPECT_EQ(Ask(kIdentify, 7).back(), 0x15);
        EXPECT_EQ(Ask(B({0x2A, 0x63, 0x00}), 2), B({c.flags, c.end}));
        Close();
    }
}

TEST_F(SimTovrelTest, EepromReadsAnswerTheImageWithRightCheckBytes) {
    // 128 bytes through "*g" on a 32-Mbit unit.
    Make(TovrelScenario::Binary());
    Connect();
    // The reply is the whole image followed by 0x06. Check bytes 31, 95 and 127 cover bytes 0..30,
    // 32..94 and 96..126. Bytes 84 and 85 hold the values SetFirmware's last two arguments set.
    Bytes r = Ask(B({0x2A, 0x67, 0x00, 0x80}), 129);
    ASSERT_EQ(r.size(), 129u);
    EXPECT_EQ(r.back(), 0x06);
    r.pop_back();
    EXPECT_EQ(r, Unit().Scenario().eeprom);
    EXPECT_EQ(r[31], TovrelScenario::BlockCheck(r, 0, 30));
    EXPECT_EQ(r[95], TovrelScenario::BlockCheck(r, 32, 94));
    EXPECT_EQ(r[127], TovrelScenario::BlockCheck(r, 96, 126));
    EXPECT_EQ(r[84], 'a');
    EXPECT_EQ(r[85], 2);
    Close();

    // 512 bytes through "*u" on a 128-Mbit unit; a partial read from an offset too.
    TovrelScenario big;
    // SetFlashBits(0x02) makes the image 512 bytes long, and that image has a block from 160 to
    // 222 with its check at 223.
    big.SetFlashBits(0x02);
    Make(big);
    Connect();
    // The "*u" operands are a low-first offset and count. 0x00 0x00 and 0x00 0x02 read 512 bytes
    // from 0, while 0x20 0x00 and 0x03 0x00 below read 3 bytes from offset 32.
    r = Ask(B({0x2A, 0x75, 0x00, 0x00, 0x00, 0x02}), 513);
    ASSERT_EQ(r.size(), 513u);
    EXPECT_EQ(r.back(), 0x06);
    EXPECT_EQ(r[223], TovrelScenario::BlockCheck(r, 160, 222));
    EXPECT_EQ(r[84], 'a');  // the release survives the resize
    EXPECT_EQ(Ask(B({0x2A, 0x75, 0x20, 0x00, 0x03, 0x00}), 4), B({r[32], r[33], r[34], 0x06}));
}

// A check byte is 0xAA XORed with every byte of its block. 31 zero bytes give 0xAA, and 31 bytes
// of 0x01 XOR to 0x01, which gives 0xAB.
TEST_F(SimTovrelTest, ScenarioCheckBytesFollowTheBlockRule) {
    TovrelScenario s;
    s.eeprom.assign(256, 0x00);
    s.FixCheckBytes();
    EXPECT_EQ(s.eeprom[31], 0xAA);  // 31 zero bytes
    EXPECT_EQ(s.eeprom[223], 0xAA);
    std::fill(s.eeprom.begin(), s.eeprom.begin() + 31, 0x01);
    s.FixCheckBytes();
    EXPECT_EQ(s.eeprom[31], 0xAB);  // 31 bytes 0x01
    // Bytes outside every block (128..159) do not move any check byte.
    const Bytes before = s.eeprom;
    s.eeprom[140] = 0x77;
    s.FixCheckBytes();
    EXPECT_EQ(s.eeprom[223], before[223]);
    EXPECT_EQ(s.eeprom[127], before[127]);

    // Each index is paired with the first byte of its block, so the spoiled check can be compared
    // against a freshly computed one.
    for (std::size_t index : {31u, 95u, 127u, 223u}) {
        TovrelScenario t;
        t.eeprom.assign(256, 0x10);
        t.FixCheckBytes();
        t.SpoilCheckByte(index);
        const std::size_t from = index == 31 ? 0 : index == 95 ? 32 : index == 127 ? 96 : 160;
        EXPECT_NE(t.eeprom[index], TovrelScenario::BlockCheck(t.eeprom, from, index - 1)) << index;
    }
}

// The first two arguments go to identity[0] and identity[1], and the last two go to eeprom[84] and
// eeprom[85]. Byte 84 lies in block 32..94, so check byte 95 has to be recomputed for the image to
// stay valid.
TEST_F(SimTovrelTest, SetFirmwareKeepsTheImageValid) {
    TovrelScenario s;
    s.SetFirmware(2, 3, 'c', 1);
    EXPECT_EQ(s.identity[0], 2);
    EXPECT_EQ(s.identity[1], 3);
    EXPECT_EQ(s.eeprom[84], 'c');
    EXPECT_EQ(s.eeprom[85], 1);
    EXPECT_EQ(s.eeprom[95], TovrelScenario::BlockCheck(s.eeprom, 32, 94));
}

TEST_F(SimTovrelTest, DivisorIsReportedAndReplaced) {
    Make(TovrelScenario::Binary());
    Connect();
    // The divisor is sent low byte first: 0x68 0x00 is 104 and 0xD0 0x00 is 208. "*l" answers only
    // 0x06.
    EXPECT_EQ(Ask(B({0x2A, 0x6B}), 3), B({0x68, 0x00, 0x06}));  // 104
    EXPECT_EQ(Ask(B({0x2A, 0x6C, 0xD0, 0x00}), 1), B({0x06}));
    EXPECT_EQ(Unit().Divisor(), 208);
    EXPECT_EQ(Ask(B({0x2A, 0x6B}), 3), B({0xD0, 0x00, 0x06}));

    // A refused "*l" keeps the old divisor.
    Unit().Scenario().Add(TovrelFault::Nak('l'));
    EXPECT_EQ(Ask(B({0x2A, 0x6C, 0xE1, 0x04}), 1), B({0x15}));
    EXPECT_EQ(Unit().Divisor(), 208);
}

TEST_F(SimTovrelTest, FlashReadAndChecksumWithChecksumFaults) {
    TovrelScenario s;
    s.Add(TovrelFault::WrongChecksum(2));
    Make(s);
    Connect();
    // The address and the count are three bytes each, low first. 0x00 0x01 0x00 is 0x100 and 0x10
    // 0x02 0x00 is 0x210, which is 528.
    const Bytes read = B({0x2A, 0x65, 0x00, 0x01, 0x00, 0x10, 0x02, 0x00});  // 528 bytes at 0x100
    Bytes data = Ask(read, 529);
    ASSERT_EQ(data.size(), 529u);
    EXPECT_EQ(data.back(), 0x06);
    data.pop_back();
    const Bytes& flash = Unit().Scenario().dataFlash;
    EXPECT_EQ(data, Bytes(flash.begin() + 0x100, flash.begin() + 0x100 + 528));
    // The checksum is seeded with the same 0xAA as the block rule and XORs in every byte read.
    std::uint8_t sum = 0xAA;
    for (auto b : data) sum ^= b;

    // "*s" takes the same operands as the read. WrongChecksum(2) spoils the first two checksum
    // answers, and the third one matches.
    const Bytes check = B({0x2A, 0x73, 0x00, 0x01, 0x00, 0x10, 0x02, 0x00});
    EXPECT_NE(Ask(check, 2), B({sum, 0x06}));
    EXPECT_NE(Ask(check, 2), B({sum, 0x06}));
    EXPECT_EQ(Ask(check, 2), B({sum, 0x06}));

    // Beyond the stored contents the flash reads erased.
    EXPECT_EQ(Ask(B({0x2A, 0x65, 0x00, 0x00, 0x10, 0x02, 0x00, 0x00}), 3), B({0xFF, 0xFF, 0x06}));
}

// ---- pass-through --------------------------------------------------------------------------

TEST_F(SimTovrelTest, PassThroughRelaysAtThePcRateAndGarblesAMismatch) {
    // Once pass-through starts, the PC's rate, here 57600, becomes the relay rate both ways. Bytes
    // sent during pass-through are never counted as commands.
    Make(TovrelScenario::Binary());
    FakeModule module;
    Unit().AttachModule(module);
    EXPECT_EQ(Unit().Module(), &module);
    Connect();
    Write(B({0x2A, 0x62}));
    EXPECT_TRUE(Unit().InPassThrough());
    SetBaud(57600);

    Write(Text("$PMTK605*31\r\n"));
    // 20 ms gives the thirteen bytes time to cross to the module.
    clock_.Sleep(20);
    EXPECT_EQ(Str(module.ReceivedBytes()), "$PMTK605*31\r\n");
    for (auto& [b, baud] : module.received) EXPECT_EQ(baud, 57600u);

    // The module answering at the PC's rate arrives intact...
    module.Send(Text("$PMTK705,AXN*00\r\n"), 57600);
    EXPECT_EQ(Str(Read(17)), "$PMTK705,AXN*00\r\n");
    // ... and at another rate as garbage of the same length.
    module.Send(Text("$GPGGA"), 9600);
    const Bytes garbled = Read(6);
    ASSERT_EQ(garbled.size(), 6u);
    EXPECT_NE(Str(garbled), "$GPGGA");
    EXPECT_EQ(Unit().CommandCount('a'), 0);
}

TEST_F(SimTovrelTest, TheSimulatedModuleAnswersThroughTheUnitOnlyAtItsRate) {
    // Only the 115200 round hears a "$PMTK705," reply, and the same unit, module and request are
    // used at 57600.
    std::vector<std::unique_ptr<sim::SimGnssModule>> modules;  // their events outlive each round
    for (std::uint32_t pcBaud : {115200u, 57600u}) {
        SCOPED_TRACE(pcBaud);
        Make(TovrelScenario::Binary());
        modules.push_back(std::make_unique<sim::SimGnssModule>());
        Unit().AttachModule(*modules.back());
        Connect();
        EXPECT_EQ(Ask(B({0x2A, 0x6B}), 3), B({104, 0x00, 0x06}));
        Write(B({0x2A, 0x62}));
        SetBaud(pcBaud);
        // The request goes out only after the switch to the PC's rate has had 100 ms to settle.
        clock_.Sleep(100);
        Write(Text("$PMTK605*31\r\n"));
        const std::string heard = Str(Read(2000));
        EXPECT_EQ(heard.find("$PMTK705,") != std::string::npos, pcBaud == 115200u) << heard.substr(0, 200);
        Close();
        Unit().DetachModule();
    }
}

// Without the signal the unit answers no command and relays nothing in either direction.
TEST_F(SimTovrelTest, OutsideCommandModeAndPassThroughNothingIsRelayedOrAnswered) {
    Make(TovrelScenario::Binary());
    FakeModule module;
    Unit().AttachModule(module);
    Open(9600);
    Write(Text("$PMTK605*31\r\n"));
    module.Send(Text("$GPGGA"), 9600);
    EXPECT_EQ(ReadAll(), Bytes{});
    EXPECT_TRUE(module.received.empty());
}

// With no module attached, bytes in pass-through are dropped and the unit stays in pass-through.
TEST_F(SimTovrelTest, PassThroughWithoutModuleDropsBytes) {
    Make(TovrelScenario::Binary());
    Connect();
    Write(B({0x2A, 0x62}));
    Write(Text("$PMTK605*31\r\n"));
    EXPECT_EQ(ReadAll(), Bytes{});
    EXPECT_TRUE(Unit().InPassThrough());
}

// A 100 ms stay at 300 leaves pass-through running, so "*a" is relayed to the module and not
// answered. A 300 ms stay returns the unit to command mode, where it answers at 57600.
TEST_F(SimTovrelTest, The300BaudSignalReturnsFromPassThroughButAShortDipDoesNot) {
    Make(TovrelScenario::Binary());
    FakeModule module;
    Unit().AttachModule(module);
    Connect();
    Write(B({0x2A, 0x62}));
    SetBaud(57600);

    Signal300(57600, 100);
    EXPECT_TRUE(Unit().InPassThrough());
    Write(kIdentify);
    clock_.Sleep(5);
    EXPECT_EQ(module.ReceivedBytes(), kIdentify);  // relayed, not answered

    Signal300(57600, 300);
    EXPECT_TRUE(Unit().InCommandMode());
    EXPECT_EQ(Ask(kIdentify, 7), kHealthyIdentity);  // at the pass-through rate
    EXPECT_EQ(Unit().Commands().back().hostBaud, 57600u);
}

// Lowering DTR puts the module into reset and raising it lets the module go; each edge is recorded
// once. Closing the port adds no further edge.
TEST_F(SimTovrelTest, DtrLowHoldsTheModuleInResetButACloseIsNoReset) {
    Make(TovrelScenario::Binary());
    FakeModule module;
    Unit().AttachModule(module);
    Connect();
    ASSERT_TRUE(api_.EscapeCommFunction(h_, platform::CLRDTR));
    clock_.Sleep(100);
    EXPECT_TRUE(Unit().ModuleHeldInReset());
    ASSERT_TRUE(api_.EscapeCommFunction(h_, platform::SETDTR));
    EXPECT_FALSE(Unit().ModuleHeldInReset());
    EXPECT_EQ(module.resets, (std::vector<bool>{true, false}));

    Close();
    clock_.Sleep(10);
    EXPECT_EQ(module.resets.size(), 2u);
}

// unit_ is set directly, not through Make, so that the module is attached before AddPort gives the
// unit a line.
TEST_F(SimTovrelTest, ModuleAttachedBeforeThePortGetsTheScheduler) {
    unit_ = std::make_unique<SimTovrel>(TovrelScenario::Binary());
    FakeModule module;
    unit_->AttachModule(module);  // before the unit has a line
    api_.AddPort(u"COM3", *unit_);
    Connect();
    Write(B({0x2A, 0x62}));
    module.Send(B({0x55}), 9600);  // would crash without a scheduler
    EXPECT_EQ(Read(1), B({0x55}));
}

// ---- hex-text units ------------------------------------------------------------------------

TEST_F(SimTovrelTest, HexTextCdcUnitAnswersItsCommandsAsHexLines) {
    // "&A" answers "00" and "&B" answers the text identity in hex. "&J" answers 256 hex digits of
    // the EEPROM plus two more characters that the test does not check. Letters are recorded only
    // for accepted lines.
    Make(TovrelScenario::HexTextCdc());
    Connect();
    // A binary attempt first, as a host that tries both protocols does: not answered.
    EXPECT_EQ(Ask(kIdentify, 7), Bytes{});
    WriteText("&A");
    EXPECT_EQ(Str(ReadAll()), "00");
    WriteText("&B");
    const auto& id = Unit().Scenario().textIdentity;
    EXPECT_EQ(Str(ReadAll()), Hex(Bytes(id.begin(), id.end())));
    WriteText("&J");
    const std::string eeprom = Str(ReadAll());
    ASSERT_EQ(eeprom.size(), 258u);
    EXPECT_EQ(eeprom.substr(0, 256), Hex(Unit().Scenario().eeprom));
    EXPECT_EQ(Unit().CommandLetters(), "ABJ");
}

TEST_F(SimTovrelTest, HexTextUnitIgnoresMalformedLines) {
    Make(TovrelScenario::HexTextCdc());
    Connect();
    // Each of these lines is rejected: a lowercase letter, operands of the wrong length or with a
    // non-hex digit, an unknown letter, and "&A" with an operand.
    for (const char* line : {"&a", "&C1", "&E0000", "&E00000G", "&Z", "&A00"}) {
        SCOPED_TRACE(line);
        WriteText(line);
        EXPECT_EQ(ReadAll(), Bytes{});
    }
    Write(Text("&A\n"));  // no CR
    EXPECT_EQ(ReadAll(), Bytes{});
    // A half line is dropped when a new '&' starts.
    Write(Text("&E00&A\r\n"));
    EXPECT_EQ(Str(ReadAll()), "00");
    EXPECT_EQ(Unit().CommandLetters(), "A");
}

// At 4800 the line is garbage to the unit, so it neither answers nor counts the command.
TEST_F(SimTovrelTest, HexTextUnitHearsGarbageAtAnotherRate) {
    Make(TovrelScenario::HexTextCdc());
    Connect();
    SetBaud(4800);
    WriteText("&A");
    EXPECT_EQ(ReadAll(), Bytes{});
    EXPECT_EQ(Unit().CommandCount('A'), 0);
    SetBaud(9600);
    WriteText("&A");
    EXPECT_EQ(Str(ReadAll()), "00");
}

// The unit starts in command mode and answers only at textCommandBaud. "&C01" moves it to 250000,
// and "&B" there answers 36 characters.
TEST_F(SimTovrelTest, FtdiUnitAnsweringAt4800ChangesRateAndServesItsFlash) {
    TovrelScenario s = TovrelScenario::HexTextFtdi(2);
    s.textCommandBaud = 4800;
    s.textStatus = 0x00;
    Make(s);
    EXPECT_TRUE(Unit().InCommandMode());  // it cannot see the open
    Open(9600);
    WriteText("&A");
    EXPECT_EQ(ReadAll(), Bytes{});
    SetBaud(4800);
    WriteText("&A");
    EXPECT_EQ(Str(ReadAll()), "00");

    // A rate change is answered with a line ending, still at the old rate.
    WriteText("&C01");
    EXPECT_EQ(Str(ReadAll()), "\r\n");
    EXPECT_EQ(Unit().UnitBaud(), 250000u);
    SetBaud(250000);
    WriteText("&B");
    EXPECT_EQ(ReadAll().size(), 36u);

    // "&E000000" sets the flash address. Each "&F" answers 1024 bytes as 2048 hex digits plus two
    // characters and moves the address on by 1024.
    WriteText("&E000000");
    EXPECT_EQ(Str(ReadAll()), "00");
    WriteText("&F");
    const std::string block = Str(ReadAll());
    ASSERT_EQ(block.size(), 2050u);
    EXPECT_EQ(block.substr(10, 2), "02");  // the chip id, byte 5
    // The address moved on by a block.
    WriteText("&F");
    const Bytes& flash = Unit().Scenario().dataFlash;
    EXPECT_EQ(Str(ReadAll()).substr(0, 2048), Hex(Bytes(flash.begin() + 1024, flash.begin() + 2048)));

    // The switch takes the unit a moment in which it hears nothing, at either rate; its line
    // ending, sent at 250000, is garbage at 4800.
    WriteText("&C67");
    // The "&A" sent during the switch goes unheard, so the count stays at the one from 4800
    // earlier. The next "&A" is answered at 4800.
    SetBaud(4800);
    WriteText("&A");
    const Bytes heard = ReadAll();
    EXPECT_EQ(heard.size(), 2u);
    EXPECT_NE(Str(heard), "\r\n");
    EXPECT_EQ(Unit().CommandCount('A'), 1);
    WriteText("&A");
    EXPECT_EQ(Str(ReadAll()), "00");

    // Left at 250000 when the port closes, it stays there: the next connect's signal does not
    // bring it back.
    WriteText("&C01");
    // The close and the new connect's signal leave the unit at 250000, so it answers only once the
    // PC moves there too.
    Close();
    clock_.Sleep(100);
    Connect();
    WriteText("&A");
    EXPECT_EQ(ReadAll(), Bytes{});
    SetBaud(250000);
    WriteText("&A");
    EXPECT_EQ(Str(ReadAll()), "00");
}

// "&D" is answered with a line ending, and pass-through starts within 30 ms after that. Relaying
// happens at 9600 in both directions, and after 100 ms of quiet the 300-baud signal returns the
// unit to command mode.
TEST_F(SimTovrelTest, HexTextPassThroughRelaysAt9600AndTheSignalReturns) {
    Make(TovrelScenario::HexTextCdc());
    FakeModule module;
    Unit().AttachModule(module);
    Connect();
    // Answered at 9600, then relaying once the switch is done.
    WriteText("&D");
    EXPECT_EQ(Str(Read(2)), "\r\n");
    EXPECT_FALSE(Unit().InPassThrough());
    clock_.Sleep(30);
    EXPECT_TRUE(Unit().InPassThrough());
    Write(Text("$PMTK605*31\r\n"));
    clock_.Sleep(30);
    EXPECT_EQ(Str(module.ReceivedBytes()), "$PMTK605*31\r\n");
    EXPECT_EQ(module.received.front().second, 9600u);
    module.Send(Text("$GP"), 9600);
    EXPECT_EQ(Str(Read(3)), "$GP");

    clock_.Sleep(100);
    Signal300(9600);
    EXPECT_TRUE(Unit().InCommandMode());
    WriteText("&A");
    EXPECT_EQ(Str(ReadAll()), "00");
}

// In pass-through a hex-text unit takes the 300-baud stay for its signal only out of a line
// that has run quiet at its relay rate for a while.
TEST_F(SimTovrelTest, HexTextUnitTakesTheSignalOnlyOutOfAQuietLineAtItsRelayRate) {
    // The unit returns after 60 ms of quiet at 9600, but not after 0 or 30 ms. It also does not
    // return out of 57600, or right after the PC has come back to 9600.
    struct Case {
        const char* name;
        std::uint32_t before;  // the PC's rate before the signal
        int quietMs;           // since the last byte sent, or since the switch to `before`
        bool returns;
    };
    const Case cases[] = {
        {"quiet at 9600", 9600, 60, true},
        {"right behind a byte", 9600, 0, false},
        {"quiet too shortly", 9600, 30, false},
        {"out of 57600", 57600, 200, false},
        {"just switched to 9600", 9600, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(TovrelScenario::HexTextCdc());
        FakeModule module;
        Unit().AttachModule(module);
        Connect();
        WriteText("&D");
        clock_.Sleep(100);
        ASSERT_TRUE(Unit().InPassThrough());
        // Three setups: a different rate before the signal, a bounce through 57600 so that 9600 is
        // freshly set, or one byte at 9600 followed by the quiet time.
        if (c.before != 9600) {
            SetBaud(c.before);
            clock_.Sleep(static_cast<std::uint32_t>(c.quietMs));
        } else if (c.quietMs < 0) {
            SetBaud(57600);
            clock_.Sleep(200);
            SetBaud(9600);
        } else {
            Write(Text("$"));
            clock_.Sleep(static_cast<std::uint32_t>(c.quietMs));
        }
        Signal300(9600);
        EXPECT_EQ(Unit().InCommandMode(), c.returns);
        EXPECT_EQ(Unit().InPassThrough(), !c.returns);
        Close();
        clock_.Sleep(10);
        Unit().DetachModule();
    }
}

// Add chains, so both faults land on one scenario. Short('B', 3) keeps three characters of the
// lowercase identity, and Replace swaps the whole "&A" answer for "G1". "&E0004A0" starts "&F" at
// 0x4A0, so the block is 0x4A0..0x89F in lowercase hex, with its two trailing characters taken
// from the answer itself.
TEST_F(SimTovrelTest, HexTextFaultsCountCharacters) {
    TovrelScenario s = TovrelScenario::HexTextCdc();
    s.Add(TovrelFault::Short('B', 3)).Add(TovrelFault::Replace('A', Text("G1")));
    s.eeprom.clear();  // no EEPROM: "&J" unanswered
    s.textLowerCaseHex = true;
    Make(s);
    Connect();
    WriteText("&B");
    EXPECT_EQ(Str(ReadAll()), "090");
    WriteText("&A");
    EXPECT_EQ(Str(ReadAll()), "G1");
    WriteText("&J");
    EXPECT_EQ(ReadAll(), Bytes{});
    WriteText("&E0004A0");
    EXPECT_EQ(Str(ReadAll()), "00");
    WriteText("&F");
    const std::string block = Str(ReadAll());
    ASSERT_EQ(block.size(), 2050u);
    EXPECT_EQ(block, [&] {
        std::string h = Hex(Bytes(Unit().Scenario().dataFlash.begin() + 0x4A0, Unit().Scenario().dataFlash.begin() + 0x8A0));
        for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return h;
    }().append(block.substr(2048)));
}

// A binary unit neither answers "&A" nor records it as a command.
TEST_F(SimTovrelTest, BinaryUnitIgnoresHexTextCommands) {
    Make(TovrelScenario::Binary());
    Connect();
    WriteText("&A");
    EXPECT_EQ(ReadAll(), Bytes{});
    EXPECT_TRUE(Unit().Commands().empty());
}

}  // namespace
