// The boot ROM exchanges on their own: the CMD_Start handshake, the agent upload, and the jump
// with its SyncBlock, against small scripted boot ROMs.
#include <gtest/gtest.h>

#include <algorithm>

#include "UpgraderRig.h"
#include "sim/ScriptedDevice.h"

namespace upgtest {
namespace {

using sim::ScriptedDevice;

// A boot ROM that answers the four handshake bytes with their complements.
void AnswerHandshake(ScriptedDevice& rom) {
    // Each reply fires once the ROM receives its trigger byte; the answers are the bitwise
    // complements, 0xA0 to 0x5F and so on.
    rom.Reply({0xA0}, {0x5F});
    rom.Reply({0x0A}, {0xF5});
    rom.Reply({0x50}, {0xAF});
    rom.Reply({0x05}, {0xFA});
}

struct BootRomTest : ::testing::Test {
    void SetUp() override {
        rig.Attach(rom);
        ASSERT_TRUE(rig.OpenPortDirect(57600));
        // Clearing the trace makes Sent() report only bytes written by the code under test, not
        // those from opening the port.
        rig.serial.Trace().Clear();
        // The ten-second timing checks below hold with this pump cost in place.
        rig.pump.costUs = 3000;
    }
    TForm1& f() { return rig.Form(); }
    Lines lines() { return rig.MemoLines(); }

    Rig rig;
    ScriptedDevice rom;
};

TEST_F(BootRomTest, HandshakeAnsweredAtOnce) {
    AnswerHandshake(rom);
    EXPECT_TRUE(f().CmdStartHandshake());
    EXPECT_EQ(lines(), (Lines{u"GPS/GNSS module responded with 0x5F after 1 tries",
                             u"Successful transmission of CMD_Start"}))
        << Dump(lines());
    // With every answer at once, exactly the four handshake bytes leave the PC, and the message
    // pump runs once, for the single try.
    EXPECT_EQ(rig.Sent(), (Bytes{0xA0, 0x0A, 0x50, 0x05}));
    // Max to 10 first, then Value to 0; Value 10 at the end.
    ASSERT_FALSE(rig.bar.empty());
    EXPECT_EQ(rig.bar.front(), (BarState{0, 10, 0}));
    EXPECT_EQ(rig.bar.back(), (BarState{0, 10, 10}));
    EXPECT_EQ(rig.pump.count, 1);
}

TEST_F(BootRomTest, HandshakeDiscardsOtherBytesAndLeavesLaterAnswersQueued) {
    int tries = 0;
    // Only 0xA0 draws an answer here; the other three handshake bytes are answered by the plain
    // replies below.
    rom.OnByte = [&](std::uint8_t b) {
        if (b != 0xA0) return;
        // Noise on the first two tries, then three 0x5F at once.
        if (++tries < 3) rom.SendAfter(100, {0x11, 0xEE});
        else rom.SendAfter(100, {0x5F, 0x5F, 0x5F});
    };
    rom.Reply({0x0A}, {0xF5});
    rom.Reply({0x50}, {0xAF});
    rom.Reply({0x05}, {0xFA});
    EXPECT_TRUE(f().CmdStartHandshake());
    EXPECT_EQ(lines(), (Lines{u"GPS/GNSS module responded with 0x5F after 3 tries",
                             u"Successful transmission of CMD_Start"}))
        << Dump(lines());
    // The two noisy tries each cost a fresh 0xA0, so three are sent before 0x0A; the extra 0x5F
    // bytes still waiting do not stop the rest of the handshake from succeeding.
    EXPECT_EQ(rig.Sent(), (Bytes{0xA0, 0xA0, 0xA0, 0x0A, 0x50, 0x05}));
}

TEST_F(BootRomTest, SilentBootRomIsTriedForTenSeconds) {
    const std::int64_t start = rig.clock.Now().us;
    double barAtError = -1;
    // Captures the bar's value at the moment the error line is written, to show it was already set
    // to 10.
    f().Memo1.OnChangeTracking = [&] { barAtError = f().ProgressBar1.Value(); };
    EXPECT_FALSE(f().CmdStartHandshake());
    const double took = (rig.clock.Now().us - start) / 1e6;
    EXPECT_EQ(lines(), (Lines{u"Error, no response from GPS/GNSS module, unable to enter programming mode"}));
    EXPECT_EQ(barAtError, 10);
    EXPECT_GT(took, 10.0);
    EXPECT_LT(took, 10.1);
    // One 0xA0 about every 40 ms, nothing else.
    const Bytes sent = rig.Sent();
    EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [](std::uint8_t b) { return b == 0xA0; }));
    // Ten seconds at one try about every 40 ms: more than 200 and at most 251 tries.
    EXPECT_GT(sent.size(), 200u);
    EXPECT_LE(sent.size(), 251u);
    // One pump per try: the pump count equals the number of 0xA0 bytes written.
    EXPECT_EQ(rig.pump.count, static_cast<int>(sent.size()));
    // The bar follows the elapsed seconds, past 10 on the last try, and is set to 10 at the end.
    ASSERT_GE(rig.bar.size(), 3u);
    // Skips the final entry, which resets the bar to 10 after the last try took it past 10.
    for (std::size_t i = 1; i + 1 < rig.bar.size(); ++i) EXPECT_GE(rig.bar[i].value, rig.bar[i - 1].value);
    EXPECT_GT(rig.bar[rig.bar.size() - 2].value, 10.0);
    EXPECT_EQ(rig.bar.back(), (BarState{0, 10, 10}));
}

TEST_F(BootRomTest, FailedWriteOfA0StillCountsAsATry) {
    AnswerHandshake(rom);
    rig.serial.FailWrites(true);
    // The pump hook runs after the first try, so only the first write of 0xA0 fails and the second
    // try is answered.
    rig.pump.hook = [&] { rig.serial.FailWrites(false); };
    EXPECT_TRUE(f().CmdStartHandshake());
    EXPECT_EQ(lines(), (Lines{u"Could not send 0xA0", u"GPS/GNSS module responded with 0x5F after 2 tries",
                             u"Successful transmission of CMD_Start"}))
        << Dump(lines());
}

TEST_F(BootRomTest, UnplugWhileNoiseIsQueuedStillEndsAfterTenSeconds) {
    // The unit goes away right after the first noise byte is read: the port keeps its last count
    // of waiting bytes, and every read fails at once.
    rom.Reply({0xA0}, {0x11, 0x22, 0x33});
    // Unplugging after the first read leaves the noise bytes counted as waiting while every later
    // read fails, so the loop can only end on its ten-second limit.
    rig.gate.afterRead = [&] { rig.gate.Unplug(); };
    const std::int64_t start = rig.clock.Now().us;
    EXPECT_FALSE(f().CmdStartHandshake());
    const double took = (rig.clock.Now().us - start) / 1e6;
    EXPECT_GT(took, 10.0);
    EXPECT_LT(took, 10.1);
    const Lines got = lines();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.front(), u"Could not send 0xA0");
    EXPECT_EQ(got.back(), u"Error, no response from GPS/GNSS module, unable to enter programming mode");
}

TEST_F(BootRomTest, HandshakeStopsAtTheFirstMissingAnswerOrFailedWrite) {
    struct Case {
        Bytes answered;       // handshake bytes the ROM answers
        std::uint8_t failAfter;  // writes fail once this byte came (0: never)
        std::u16string last;
        Bytes sent;
    };
    // Each case answers only the listed handshake bytes; a timeout case sends the first unanswered
    // byte and then waits, while a failAfter case turns writes off as the ROM takes that byte, so
    // the next byte never leaves the PC and Sent ends one byte earlier.
    const Case cases[] = {
        {{0xA0}, 0, u"Timeout, did not receive 0xF5", {0xA0, 0x0A}},
        {{0xA0, 0x0A}, 0, u"Timeout, did not receive 0xAF", {0xA0, 0x0A, 0x50}},
        {{0xA0, 0x0A, 0x50}, 0, u"Timeout, did not receive 0xFA", {0xA0, 0x0A, 0x50, 0x05}},
        {{0xA0}, 0xA0, u"Could not send 0x0A", {0xA0}},
        {{0xA0, 0x0A}, 0x0A, u"Counld not send 0x50", {0xA0, 0x0A}},
        {{0xA0, 0x0A, 0x50}, 0x50, u"Could not send 0x05", {0xA0, 0x0A, 0x50}},
    };
    const std::uint8_t answers[] = {0x5F, 0xF5, 0xAF, 0xFA};
    const std::uint8_t sends[] = {0xA0, 0x0A, 0x50, 0x05};
    for (const Case& c : cases) {
        // A fresh rig and ROM per case keep scripted replies and the failed-write switch from
        // leaking between cases.
        Rig rig;
        ScriptedDevice rom;
        rig.Attach(rom);
        ASSERT_TRUE(rig.OpenPortDirect(57600));
        rig.serial.Trace().Clear();
        rig.pump.costUs = 3000;
        for (std::size_t i = 0; i < 4; ++i) {
            if (std::find(c.answered.begin(), c.answered.end(), sends[i]) != c.answered.end())
                rom.Reply({sends[i]}, {answers[i]});
        }
        rom.OnByte = [&](std::uint8_t b) {
            if (c.failAfter != 0 && b == c.failAfter) rig.serial.FailWrites(true);
        };
        EXPECT_FALSE(rig.Form().CmdStartHandshake());
        const Lines got = rig.MemoLines();
        EXPECT_EQ(got, (Lines{u"GPS/GNSS module responded with 0x5F after 1 tries", c.last})) << Dump(got);
        EXPECT_EQ(rig.Sent(), c.sent) << Hex(rig.Sent());
    }
}

// A boot ROM that echoes every byte, spoiling the echo of one chosen byte, and answers the
// checksum command with the given bytes.
struct EchoRom {
    // The upload is 9 header bytes (command, four address bytes, four count bytes), two bytes per
    // word and 9 bytes for the checksum command, so 12 words give 9 + 24 + 9 = 42 echoed bytes
    // before the answer.
    EchoRom(ScriptedDevice& dev, std::size_t words, Bytes answer) : dev_(dev), total_(9 + 2 * words + 9) {
        dev_.OnByte = [this, answer](std::uint8_t b) {
            // The counter advances for every byte, including the spoilt one, so later echoes keep
            // their indices.
            const std::size_t i = count_++;
            if (i == spoil) {
                if (!drop) dev_.Send(Bytes{static_cast<std::uint8_t>(b ^ 0x01)});
            } else {
                dev_.Send(Bytes{b});
            }
            // The checksum answer is scheduled only after the last expected byte, so an upload
            // that stops early never gets it.
            if (count_ == total_) dev_.SendAfter(2000, answer);
        };
    }
    std::size_t spoil = SIZE_MAX;  // index of the byte whose echo is spoilt
    bool drop = false;             // left out rather than changed

private:
    ScriptedDevice& dev_;
    std::size_t total_;
    std::size_t count_ = 0;
};

Bytes UploadBytes(const std::vector<std::uint16_t>& words) {
    const auto n = static_cast<std::uint8_t>(words.size());
    // Expected upload: 0xA1, address 00 00 0C 00, word count 00 00 00 n, the words high byte
    // first, then 0xA4 with the same address and count. The count is cast to one byte, so this
    // helper fits only agents under 256 words.
    Bytes b{0xA1, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, n};
    for (std::uint16_t w : words) {
        b.push_back(static_cast<std::uint8_t>(w >> 8));
        b.push_back(static_cast<std::uint8_t>(w));
    }
    for (std::uint8_t x : {0xA4, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00}) b.push_back(x);
    b.push_back(n);
    return b;
}

// The agent checksum is the XOR of all words: the twelve words of the next test fold to 0xCC63,
// and 0x1111 with 0x2222 gives 0x3333.
std::uint16_t Xor(const std::vector<std::uint16_t>& words) {
    std::uint16_t x = 0;
    for (std::uint16_t w : words) x ^= w;
    return x;
}

TEST_F(BootRomTest, TwelveWordAgentGoesOutInBlocksOfFiveFiveOneOne) {
    const std::vector<std::uint16_t> words{0x1234, 0xA1A1, 3, 4, 5, 6, 7, 8, 9, 10, 0xFFFF, 0x8001};
    const std::uint16_t sum = Xor(words);
    EchoRom echo(rom, words.size(), {static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum)});
    rig.bar.clear();
    EXPECT_TRUE(f().SendDownloadAgent(words.data(), 12));
    EXPECT_EQ(lines(), (Lines{u"Checksum is: 0xCC63",
                             u"Words to write: 0x000C", u"Waiting for DA to report checksum...",
                             u"Correct checksum of DA received"}))
        << Dump(lines());
    // The word 0x1234 goes out as 12 34: most significant byte first.
    EXPECT_EQ(rig.Sent(), UploadBytes(words)) << Hex(rig.Sent());
    // The bar is reset to 0..12 and then advanced per block, by 5, 5, 1 and 1 words: 5, 10, 11,
    // 12.
    const std::vector<BarState> want{{0, 100, 0}, {0, 12, 0}, {0, 12, 0}, {0, 12, 5}, {0, 12, 10}, {0, 12, 11},
                                     {0, 12, 12}};
    EXPECT_EQ(rig.bar, want);
    // Messages once a block and once before the answer is read.
    EXPECT_EQ(rig.pump.count, 5);
}

TEST_F(BootRomTest, ShortAgentGoesOutWordByWordAndEmptyAgentSendsNoBlock) {
    {
        const std::vector<std::uint16_t> words{0x0102, 0x0304, 0x0506};
        const std::uint16_t sum = Xor(words);
        EchoRom echo(rom, words.size(), {static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum)});
        EXPECT_TRUE(f().SendDownloadAgent(words.data(), 3));
        std::vector<double> values;
        for (const BarState& s : rig.bar) values.push_back(s.value);
        // Three words go out one per block, so the bar steps 1, 2, 3 after the reset entries, and
        // the pump runs three times for blocks plus once before the answer.
        EXPECT_EQ(values, (std::vector<double>{0, 0, 0, 1, 2, 3}));
        EXPECT_EQ(rig.pump.count, 4);
    }
    Rig rig2;
    ScriptedDevice rom2;
    rig2.Attach(rom2);
    ASSERT_TRUE(rig2.OpenPortDirect(57600));
    EchoRom echo(rom2, 0, {0x00, 0x00});
    // With no words the header and checksum command still go out, with count 0, and the expected
    // checksum is 0x0000.
    EXPECT_TRUE(rig2.Form().SendDownloadAgent(nullptr, 0));
    EXPECT_EQ(rig2.MemoLines(), (Lines{u"Checksum is: 0x0000", u"Words to write: 0x0000",
                                      u"Waiting for DA to report checksum...", u"Correct checksum of DA received"}));
    EXPECT_EQ(rig2.Sent(), UploadBytes({}));
}

TEST_F(BootRomTest, WrongOrShortChecksumAnswerFails) {
    const std::vector<std::uint16_t> words{0x1111, 0x2222};  // checksum 0x3333
    {
        EchoRom echo(rom, 2, {0xAB, 0xCD});
        EXPECT_FALSE(f().SendDownloadAgent(words.data(), 2));
        // The wrong answer is logged as four hex digits without the 0x prefix.
        EXPECT_EQ(lines().back(), u"Incorrect checksum received: ABCD");
        EXPECT_EQ(lines().front(), u"Checksum is: 0x3333");
    }
    Rig rig2;
    ScriptedDevice rom2;
    rig2.Attach(rom2);
    ASSERT_TRUE(rig2.OpenPortDirect(57600));
    // A one-byte answer to the two-byte checksum is logged as a receive error instead of a wrong
    // checksum.
    EchoRom echo(rom2, 2, {0x33});
    EXPECT_FALSE(rig2.Form().SendDownloadAgent(words.data(), 2));
    EXPECT_EQ(rig2.MemoLines().back(), u"Error receiving checksum");
}

TEST_F(BootRomTest, AnySpoiltEchoStopsTheUploadWithItsLine) {
    // A 12-word agent: bytes 0 command, 1-4 address, 5-8 count, 9-32 blocks (block 3 is byte 32),
    // 33 checksum command, 34-37 address, 38-41 count.
    struct Case {
        std::size_t spoil;
        bool drop;
        std::u16string line;
    };
    const Case cases[] = {
        {0, false, u"Error sendning 0xA1"},
        {4, true, u"Error setting base address"},
        {8, false, u"Error sending number of words to write"},
        {9, false, u"Error sending block 0"},
        {32, true, u"Error sending block 3"},
        {33, false, u"Error sendning 0xA4"},
        {36, false, u"Error setting base address"},
        {41, true, u"Error sending number of words to read checksum of"},
    };
    const std::vector<std::uint16_t> words{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (const Case& c : cases) {
        Rig rig;
        ScriptedDevice rom;
        rig.Attach(rom);
        ASSERT_TRUE(rig.OpenPortDirect(57600));
        rig.serial.Trace().Clear();
        EchoRom echo(rom, 12, {0x00, 0x0C});
        echo.spoil = c.spoil;
        echo.drop = c.drop;
        EXPECT_FALSE(rig.Form().SendDownloadAgent(words.data(), 12));
        EXPECT_EQ(rig.MemoLines().back(), c.line) << c.spoil;
        // Nothing more goes to the module after the spoilt item.
        const Bytes all = UploadBytes(words);
        std::size_t itemEnd = c.spoil + 1;
        // End index of each item in the 42-byte upload: command, address, count, four blocks of
        // 10, 10, 2 and 2 bytes, then command, address and count of the checksum request; a spoilt
        // byte at 4 ends the address item at 5, one at 32 ends block 3 at 33.
        const std::size_t ends[] = {1, 5, 9, 19, 29, 31, 33, 34, 38, 42};
        for (std::size_t e : ends) {
            if (e > c.spoil) {
                itemEnd = e;
                break;
            }
        }
        // Echoes are checked per item, so the whole item holding the spoilt byte goes out, and
        // nothing after it.
        EXPECT_EQ(rig.Sent(), Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(itemEnd))) << c.spoil;
    }
}

// The jump and the agent's report.
struct JumpRom {
    JumpRom(ScriptedDevice& dev, Bytes report) : dev_(dev) {
        dev_.OnByte = [this, report](std::uint8_t b) {
            const std::size_t i = count_++;
            // The spoilt echo has its top bit flipped; the report is scheduled once the jump
            // command and its four address bytes have all arrived.
            dev_.Send(Bytes{i == spoil ? static_cast<std::uint8_t>(b ^ 0x80) : b});
            if (count_ == 5 && !report.empty()) dev_.SendAfter(5000, report);
        };
    }
    std::size_t spoil = SIZE_MAX;

private:
    ScriptedDevice& dev_;
    std::size_t count_ = 0;
};

TEST_F(BootRomTest, JumpAndSyncLogsTheNineFieldsOfTheSyncBlock) {
    JumpRom jump(rom, {0x0C, 0x04, 0x0A, 0x01, 0x00, 0x20, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE,
                       0xF0, 0x00, 0x00, 0x80, 0x00});
    EXPECT_TRUE(f().JumpAndSync());
    // The jump command 0xA8 goes out with the same address 00 00 0C 00 used by the upload.
    EXPECT_EQ(rig.Sent(), (Bytes{0xA8, 0x00, 0x00, 0x0C, 0x00}));
    // The 20 report bytes split, high byte first, into SyncChar 1, version 2 (each byte printed in
    // decimal, 04 0A as 4.10), flash ID 1, flash size 4, four codes of 2 each, and SRAM size 4.
    EXPECT_EQ(lines(), (Lines{u"Waiting for Syncblock...", u"SyncChar: 0C", u"DA Version: 4.10", u"Flash ID: 01",
                             u"Flash Size: 00200000", u"Manufacture Code: 1234", u"Flash Device Code: 5678",
                             u"Flash Extended Device Code 1: 9ABC", u"Flash Extended Device Code 2: DEF0",
                             u"SRAM Size: 00008000"}))
        << Dump(lines());
    EXPECT_EQ(rig.pump.count, 1);
}

TEST_F(BootRomTest, SyncBlockValuesAreShownUnsignedAndNeverChecked) {
    JumpRom jump(rom, {0xFF, 0xFF, 0x00, 0xAB, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0xFF, 0xFE, 0x00, 0x00, 0x80,
                       0x00, 0xFE, 0xDC, 0xBA, 0x98});
    EXPECT_TRUE(f().JumpAndSync());
    // All-ones and high-bit fields print as unsigned hex, FF 00 as version 255.0, and no field
    // value makes JumpAndSync fail.
    EXPECT_EQ(lines(), (Lines{u"Waiting for Syncblock...", u"SyncChar: FF", u"DA Version: 255.0", u"Flash ID: AB",
                             u"Flash Size: FFFFFFFF", u"Manufacture Code: 0001", u"Flash Device Code: FFFE",
                             u"Flash Extended Device Code 1: 0000", u"Flash Extended Device Code 2: 8000",
                             u"SRAM Size: FEDCBA98"}))
        << Dump(lines());
}

TEST(JumpAndSync, FailuresLogTheirLineWithTheDevicesText) {
    struct Case {
        std::size_t reportBytes;
        std::size_t spoil;
        Lines want;
    };
    // An empty report times out, 19 of 20 bytes gives the short-buffer text with both counts, and
    // a spoilt echo of the command (byte 0) or an address byte (byte 3) fails before the waiting
    // line is written.
    const Case cases[] = {
        {0, SIZE_MAX, {u"Waiting for Syncblock...", u"Error receiving SyncBlock Error: Timeout, ingen inkommande data"}},
        {19, SIZE_MAX,
         {u"Waiting for Syncblock...",
          u"Error receiving SyncBlock Error: Timeout, för få tecken i inkommande buffer, 19 av önskade 20"}},
        {20, 0, {u"Error sendning jump command 0xA8"}},
        {20, 3, {u"Error setting base address"}},
    };
    for (const Case& c : cases) {
        Rig rig;
        ScriptedDevice rom;
        rig.Attach(rom);
        ASSERT_TRUE(rig.OpenPortDirect(57600));
        JumpRom jump(rom, Bytes(c.reportBytes, 0x42));
        jump.spoil = c.spoil;
        EXPECT_FALSE(rig.Form().JumpAndSync());
        EXPECT_EQ(rig.MemoLines(), c.want) << Dump(rig.MemoLines());
    }
}

}  // namespace
}  // namespace upgtest
