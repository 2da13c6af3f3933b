// The command link on the simulated line: frames, the reply wait, reads and the status byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "DeviceFixture.h"

using devtest::Bytes;
using devtest::Hex;

namespace {

// The two status bytes the unit can answer a command with; the status-byte cases and the query
// check in InterpretsTheStatusByte compare against them.
constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;

// Fixture with a scripted unit on a rig that lists a CDC port, and a device object whose port is
// opened directly at 9600 without Connect. No identification or command mode happens first, so
// each test drives the link functions by hand.
class CommandLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        unit.answerAlways = true;
        rig.ListCdcPort();
        rig.Attach(unit);
        dev = std::make_unique<PemsatTovrel>(rig.platform);
        // If this fails, gtest skips the test body but still runs TearDown, which is why TearDown
        // checks IsOpen before closing.
        ASSERT_TRUE(dev->Port->Open(9600));
        // Without this, rig.Sent() would also hold whatever the open put on the line. After it,
        // rig.Sent() holds only the body's own traffic.
        rig.ClearTrace();
    }
    void TearDown() override {
        // The port was opened past Connect, so Disconnect would not close it.
        if (dev->Port->IsOpen) dev->Port->Close();
    }
    // Lets bytes the unit was told to send arrive.
    void Settle(std::int64_t ms = 20) { rig.clock.Advance(ms * 1000); }

    // Members are destroyed in reverse order: dev goes first, then the rig, then the unit it was
    // attached to.
    devtest::ScriptedUnit unit;
    devtest::Rig rig;
    std::unique_ptr<PemsatTovrel> dev;
};

// Worked length: BeginBinaryCommand writes two bytes (0x2A and the letter). Then 1 + 1 bytes, then
// 2 for the UInt16, then 3 for the UInt24, giving 9. Multi-byte values go out lowest byte first,
// so 0x0200 becomes 00 02 and 0x123456 becomes 56 34 12.
TEST_F(CommandLinkTest, BuildersPutArgumentsLeastSignificantByteFirst) {
    dev->BeginBinaryCommand('g');
    dev->AppendByte(0x00);
    dev->AppendByte(0x80);
    dev->AppendUInt16(0x0200);
    dev->AppendUInt24(0xFF123456u);  // bits 24-31 are not sent
    EXPECT_EQ(dev->CommandLength, 9);
    ASSERT_TRUE(dev->SendCommand());
    EXPECT_EQ(rig.Sent(), (Bytes{0x2A, 0x67, 0x00, 0x80, 0x00, 0x02, 0x56, 0x34, 0x12})) << Hex(rig.Sent());
    // The built command stays and can go out again.
    EXPECT_EQ(dev->CommandLength, 9);
    // SendCommand does not consume the buffer, so the same 9 bytes go out again and the trace
    // holds 18.
    ASSERT_TRUE(dev->SendCommand());
    EXPECT_EQ(rig.Sent().size(), 18u);
}

// The command buffer holds 8192 bytes, and an append that would not fit whole is dropped entirely.
// At length 8191, neither a 2-byte nor a 3-byte value fits. One byte fits and gives 8192, and any
// further byte is dropped.
TEST_F(CommandLinkTest, BuildersStopAtTheEndOfTheCommandBuffer) {
    dev->BeginBinaryCommand('x');
    while (dev->CommandLength < 8191) dev->AppendByte(0x11);
    dev->AppendUInt16(0xBEEF);  // does not fit whole: nothing of it is appended
    EXPECT_EQ(dev->CommandLength, 8191);
    dev->AppendUInt24(0xABCDEF);
    EXPECT_EQ(dev->CommandLength, 8191);
    dev->AppendByte(0x22);
    EXPECT_EQ(dev->CommandLength, 8192);
    dev->AppendByte(0x33);
    EXPECT_EQ(dev->CommandLength, 8192);
    // The last slot holds 0x22, the byte that fit, not the later 0x33.
    EXPECT_EQ(dev->CommandBuffer[8191], 0x22);
}

// A byte already in the input queue would otherwise be read as the reply. The first byte read
// after the send is the unit's 0x41, so the earlier 0x99 was discarded by SendCommand.
TEST_F(CommandLinkTest, SendCommandDropsAByteThatWasWaiting) {
    unit.SendLater(0, {0x99});
    // Lets the 0x99 arrive before the command, so it is waiting when SendCommand runs.
    Settle();
    ASSERT_EQ(dev->Port->BytesWaiting(), 1);
    unit.replies['a'] = {0x41};
    dev->BeginBinaryCommand('a');
    ASSERT_TRUE(dev->SendCommand());
    ASSERT_EQ(dev->ReadBytes(1), 1);
    EXPECT_EQ(dev->ReplyBuffer[0], 0x41);
}

// Each send failure gives -6. A failed flush has its own text, while a closed port reports the
// same text as a failed write. The closed-port row is last because nothing reopens the port for
// later rows.
TEST_F(CommandLinkTest, SendCommandFailuresRecordMinusSixWithTheirTexts) {
    struct Case {
        const char* name;
        bool failWrite, failFlush, closed;
        std::u16string text;
    };
    const Case cases[] = {
        {"write", true, false, false, u"Kunde ej skriva data till enhet"},
        {"flush", false, true, false, u"Kunde ej göra en flush på skrivbuffern"},
        {"closed port", false, false, true, u"Kunde ej skriva data till enhet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.closed) dev->Port->Close();
        rig.serial.FailWrites(c.failWrite);
        rig.serial.FailFlush(c.failFlush);
        // Reset before each row, so the checks see only that row's result.
        dev->LastError = 0;
        dev->ErrorText.clear();
        dev->BeginBinaryCommand('a');
        EXPECT_FALSE(dev->SendCommand());
        EXPECT_EQ(dev->LastError, -6);
        EXPECT_EQ(dev->ErrorText, c.text);
        // Turned off again so the next row fails only by its own switch.
        rig.serial.FailWrites(false);
        rig.serial.FailFlush(false);
    }
}

// PumpAndSleep pumps messages once at the start time, then advances the clock by ms × 1000 µs: 250
// gives 250,000. A negative value adds no time at all.
TEST_F(CommandLinkTest, PumpAndSleepProcessesMessagesThenSleeps) {
    const auto t0 = rig.NowUs();
    const int before = rig.pump.Count();
    dev->PumpAndSleep(250);
    ASSERT_EQ(rig.pump.Count(), before + 1);
    EXPECT_EQ(rig.pump.times.back(), t0);
    EXPECT_EQ(rig.NowUs() - t0, 250'000);
    dev->PumpAndSleep(-5);  // no wait, and no wrap into a huge one
    EXPECT_EQ(rig.NowUs() - t0, 250'000);
}

// With nothing on the line, WaitForReply pauses 400 ms and then polls twice at 100 ms each:
// 400,000 + 2 × 100,000 = 600,000 µs, with one pump per step. The result is -4, and ErrorText is
// not touched.
TEST_F(CommandLinkTest, WaitForReplyWithNothingGivesUpAfterTwoPolls) {
    dev->ErrorText = u"earlier";
    const auto t0 = rig.NowUs();
    const int pumps = rig.pump.Count();
    EXPECT_FALSE(dev->WaitForReply(7));
    EXPECT_EQ(dev->LastError, -4);
    EXPECT_EQ(dev->ErrorText, u"earlier");
    EXPECT_EQ(rig.NowUs() - t0, 600'000);
    EXPECT_EQ(rig.pump.Count() - pumps, 3);  // the 400 ms pause and two polls
}

// Nine bytes arrive for a count of 7. WaitForReply reads away the two oldest, so the queue keeps 3
// to 9.
TEST_F(CommandLinkTest, WaitForReplyDropsTheOldestBytesBeyondCount) {
    unit.replies['a'] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    dev->BeginBinaryCommand('a');
    ASSERT_TRUE(dev->SendCommand());
    ASSERT_TRUE(dev->WaitForReply(7));
    EXPECT_EQ(dev->Port->BytesWaiting(), 7);
    ASSERT_EQ(dev->ReadBytes(7), 7);
    EXPECT_EQ(Bytes(dev->ReplyBuffer, dev->ReplyBuffer + 7), (Bytes{3, 4, 5, 6, 7, 8, 9}));
}

// Too few bytes gives -5, and nothing is read away, so all 3 stay in the queue.
TEST_F(CommandLinkTest, WaitForReplyWithTooFewBytesLeavesThemWaiting) {
    unit.replies['a'] = {1, 2, 3};
    dev->BeginBinaryCommand('a');
    ASSERT_TRUE(dev->SendCommand());
    EXPECT_FALSE(dev->WaitForReply(7));
    EXPECT_EQ(dev->LastError, -5);
    EXPECT_EQ(dev->Port->BytesWaiting(), 3);
}

// The queue grows by about two bytes per 100 ms poll, yet WaitForReply returns only after the
// pause and six polls: 400 + 6 × 100 ms = 1,000,000 µs and 7 pumps. It leaves exactly 7 bytes,
// having read away the surplus.
TEST_F(CommandLinkTest, WaitForReplyOnAGrowingReplyDecidesAtTheSixthPoll) {
    unit.Stream(0, 50'000, 60);  // a byte every 50 ms for three seconds
    const auto t0 = rig.NowUs();
    const int pumps = rig.pump.Count();
    EXPECT_TRUE(dev->WaitForReply(7));
    EXPECT_EQ(rig.NowUs() - t0, 1'000'000);
    EXPECT_EQ(rig.pump.Count() - pumps, 7);
    EXPECT_EQ(dev->Port->BytesWaiting(), 7);
}

// ReadBytes returns the count only when all requested bytes came. Otherwise it returns 0 and sets
// -4 (nothing arrived) or -5 with "got of wanted" in the text. A count above the buffer size
// reports 0 of 9000 even though 3 bytes were sent. On success, LastError and ErrorText keep their
// earlier marker values.
TEST_F(CommandLinkTest, ReadBytesReportsWhatCame) {
    struct Case {
        const char* name;
        Bytes sent;
        unsigned count;
        int result, code;
        std::u16string text;
    };
    const Case cases[] = {
        {"nothing", {}, 20, 0, -4, u"Timeout, ingen inkommande data"},
        {"5 of 20", Bytes(5, 0x31), 20, 0, -5, u"Timeout, för få tecken i inkommande buffer, 5 av önskade 20"},
        {"more than the buffer holds", Bytes(3, 0x31), 9000, 0, -5,
         u"Timeout, för få tecken i inkommande buffer, 0 av önskade 9000"},
        {"all", Bytes(20, 0x32), 20, 20, -1, u"earlier"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lets bytes from the previous row arrive and then purges them, so each row starts with an
        // empty queue.
        Settle();
        dev->Port->Purge();
        // 0xEE marks the reply buffer, so the check at the end can tell whether ReadBytes wrote
        // into it.
        std::fill(std::begin(dev->ReplyBuffer), std::end(dev->ReplyBuffer), 0xEE);
        dev->LastError = -1;
        dev->ErrorText = u"earlier";
        if (!c.sent.empty()) unit.SendLater(0, c.sent);
        EXPECT_EQ(dev->ReadBytes(c.count), c.result);
        EXPECT_EQ(dev->LastError, c.code);
        EXPECT_EQ(dev->ErrorText, c.text);
        // A failed read leaves the reply buffer untouched, so its first byte is still 0xEE.
        const std::uint8_t expect0 = c.result ? c.sent[0] : 0xEE;
        EXPECT_EQ(dev->ReplyBuffer[0], expect0);
    }
}

// The read timeout is 1000 ms plus 2 ms per requested byte. For 8192 that is 1000 + 16,384 =
// 17,384 ms, which the clock shows as 17,384,000 µs.
TEST_F(CommandLinkTest, ReadBytesOfAWholeBufferTakesTheFullTimeOut) {
    const auto t0 = rig.NowUs();
    EXPECT_EQ(dev->ReadBytes(8192), 0);
    EXPECT_EQ(rig.NowUs() - t0, (1000 + 2 * 8192) * 1000);
}

// Every status-byte case, for CheckAck and CheckAckQuiet. Before each call the members hold
// marker values, so "unchanged" is visible.
struct AckCase {
    // Used as the test name, with non-alphanumerics turned into underscores.
    const char* name;
    // When true, the row calls CheckAckQuiet, and the four arguments below are not used.
    bool quiet;
    Bytes fromUnit;  // what stands in the input queue
    Bytes report;    // the unit's answer to the status query, if any
    // The arguments passed to CheckAck. ackByte is the status byte used when readAck is false.
    bool query, accept, readAck;
    std::uint8_t ackByte;
    // Makes writes fail, which during the call hits only the status query.
    bool failStatusWrite;
    // Expected return value, LastError, ErrorText, StatusFlags and UnexpectedByte after the call.
    bool result;
    int code;
    std::u16string text;
    std::uint8_t flags, unexpected;
};

// Marker values written before each call. Seeing them afterwards means the call left that member
// alone.
constexpr int kOldCode = -99;
constexpr std::uint8_t kOld = 0xEE;
const std::u16string kOldText = u"earlier";
// Prefix of the -7 text, followed by the byte as two upper-case hex digits, e.g. C3 or 0A.
const std::u16string kUnexpected = u"Oväntat tecken i buffern, hex: 0x";

// Flag texts are joined in bit order, each followed by a space: 0x01 gives the first of the eight
// texts listed for 0xFF, and 0x11 gives the first and fifth. An accepted report returns true with
// code 0 and empty text. A report ending in NAK stays -7 even when accepted. The quiet variant
// never changes ErrorText, and after a NAK report ending in ACK it returns true with code and
// flags untouched.
const AckCase kAckCases[] = {
    {"ACK", false, {ACK}, {}, true, true, true, 0, false, true, kOldCode, kOldText, kOld, kOld},
    {"C3", false, {0xC3}, {}, true, true, true, 0, false, false, -7, kUnexpected + u"C3", kOld, 0xC3},
    {"0A", false, {0x0A}, {}, true, false, true, 0, false, false, -7, kUnexpected + u"0A", kOld, 0x0A},
    {"given byte 41", false, {}, {}, true, false, false, 0x41, false, false, -7, kUnexpected + u"41", kOld, 0x41},
    {"given ACK", false, {}, {}, true, false, false, ACK, false, true, kOldCode, kOldText, kOld, kOld},
    {"no byte", false, {}, {}, true, true, true, 0, false, false, -4, u"Inget svar från enhet", kOld, kOld},
    {"NAK 11 06", false, {NAK}, {0x11, ACK}, true, false, true, 0, false, false, -8,
     u"Flash minnet svarar ej i tid Ingen kontakt med seriellt eeprom ", 0x11, kOld},
    {"NAK 11 06 accepted", false, {NAK}, {0x11, ACK}, true, true, true, 0, false, true, 0, u"", 0x11, kOld},
    {"NAK 00 06", false, {NAK}, {0x00, ACK}, true, false, true, 0, false, false, -8, u"", 0x00, kOld},
    {"NAK FF 06", false, {NAK}, {0xFF, ACK}, true, false, true, 0, false, false, -8,
     u"Flash minnet svarar ej i tid "
     u"Skrivfel rapporterat av flashminnet "
     u"Framing Error rapporterat av serieporten till GPS "
     u"Overrun Error rapporterat av serieporten till GPS "
     u"Ingen kontakt med seriellt eeprom "
     u"Ingen kontakt med seriellt flashminne "
     u"Fel vid programmering av programminnet "
     u"Flashminnet saknar giltig databas ",
     0xFF, kOld},
    {"NAK 02 15", false, {NAK}, {0x02, NAK}, true, false, true, 0, false, false, -7, kUnexpected + u"15", 0x02, NAK},
    {"NAK 02 15 accept", false, {NAK}, {0x02, NAK}, true, true, true, 0, false, false, -7, kUnexpected + u"15", 0x02,
     NAK},
    {"NAK short report", false, {NAK}, {0x02}, true, true, true, 0, false, false, -4, u"Inget svar från enhet", kOld,
     kOld},
    {"NAK status write fails", false, {NAK}, {}, true, true, true, 0, true, false, -6,
     u"Kunde ej sända data till enhet", kOld, kOld},
    {"given NAK 01 06", false, {}, {0x01, ACK}, true, false, false, NAK, false, false, -8,
     u"Flash minnet svarar ej i tid ", 0x01, kOld},
    {"NAK without query", false, {NAK}, {0x01, ACK}, false, true, true, 0, false, false, -8, u"", kOld, kOld},

    {"quiet ACK", true, {ACK}, {}, true, false, true, 0, false, true, kOldCode, kOldText, kOld, kOld},
    {"quiet no byte", true, {}, {}, true, false, true, 0, false, false, -4, kOldText, kOld, kOld},
    {"quiet 41", true, {0x41}, {}, true, false, true, 0, false, false, -7, kOldText, kOld, 0x41},
    {"quiet NAK 80 06", true, {NAK}, {0x80, ACK}, true, false, true, 0, false, true, kOldCode, kOldText, kOld, kOld},
    {"quiet NAK 80 15", true, {NAK}, {0x80, NAK}, true, false, true, 0, false, false, -7, kOldText, kOld, NAK},
    {"quiet NAK short report", true, {NAK}, {0x80}, true, false, true, 0, false, false, -4, kOldText, kOld, kOld},
    {"quiet NAK status write fails", true, {NAK}, {}, true, false, true, 0, true, false, -6, kOldText, kOld, kOld},
};

// Inherits CommandLinkTest's SetUp, so the port is open and the trace empty when each case starts.
class CheckAckTest : public CommandLinkTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(CheckAckTest, InterpretsTheStatusByte) {
    const AckCase& c = GetParam();
    if (!c.report.empty()) unit.replies['c'] = c.report;
    if (!c.fromUnit.empty()) unit.SendLater(0, c.fromUnit);
    // Reply bytes before the status byte must not be taken for it.
    std::fill(std::begin(dev->ReplyBuffer), std::end(dev->ReplyBuffer), 0x06);
    dev->LastError = kOldCode;
    dev->ErrorText = kOldText;
    dev->StatusFlags = kOld;
    dev->UnexpectedByte = kOld;
    rig.serial.FailWrites(c.failStatusWrite);

    // CheckAck's arguments come from the row. CheckAckQuiet takes none.
    const bool result = c.quiet ? dev->CheckAckQuiet() : dev->CheckAck(c.query, c.accept, c.readAck, c.ackByte);

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(dev->LastError, c.code);
    EXPECT_EQ(dev->ErrorText, c.text);
    EXPECT_EQ(dev->StatusFlags, c.flags);
    EXPECT_EQ(dev->UnexpectedByte, c.unexpected);
    // The status query goes out exactly when a NAK was met and a query is asked for.
    const bool nak = (c.readAck ? (!c.fromUnit.empty() && c.fromUnit[0] == NAK) : c.ackByte == NAK);
    // The status query is 0x2A 0x63 with a zero argument byte. When the write fails, no byte
    // reaches the trace.
    const Bytes query = (nak && c.query && !c.failStatusWrite) ? Bytes{0x2A, 0x63, 0x00} : Bytes{};
    EXPECT_EQ(rig.Sent(), query) << Hex(rig.Sent());
}

// Printed as its name, not as the bytes of the struct.
void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }

// gtest test names may hold only letters, digits and underscores, so other characters become '_':
// "NAK 11 06" becomes NAK_11_06. The unsigned char cast keeps isalnum defined for bytes above
// 0x7F.
INSTANTIATE_TEST_SUITE_P(Cases, CheckAckTest, ::testing::ValuesIn(kAckCases),
                         [](const ::testing::TestParamInfo<AckCase>& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// A line whose input queue claims far more than the receive buffer holds.
class FloodSerial : public platform::SerialApi {
public:
    std::uint32_t waiting = 0;
    std::vector<std::uint32_t> readSizes;
    platform::Handle CreateFileW(const std::u16string&, std::uint32_t, std::uint32_t, std::uint32_t,
                                 std::uint32_t) override {
        return 7;
    }
    bool SetupComm(platform::Handle, std::uint32_t, std::uint32_t) override { return true; }
    bool GetCommState(platform::Handle, platform::Dcb&) override { return true; }
    bool SetCommState(platform::Handle, const platform::Dcb&) override { return true; }
    bool SetCommTimeouts(platform::Handle, const platform::CommTimeouts&) override { return true; }
    bool ReadFile(platform::Handle, std::uint8_t* buffer, std::uint32_t count, std::uint32_t* read) override {
        readSizes.push_back(count);
        const std::uint32_t n = std::min(count, waiting);
        std::fill(buffer, buffer + n, 0x5A);
        waiting -= n;
        *read = n;
        return true;
    }
    bool WriteFile(platform::Handle, const std::uint8_t*, std::uint32_t count, std::uint32_t* written) override {
        *written = count;
        return true;
    }
    bool PurgeComm(platform::Handle, std::uint32_t) override {
        waiting = 0;
        return true;
    }
    bool ClearCommError(platform::Handle, std::uint32_t* errors, platform::ComStat* stat) override {
        *errors = 0;
        *stat = platform::ComStat{};
        stat->cbInQue = waiting;
        return true;
    }
    bool EscapeCommFunction(platform::Handle, std::uint32_t) override { return true; }
    bool FlushFileBuffers(platform::Handle) override { return true; }
    bool CloseHandle(platform::Handle) override { return true; }
};

// WaitForReply(7) must read away 19,993 surplus bytes. Since that exceeds 2 × 8192, it takes at
// least three reads, each no larger than the 8192-byte reply buffer, and it leaves exactly 7.
TEST(CommandLinkFlood, AHugeSurplusIsDroppedInReadsThatFitTheBuffer) {
    devtest::Rig rig;
    rig.ListCdcPort();
    FloodSerial flood;
    platform::Platform p{flood, rig.registry, rig.wmi, rig.clock, rig.pump};
    PemsatTovrel dev(p);
    ASSERT_TRUE(dev.Port->Open(9600));
    flood.waiting = 20000;
    EXPECT_TRUE(dev.WaitForReply(7));
    EXPECT_EQ(flood.waiting, 7u);
    ASSERT_FALSE(flood.readSizes.empty());
    for (std::uint32_t n : flood.readSizes) EXPECT_LE(n, 8192u);

    flood.readSizes.clear();
    // A count above the buffer size fails before any ReadFile call, so no read size is recorded.
    EXPECT_EQ(dev.ReadBytes(8193), 0);
    EXPECT_TRUE(flood.readSizes.empty());
    // There is no fixture here, so the port is closed by hand.
    dev.Port->Close();
}

}  // namespace
