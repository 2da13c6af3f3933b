// The simulated GNSS module driven straight over its UART by a scripted PC end on virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "sim/ModuleScenario.h"
#include "sim/SimGnssModule.h"
#include "sim/VirtualClock.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
// One millisecond expressed in Micros, the unit of the virtual clock.
constexpr Micros kMs = 1000;

// One byte that reached the unit, with the baud the module sent it at and the virtual time it
// arrived.
struct Heard {
    std::uint8_t b;
    std::uint32_t baud;
    Micros t;
};

// The unit's side of the line: records what the module sends.
class TestUnit : public UartEnd {
public:
    explicit TestUnit(VirtualClock& clock) : clock_(clock) {}
    void OnUartByte(std::uint8_t b, std::uint32_t txBaud) override {
        heard.push_back({b, txBaud, static_cast<const Scheduler&>(clock_).Now()});
    }
    std::vector<Heard> heard;

private:
    VirtualClock& clock_;
};

// The string's characters as bytes, without a terminator.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

class SimGnssTest : public ::testing::Test {
protected:
    Micros Now() const { return static_cast<const Scheduler&>(clock).Now(); }

    // Builds a fresh module and attaches it to the same unit and clock. unit.heard, lineFree_ and
    // delivered_ carry over, so tests that call Make again read replies through marks taken
    // beforehand.
    void Make(ModuleScenario s = {}) {
        module = std::make_unique<SimGnssModule>(std::move(s));
        module->AttachUnit(unit, clock);
    }

    // Sends bytes to the module back to back at baud, then runs until they have all arrived and
    // want more bytes have come back (or limit passed). Returns what came back meanwhile.
    Bytes Exchange(const Bytes& bytes, std::uint32_t baud, std::size_t want, Micros limit = 1100 * kMs) {
        const std::size_t mark = unit.heard.size();
        // Starting no earlier than lineFree_ means a new batch never overlaps the previous one on
        // the wire.
        Micros t = std::max(Now(), lineFree_);
        // The byte time is 10 bit times, rounded to the nearest microsecond. At 57600 baud,
        // (10,000,000 + 28,800) / 57600 gives 174 us; at 115200 it gives 87 us. Each byte reaches
        // the module at the end of its frame.
        const Micros bt = (10'000'000 + baud / 2) / baud;
        for (std::uint8_t b : bytes) {
            t += bt;
            clock.At(t, [this, b, baud] {
                module->OnUartByte(b, baud);
                ++delivered_;
            });
        }
        lineFree_ = t;
        const std::size_t target = delivered_ + bytes.size();
        // With no bytes to send, target equals delivered_ already, so the run only waits for want
        // replies or for the limit. With want 0, it returns once the last byte has arrived.
        clock.RunUntil([&] { return delivered_ >= target && unit.heard.size() >= mark + want; }, t + limit);
        return Since(mark);
    }
    // The same at the boot ROM's 57600.
    Bytes Talk(std::initializer_list<std::uint8_t> bytes, std::size_t want, Micros limit = 1100 * kMs) {
        return Exchange(Bytes(bytes), 57600, want, limit);
    }

    // What comes back within ms of quiet from the PC.
    Bytes Listen(Micros ms) {
        const std::size_t mark = unit.heard.size();
        clock.Advance(ms * kMs);
        return Since(mark);
    }

    Bytes Since(std::size_t mark) const {
        Bytes out;
        for (std::size_t i = mark; i < unit.heard.size(); ++i) out.push_back(unit.heard[i].b);
        return out;
    }

    // Reset is held for 100 ms of virtual time before it is released.
    void PulseReset() {
        module->OnReset(true);
        clock.Advance(100 * kMs);
        module->OnReset(false);
    }

    // The programming stage's way in: reset, a second's pause, "$PMTK180" at the module's rate.
    void EnterBootRom(std::uint32_t nmeaBaud = 115200) {
        PulseReset();
        clock.Advance(1000 * kMs);
        // The module answers nothing here, so want is 0 and the call returns once the last byte
        // has been delivered.
        Exchange(B("$PMTK180*3B\r\n"), nmeaBaud, 0);
        clock.Advance(200 * kMs);
        ASSERT_EQ(module->CurrentState(), SimGnssModule::State::Handshake);
    }

    void Handshake() {
        // Each handshake byte is answered with its bitwise complement. For example, ~0xA0 is 0x5F.
        ASSERT_EQ(Talk({0xA0}, 1), Bytes({0x5F}));
        ASSERT_EQ(Talk({0x0A}, 1), Bytes({0xF5}));
        ASSERT_EQ(Talk({0x50}, 1), Bytes({0xAF}));
        ASSERT_EQ(Talk({0x05}, 1), Bytes({0xFA}));
        ASSERT_EQ(module->CurrentState(), SimGnssModule::State::BootRom);
    }

    // CMD_Write16 of words at 0x0C00, item by item as the PC sends them; returns every echo.
    Bytes UploadAgent(const std::vector<std::uint16_t>& words) {
        // Sends the command, the 4-byte address 0x00000C00, the 4-byte word count, then the words
        // high byte first. Each item waits for as many echo bytes as it sent.
        Bytes echoes;
        const auto add = [&](const Bytes& sent) {
            Bytes e = Exchange(sent, 57600, sent.size());
            echoes.insert(echoes.end(), e.begin(), e.end());
        };
        add({0xA1});
        add({0x00, 0x00, 0x0C, 0x00});
        add({0x00, 0x00, static_cast<std::uint8_t>(words.size() >> 8), static_cast<std::uint8_t>(words.size())});
        std::size_t i = 0;
        while (i < words.size()) {
            // Blocks hold five words while at least five remain; after that they hold one word
            // each. Twelve words therefore go as 5, 5, 1 and 1.
            const std::size_t n = words.size() - i >= 5 ? 5 : 1;
            Bytes block;
            for (std::size_t k = 0; k < n; ++k) {
                block.push_back(static_cast<std::uint8_t>(words[i + k] >> 8));
                block.push_back(static_cast<std::uint8_t>(words[i + k]));
            }
            add(block);
            i += n;
        }
        return echoes;
    }

    void StartAgent() {
        EnterBootRom();
        Handshake();
        UploadAgent(kAgent);
        // The jump to 0x0C00 returns its 5 echoed bytes followed by the 20-byte block the agent
        // sends.
        ASSERT_EQ(Talk({0xA8, 0x00, 0x00, 0x0C, 0x00}, 5 + 20).size(), 25u);
        ASSERT_EQ(module->CurrentState(), SimGnssModule::State::Agent);
    }

    static Bytes Packet(const Bytes& image, std::size_t offset, std::size_t n) {
        Bytes p(image.begin() + static_cast<std::ptrdiff_t>(offset),
                image.begin() + static_cast<std::ptrdiff_t>(offset + n));
        // The sum of the bytes is kept to 16 bits and appended high byte first. For example, bytes
        // 0xFF and 0x02 give 0x0101, appended as 0x01, 0x01.
        const unsigned sum = std::accumulate(p.begin(), p.end(), 0u) & 0xFFFF;
        p.push_back(static_cast<std::uint8_t>(sum >> 8));
        p.push_back(static_cast<std::uint8_t>(sum));
        return p;
    }

    static Bytes Image(std::size_t n) {
        Bytes img(n);
        // 7 is odd, so the pattern (7i + 3) mod 256 takes every byte value once in each run of 256
        // bytes.
        for (std::size_t i = 0; i < n; ++i) img[i] = static_cast<std::uint8_t>(i * 7 + 3);
        return img;
    }

    // CMD_SetMemBlock for the image and CMD_WriteData up to the erase ACK.
    void BeginWrite(std::size_t size) {
        // The end address is inclusive, so size must be at least 1. A 257-byte image gives an end
        // of 0x100.
        const auto end = static_cast<std::uint32_t>(size - 1);
        ASSERT_EQ(Talk({0xD3, 0x01, 0, 0, 0, 0, static_cast<std::uint8_t>(end >> 24),
                            static_cast<std::uint8_t>(end >> 16), static_cast<std::uint8_t>(end >> 8),
                            static_cast<std::uint8_t>(end)},
                           2),
                  Bytes({0x5A, 0x00}));
        ASSERT_EQ(Talk({0xD5, 0x00, 0x00, 0x01, 0x00}, 1), Bytes({0x5A}));  // saved
        // No bytes are sent; the clock runs until the second 0x5A arrives, the one the comment
        // above calls the erase ACK.
        ASSERT_EQ(Exchange(Bytes{}, 57600, 1), Bytes({0x5A}));                    // erased
    }

    const std::vector<std::uint16_t> kAgent = {0x1234, 0xABCD, 0x0001, 0xFFFF, 0x8000, 0x0C00,
                                               0x5A5A, 0x00FF, 0xFF00, 0x1111, 0x2222, 0x4444};

    VirtualClock clock;
    TestUnit unit{clock};
    std::unique_ptr<SimGnssModule> module;
    // Virtual time at which the last byte the PC has scheduled finishes on the wire.
    Micros lineFree_ = 0;
    // Counts bytes delivered to any module, across every Exchange and every Make.
    std::size_t delivered_ = 0;
};

// ---- NMEA firmware ----

TEST_F(SimGnssTest, AnswersPmtk605WithItsIdentityAtItsOwnRate) {
    Make(ModuleScenario::ForRow(3));
    const std::string expected = "$PMTK705,AXN_3.8_3333_15110900,0002,Quectel-L86*0E\r\n";
    const Bytes reply = Exchange(B("$PMTK605*31\r\n"), 115200, expected.size());
    EXPECT_EQ(std::string(reply.begin(), reply.end()), expected);
    for (const Heard& h : unit.heard) EXPECT_EQ(h.baud, 115200u);
    // Paced at 10 bit times a byte: 87 us apart at 115200.
    ASSERT_GE(unit.heard.size(), 2u);
    // 87 us is 10 bit times at 115200, rounded.
    EXPECT_EQ(unit.heard[1].t - unit.heard[0].t, 87);
    EXPECT_EQ(module->Stats().pmtk605Answered, 1u);
}

TEST_F(SimGnssTest, ReplyWithAnEmptyModelKeepsTheEmptyField) {
    Make(ModuleScenario::ForRow(2));
    const std::string expected = "$PMTK705,AXN_1.10,0000,*0A\r\n";
    const Bytes reply = Exchange(B("$PMTK605*31\r\n"), 115200, expected.size());
    EXPECT_EQ(std::string(reply.begin(), reply.end()), expected);
}

TEST_F(SimGnssTest, ChecksumStylesOfTheReply) {
    struct Case {
        NmeaChecksumStyle style;
        const char* tail;
    } cases[] = {
        {NmeaChecksumStyle::Correct, "*0E\r\n"}, {NmeaChecksumStyle::LowerCase, "*0e\r\n"},
        {NmeaChecksumStyle::Wrong, "*1F\r\n"},   {NmeaChecksumStyle::NoStar, "\r\n"},
        {NmeaChecksumStyle::OneDigit, "*0\r\n"}, {NmeaChecksumStyle::NonHex, "*GE\r\n"},
    };
    for (const Case& c : cases) {
        ModuleScenario s = ModuleScenario::ForRow(3);
        s.replyChecksum = c.style;
        Make(s);
        // The mark is taken before the exchange, so Since collects the whole reply, including the
        // part Listen gathers after the first byte arrives.
        const std::size_t mark = unit.heard.size();
        Exchange(B("$PMTK605*31\r\n"), 115200, 1);
        Listen(200);
        const Bytes got = Since(mark);
        EXPECT_EQ(std::string(got.begin(), got.end()),
                  std::string("$PMTK705,AXN_3.8_3333_15110900,0002,Quectel-L86") + c.tail)
            << static_cast<int>(c.style);
    }
}

TEST_F(SimGnssTest, NoiseSplitAndACorrectReplyBehindAWrongOne) {
    ModuleScenario s = ModuleScenario::ForRow(3);
    // The length argument keeps the embedded zero byte, which a plain C string would cut the
    // string off at.
    s.noiseBeforeReply = std::string("\xFF\0$PMTK7", 8);
    s.replySplitAt = 10;
    s.replySplitPauseMs = 300;
    s.replyChecksum = NmeaChecksumStyle::Wrong;
    s.correctReplyFollows = true;
    Make(s);
    Exchange(B("$PMTK605*31\r\n"), 115200, 1);
    clock.Advance(1000 * kMs);
    const Bytes all = Since(0);
    const std::string body = "$PMTK705,AXN_3.8_3333_15110900,0002,Quectel-L86";
    EXPECT_EQ(std::string(all.begin(), all.end()), s.noiseBeforeReply + body + "*1F\r\n" + body + "*0E\r\n");
    // The pause sits before byte 10 of the sentence itself.
    const std::size_t at = s.noiseBeforeReply.size() + 10;
    EXPECT_GE(unit.heard[at].t - unit.heard[at - 1].t, 300 * kMs);
    EXPECT_LT(unit.heard[at - 1].t - unit.heard[at - 2].t, 1 * kMs);
}

TEST_F(SimGnssTest, BackgroundSentencesWithTheChosenTalker) {
    ModuleScenario s;
    s.backgroundPeriodMs = 1000;
    s.backgroundTalker = "GN";
    Make(s);
    clock.Advance(3500 * kMs);
    const Bytes all = Since(0);
    const std::string one = SimGnssModule::FrameNmea("$GN" + s.backgroundBody);
    // In 3.5 s with a 1000 ms period the test expects exactly three identical framed sentences.
    EXPECT_EQ(std::string(all.begin(), all.end()), one + one + one);
    EXPECT_EQ(one.substr(0, 6), "$GNGGA");
}

TEST_F(SimGnssTest, EndlessLineAndFloodKeepComingWithoutALineEndOrAGap) {
    ModuleScenario s;
    s.replyEndless = true;
    Make(s);
    Exchange(B("$PMTK605*31\r\n"), 115200, 9);
    const Bytes more = Listen(1000);
    // At 10 bits a byte, 115200 baud carries 11520 bytes a second.
    EXPECT_GT(more.size(), 11000u);  // about 11520 bytes a second at 115200
    for (std::uint8_t b : more) ASSERT_TRUE(b != '\r' && b != '\n' && b != '$' && b != '*');

    ModuleScenario f;
    f.flood = true;
    Make(f);
    // Clearing the record makes the indices below count from the flood's first byte.
    unit.heard.clear();
    const Bytes flood = Listen(1000);
    EXPECT_GT(flood.size(), 11000u);
    // Every gap being exactly one byte time shows there is no pause anywhere in the flood.
    for (std::size_t i = 1; i < unit.heard.size(); ++i) ASSERT_EQ(unit.heard[i].t - unit.heard[i - 1].t, 87);
}

TEST_F(SimGnssTest, AtAnotherRateItHearsGarbageAndStaysQuiet) {
    Make();  // 115200
    EXPECT_TRUE(Exchange(B("$PMTK605*31\r\n"), 9600, 1, 500 * kMs).empty());
    // All 13 bytes of the sentence count as garbled at 9600 baud.
    EXPECT_EQ(module->Stats().bytesGarbled, 13u);
    EXPECT_EQ(module->Stats().pmtk605Answered, 0u);
    // Within 3 % it still understands.
    EXPECT_FALSE(Exchange(B("$PMTK605*31\r\n"), 113000, 1).empty());
}

TEST_F(SimGnssTest, IgnoresSentencesWithABadChecksumAndSilenceFault) {
    Make();
    EXPECT_TRUE(Exchange(B("$PMTK605*32\r\n"), 115200, 1, 500 * kMs).empty());
    EXPECT_TRUE(Exchange(B("$PMTK605\r\n"), 115200, 1, 500 * kMs).empty());
    ModuleScenario s;
    s.answerPmtk605 = false;
    Make(s);
    EXPECT_TRUE(Exchange(B("$PMTK605*31\r\n"), 115200, 1, 500 * kMs).empty());
    // Counts only the last module made: it heard the valid sentence once and, with answering off,
    // stayed silent.
    EXPECT_EQ(module->Stats().sentencesHeard, 1u);
}

// ---- boot ROM ----

TEST_F(SimGnssTest, Pmtk180EntersTheBootRomOnlyAfterAResetOrWhenAllowedAlone) {
    Make();
    Exchange(B("$PMTK180*3B\r\n"), 115200, 0);
    EXPECT_EQ(module->CurrentState(), SimGnssModule::State::Nmea);

    PulseReset();
    // The 6000 ms comes on top of the 100 ms that PulseReset holds reset.
    clock.Advance(6000 * kMs);  // past the window
    Exchange(B("$PMTK180*3B\r\n"), 115200, 0);
    EXPECT_EQ(module->CurrentState(), SimGnssModule::State::Nmea);

    PulseReset();
    clock.Advance(1000 * kMs);
    Exchange(B("$PMTK180*3B\r\n"), 115200, 0);
    EXPECT_EQ(module->CurrentState(), SimGnssModule::State::Handshake);
    // The handshake state runs at 57600 whatever rate the module used before.
    EXPECT_EQ(module->CurrentBaud(), 57600u);

    ModuleScenario s;
    s.pmtk180AloneEntersBootRom = true;
    Make(s);
    Exchange(B("$PMTK180*3B\r\n"), 115200, 0);
    EXPECT_EQ(module->CurrentState(), SimGnssModule::State::Handshake);
}

TEST_F(SimGnssTest, HandshakeAnswersComplementsAt57600) {
    Make();
    EnterBootRom();
    // Anything but 0xA0 first is ignored; a 0xA0 at 115200 is garbage to the boot ROM.
    EXPECT_TRUE(Talk({0x0A}, 1).empty());
    EXPECT_TRUE(Exchange(Bytes{0xA0}, 115200, 1, 100 * kMs).empty());
    Handshake();
    // Only one module was made, and the sentence that entered the boot ROM drew no reply, so every
    // byte in the record came from the boot ROM.
    for (const Heard& h : unit.heard) EXPECT_EQ(h.baud, 57600u);
}

TEST_F(SimGnssTest, HandshakeFaults) {
    struct Case {
        const char* name;
        void (*set)(ModuleScenario&);
        int answeredTry;      // 0xA0 try that gets 0x5F (0: none within 8)
        int silentAfterPair;  // the pair (1..3) after 0xA0 left unanswered, 0: none
    } cases[] = {
        {"healthy", [](ModuleScenario&) {}, 1, 0},
        {"after 3 tries", [](ModuleScenario& s) { s.fiveFAfterTries = 3; }, 3, 0},
        {"never", [](ModuleScenario& s) { s.silentAt = ModuleStep::Handshake5F; }, 0, 0},
        {"no F5", [](ModuleScenario& s) { s.silentAt = ModuleStep::HandshakeF5; }, 1, 1},
        {"no AF", [](ModuleScenario& s) { s.silentAt = ModuleStep::HandshakeAF; }, 1, 2},
        {"no FA", [](ModuleScenario& s) { s.silentAt = ModuleStep::HandshakeFA; }, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleScenario s;
        c.set(s);
        Make(s);
        EnterBootRom();  // 200 ms after the boot ROM started
        int answered = 0;
        // Up to eight 0xA0 tries, each given 40 ms. answered records the first try that gets a
        // reply.
        for (int i = 1; i <= 8 && !answered; ++i) {
            if (!Talk({0xA0}, 1, 40 * kMs).empty()) answered = i;
        }
        EXPECT_EQ(answered, c.answeredTry);
        if (!answered) continue;
        EXPECT_EQ(module->Stats().handshakeTries, static_cast<std::uint32_t>(answered));
        const std::uint8_t pairs[3][2] = {{0x0A, 0xF5}, {0x50, 0xAF}, {0x05, 0xFA}};
        for (int p = 0; p < 3; ++p) {
            const Bytes got = Talk({pairs[p][0]}, 1);
            // Once the chosen pair goes unanswered the module is Silent, and the remaining pairs
            // are not tried.
            if (p + 1 == c.silentAfterPair) {
                EXPECT_TRUE(got.empty());
                EXPECT_EQ(module->CurrentState(), SimGnssModule::State::Silent);
                break;
            }
            EXPECT_EQ(got, Bytes({pairs[p][1]}));
        }
    }
}

TEST_F(SimGnssTest, LateFiveFByTimeAndSeveralFiveF) {
    ModuleScenario s;
    s.fiveFAfterMs = 1000;
    s.fiveFCount = 3;
    Make(s);
    EnterBootRom();
    int tries = 0;
    Bytes got;
    while (got.empty() && tries < 100) {
        ++tries;
        got = Talk({0xA0}, 1, 40 * kMs);
    }
    // The extra 5 ms lets all three 0x5F bytes arrive, so that they are the last three bytes
    // heard.
    clock.Advance(5 * kMs);
    // EnterBootRom ends 200 ms into the boot ROM, so about 800 ms of tries at a little over 40 ms
    // each pass before 0x5F can come.
    EXPECT_GT(tries, 15);  // about 800 ms of 40 ms tries
    EXPECT_EQ(Since(unit.heard.size() - 3), Bytes({0x5F, 0x5F, 0x5F}));
    EXPECT_EQ(Talk({0x0A}, 1), Bytes({0xF5}));
}

TEST_F(SimGnssTest, TwelveWordAgentIsEchoedStoredAndChecksummed) {
    Make();
    EnterBootRom();
    Handshake();
    const Bytes echoes = UploadAgent(kAgent);
    // 9 bytes of command, address and count, then 24 bytes for the twelve words: 33 echoes in all.
    Bytes expected = {0xA1, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x0C};
    for (std::uint16_t w : kAgent) {
        expected.push_back(static_cast<std::uint8_t>(w >> 8));
        expected.push_back(static_cast<std::uint8_t>(w));
    }
    EXPECT_EQ(echoes, expected);
    EXPECT_EQ(module->RamWords(0x0C00, 12), kAgent);
    EXPECT_EQ(module->Stats().wordsWritten, 12u);

    std::uint16_t x = 0;
    // The checksum is the XOR of all words. The answer echoes the 9 bytes of the request, then the
    // XOR high byte first.
    for (std::uint16_t w : kAgent) x ^= w;
    const Bytes answer = Talk({0xA4, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x0C}, 11);
    EXPECT_EQ(answer, Bytes({0xA4, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x0C, static_cast<std::uint8_t>(x >> 8),
                             static_cast<std::uint8_t>(x)}));
    EXPECT_TRUE(Listen(100).empty());
}

TEST_F(SimGnssTest, EchoAndChecksumFaults) {
    std::uint16_t x = 0;
    for (std::uint16_t w : kAgent) x ^= w;
    const std::uint8_t hi = static_cast<std::uint8_t>(x >> 8), lo = static_cast<std::uint8_t>(x);
    // The first 11 echoes of a healthy upload: the command, address and count, then the first
    // word.
    const Bytes head = {0xA1, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x12, 0x34};
    struct Case {
        const char* name;
        EchoFault echo;
        AnswerFault answer;
        Bytes write16Head;  // echoes of A1, address, count and the first word
        std::size_t write16Echoes;
        Bytes checksumTail;  // the answer bytes
    } cases[] = {
        {"command missing", {EchoItem::Write16Command, 0, EchoFaultKind::Missing}, AnswerFault::None,
         {0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x12, 0x34}, 32, {hi, lo}},
        {"address wrong", {EchoItem::Write16Address, 0, EchoFaultKind::Wrong}, AnswerFault::None,
         {0xA1, 0x00, 0x00, 0x0C, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x12, 0x34}, 33, {hi, lo}},
        {"count short", {EchoItem::Write16Count, 0, EchoFaultKind::Short}, AnswerFault::None,
         {0xA1, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34}, 32, {hi, lo}},
        {"block 0 short", {EchoItem::Write16Block, 0, EchoFaultKind::Short}, AnswerFault::None, head, 32, {hi, lo}},
        {"block 1 missing", {EchoItem::Write16Block, 1, EchoFaultKind::Missing}, AnswerFault::None, head, 23,
         {hi, lo}},
        {"checksum wrong", {}, AnswerFault::Wrong, head, 33,
         {static_cast<std::uint8_t>(~hi), static_cast<std::uint8_t>(~lo)}},
        {"checksum short", {}, AnswerFault::Short, head, 33, {hi}},
        {"checksum missing", {}, AnswerFault::Missing, head, 33, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleScenario s;
        s.echoFault = c.echo;
        s.checksumAnswer = c.answer;
        Make(s);
        EnterBootRom();
        Handshake();
        const Bytes echoes = UploadAgent(kAgent);
        EXPECT_EQ(echoes.size(), c.write16Echoes);
        // Only the first min(size, head size) echoes are compared, so a short echo stream is
        // checked as far as it goes.
        EXPECT_EQ(Bytes(echoes.begin(), echoes.begin() + static_cast<std::ptrdiff_t>(
                                                               std::min(echoes.size(), c.write16Head.size()))),
                  c.write16Head);
        EXPECT_EQ(module->RamWords(0x0C00, 12), kAgent);  // the words land whatever the echo
        const Bytes answer = Talk({0xA4, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x0C}, 11);
        ASSERT_GE(answer.size(), 9u);
        // Everything after the 9 echoed request bytes is the checksum answer.
        EXPECT_EQ(Bytes(answer.begin() + 9, answer.end()), c.checksumTail);
    }
}

TEST_F(SimGnssTest, EchoFaultOnALaterSingleWordBlock) {
    ModuleScenario s;
    s.echoFault = {EchoItem::Write16Block, 3, EchoFaultKind::Wrong};
    Make(s);
    EnterBootRom();
    Handshake();
    const Bytes echoes = UploadAgent(kAgent);
    // Blocks 0..3 are 5, 5, 1, 1 words: block 3 is the last word, 0x4444, its low byte spoilt.
    ASSERT_EQ(echoes.size(), 9u + 24u);
    EXPECT_EQ(echoes[31], 0x44);
    EXPECT_EQ(echoes[32], 0x45);
    EXPECT_EQ(echoes[30], 0x22);  // block 2 untouched
}

// ---- agent ----

TEST_F(SimGnssTest, JumpEchoesAndTheAgentSendsItsSyncBlock) {
    Make();
    EnterBootRom();
    Handshake();
    UploadAgent(kAgent);
    const Bytes got = Talk({0xA8, 0x00, 0x00, 0x0C, 0x00}, 25);
    EXPECT_EQ(got, Bytes({0xA8, 0x00, 0x00, 0x0C, 0x00, 0x0C, 0x04, 0x0A, 0x01, 0x00, 0x20, 0x00, 0x00, 0x12, 0x34,
                          0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x00, 0x00, 0x80, 0x00}));
    EXPECT_EQ(module->CurrentState(), SimGnssModule::State::Agent);
}

TEST_F(SimGnssTest, ShortSilentSyncBlockAndJumpIntoEmptyRam) {
    ModuleScenario s;
    s.syncBlockBytes = 19;
    Make(s);
    EnterBootRom();
    Handshake();
    UploadAgent(kAgent);
    // 5 echoes plus a 19-byte block gives 24.
    EXPECT_EQ(Talk({0xA8, 0x00, 0x00, 0x0C, 0x00}, 25).size(), 24u);

    ModuleScenario quiet;
    quiet.silentAt = ModuleStep::SyncBlock;
    Make(quiet);
    EnterBootRom();
    Handshake();
    UploadAgent(kAgent);
    EXPECT_EQ(Talk({0xA8, 0x00, 0x00, 0x0C, 0x00}, 25).size(), 5u);

    Make();
    EnterBootRom();
    Handshake();
    // Jumping without an upload still echoes the 5 bytes, and the module then hangs.
    EXPECT_EQ(Talk({0xA8, 0x00, 0x00, 0x0C, 0x00}, 25).size(), 5u);
    EXPECT_EQ(module->CurrentState(), SimGnssModule::State::Hung);
}

TEST_F(SimGnssTest, SetMemBlockTwoPacketsAndTheFinalAcks) {
    ModuleScenario s;
    s.eraseDelayMs = 300;
    Make(s);
    StartAgent();
    const Bytes image = Image(257);

    // The inclusive end address 0x100 covers 257 bytes, the size of the image.
    ASSERT_EQ(Talk({0xD3, 0x01, 0, 0, 0, 0, 0, 0, 0x01, 0x00}, 2), Bytes({0x5A, 0x00}));
    // Taken after the block reply, so the 320 ms measured below covers the save and the 300 ms
    // erase.
    const Micros lenSent = Now();
    ASSERT_EQ(Talk({0xD5, 0x00, 0x00, 0x01, 0x00}, 1), Bytes({0x5A}));
    ASSERT_EQ(Exchange(Bytes{}, 57600, 1), Bytes({0x5A}));
    EXPECT_GE(Now() - lenSent, 320 * kMs);  // save, then the erase
    EXPECT_FALSE(module->FirmwareValid());

    EXPECT_EQ(Exchange(Packet(image, 0, 256), 57600, 1), Bytes({0x69}));
    // A 256-byte packet gets 0x69. The last one, here 1 byte, gets 0x69 and then two 0x5A, which
    // the later cases call the final ACKs.
    EXPECT_EQ(Exchange(Packet(image, 256, 1), 57600, 3), Bytes({0x69, 0x5A, 0x5A}));
    EXPECT_EQ(module->WrittenFlash(), image);
    EXPECT_EQ(module->FlashExtent(), 257u);
    // Flash just past the image still holds 0xFF.
    EXPECT_EQ(module->Flash()[257], 0xFF);
    EXPECT_EQ(module->Stats().packetsTaken, 2u);
    EXPECT_TRUE(module->FirmwareValid());
    EXPECT_TRUE(module->Upgraded());
    EXPECT_TRUE(Listen(2000).empty());
}

TEST_F(SimGnssTest, MemBlockOutsideFlashIsRefused) {
    Make();
    StartAgent();
    EXPECT_TRUE(Talk({0xD3, 0x01, 0, 0, 0, 0, 0x00, 0x20, 0x00, 0x00}, 1).empty());  // end = 2 MiB
    // The refused request draws no answer, and the CMD_WriteData that follows is not answered
    // either.
    EXPECT_EQ(module->Stats().protocolErrors, 1u);
    EXPECT_TRUE(Talk({0xD5, 0x00, 0x00, 0x01, 0x00}, 1, 500 * kMs).empty());
}

TEST_F(SimGnssTest, WithheldContCharGoesThroughTheRetryPath) {
    ModuleScenario s;
    // Packet index 1, the second packet, has its 0x69 withheld on its first two attempts.
    s.contCharMissingPacket = 1;
    s.contCharMissingTimes = 2;
    Make(s);
    StartAgent();
    const Bytes image = Image(600);
    BeginWrite(image.size());
    EXPECT_EQ(Exchange(Packet(image, 0, 256), 57600, 1), Bytes({0x69}));
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // Each round: the PC waits 1002 ms with no 0x69, then waits for an 0x5A, then sends 0x69,
        // to which nothing comes back, before it resends.
        EXPECT_TRUE(Exchange(Packet(image, 256, 256), 57600, 1, 1002 * kMs).empty());  // the PC gives up...
        const Micros gaveUp = Now();
        EXPECT_EQ(Exchange(Bytes{}, 57600, 1, 1002 * kMs), Bytes({0x5A}));  // ...and the ACK comes in time
        EXPECT_LT(Now() - gaveUp, 1002 * kMs);
        EXPECT_TRUE(Talk({0x69}, 0).empty());
    }
    EXPECT_EQ(Exchange(Packet(image, 256, 256), 57600, 1), Bytes({0x69}));
    EXPECT_EQ(Exchange(Packet(image, 512, 88), 57600, 3), Bytes({0x69, 0x5A, 0x5A}));
    EXPECT_EQ(module->WrittenFlash(), image);
    EXPECT_EQ(module->Stats().retries, 2u);
    // 5 attempts: packet 0 once, packet 1 three times, packet 2 once.
    EXPECT_EQ(module->Stats().packetAttempts, 5u);
}

TEST_F(SimGnssTest, BadSumIsNotWrittenAndIsRetried) {
    Make();
    StartAgent();
    const Bytes image = Image(256);
    BeginWrite(image.size());
    Bytes bad = Packet(image, 0, 256);
    // Flipping the low bit of the last sum byte makes the sum not match.
    bad.back() ^= 0x01;
    EXPECT_TRUE(Exchange(bad, 57600, 1, 1002 * kMs).empty());
    EXPECT_EQ(Exchange(Bytes{}, 57600, 1), Bytes({0x5A}));
    EXPECT_EQ(module->FlashExtent(), 0u);
    EXPECT_TRUE(Talk({0x69}, 0).empty());
    EXPECT_EQ(Exchange(Packet(image, 0, 256), 57600, 3), Bytes({0x69, 0x5A, 0x5A}));
    EXPECT_EQ(module->Stats().badSums, 1u);
    EXPECT_EQ(module->WrittenFlash(), image);
}

// A PC that sends a spoilt packet again and again meets silence once the agent's limit is used
// up, not an endless exchange. The limit counts the refusals of one packet: those of a packet
// that was then taken do not use up the next one's.
TEST_F(SimGnssTest, AgentGivesUpOnAPacketRefusedPastItsLimit) {
    ModuleScenario s;
    s.refusalLimit = 3;
    // Packet 0 is refused three times through the withheld 0x69 and taken on its fourth try. That
    // leaves the refusal count for packet 1 starting from zero.
    s.contCharMissingPacket = 0;
    s.contCharMissingTimes = 3;
    Make(s);
    StartAgent();
    const Bytes image = Image(512);
    BeginWrite(image.size());
    const auto refusedThenAck = [&](const Bytes& packet) {
        EXPECT_TRUE(Exchange(packet, 57600, 1, 1002 * kMs).empty());
        EXPECT_EQ(Exchange(Bytes{}, 57600, 1), Bytes({0x5A}));
        EXPECT_TRUE(Talk({0x69}, 0).empty());
    };
    for (int i = 0; i < 3; ++i) refusedThenAck(Packet(image, 0, 256));
    EXPECT_EQ(Exchange(Packet(image, 0, 256), 57600, 1), Bytes({0x69}));

    Bytes bad = Packet(image, 256, 256);
    bad.back() ^= 0x01;
    for (int i = 0; i < 3; ++i) refusedThenAck(bad);
    EXPECT_TRUE(Exchange(bad, 57600, 1, 1002 * kMs).empty());
    EXPECT_TRUE(Listen(5000).empty()) << "no ACK after the fourth refusal";
    EXPECT_EQ(module->CurrentState(), SimGnssModule::State::Silent);
    // 7 retries: 3 for packet 0 and 4 for the bad packet 1.
    EXPECT_EQ(module->Stats().retries, 7u);
    EXPECT_EQ(module->WrittenFlash(), Bytes(image.begin(), image.begin() + 256));
}

TEST_F(SimGnssTest, AgentSilencesAndMissingFinalAcks) {
    struct Case {
        const char* name;
        void (*set)(ModuleScenario&);
        Bytes setMem;    // answer to CMD_SetMemBlock
        Bytes writeLen;  // answers to CMD_WriteData and its length within 1.1 s
        Bytes last;      // answer to the only packet
    } cases[] = {
        {"no ack", [](ModuleScenario& s) { s.silentAt = ModuleStep::SetMemBlockAck; }, {}, {}, {}},
        {"no 00", [](ModuleScenario& s) { s.silentAt = ModuleStep::UnchangedBlockCont; }, {0x5A}, {}, {}},
        {"no save ack", [](ModuleScenario& s) { s.silentAt = ModuleStep::SaveAck; }, {0x5A, 0x00}, {}, {}},
        {"slow erase", [](ModuleScenario& s) { s.eraseDelayMs = 1500; }, {0x5A, 0x00}, {0x5A}, {}},
        {"no cont", [](ModuleScenario& s) { s.silentAt = ModuleStep::ContChar; }, {0x5A, 0x00}, {0x5A, 0x5A}, {}},
        {"no first", [](ModuleScenario& s) { s.omitFirstFinalAck = true; }, {0x5A, 0x00}, {0x5A, 0x5A}, {0x69}},
        {"no second", [](ModuleScenario& s) { s.omitSecondFinalAck = true; }, {0x5A, 0x00}, {0x5A, 0x5A},
         {0x69, 0x5A}},
    };
    const Bytes image = Image(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleScenario s;
        c.set(s);
        Make(s);
        StartAgent();
        // The inclusive end address 99 covers the 100-byte image.
        EXPECT_EQ(Talk({0xD3, 0x01, 0, 0, 0, 0, 0, 0, 0, 99}, 2), c.setMem);
        const Bytes w = Talk({0xD5, 0x00, 0x00, 0x01, 0x00}, 2, 1100 * kMs);
        EXPECT_EQ(w, c.writeLen);
        // Cases that did not get both write answers within 1.1 s never reach the packet stage.
        if (c.writeLen.size() < 2) continue;
        EXPECT_EQ(Exchange(Packet(image, 0, 100), 57600, 3, 1100 * kMs), c.last);
    }
}

TEST_F(SimGnssTest, FinishThenResetReportsTheNewFirmwareAtItsNewRate) {
    ModuleScenario s = ModuleScenario::ForRow(1);
    Make(s);
    StartAgent();
    const Bytes image = Image(300);
    BeginWrite(image.size());
    EXPECT_EQ(Exchange(Packet(image, 0, 256), 57600, 1), Bytes({0x69}));
    EXPECT_EQ(Exchange(Packet(image, 256, 44), 57600, 3), Bytes({0x69, 0x5A, 0x5A}));
    // 0xD9 draws no answer within 500 ms, yet it moves the module to Finished.
    EXPECT_TRUE(Talk({0xD9}, 1, 500 * kMs).empty());
    EXPECT_EQ(module->CurrentState(), SimGnssModule::State::Finished);
    EXPECT_TRUE(module->FinishReceived());

    PulseReset();
    EXPECT_EQ(module->CurrentState(), SimGnssModule::State::Nmea);
    EXPECT_EQ(module->CurrentBaud(), 57600u);  // row 1's final rate
    // After the reset the module runs at 57600, so the request at the old 115200 is garbage to it.
    EXPECT_TRUE(Exchange(B("$PMTK605*31\r\n"), 115200, 1, 500 * kMs).empty());
    const std::string expected = SimGnssModule::FrameNmea("$PMTK705,AXN_5.1.7_3333_19020118,0004,");
    const Bytes reply = Exchange(B("$PMTK605*31\r\n"), 57600, expected.size());
    EXPECT_EQ(std::string(reply.begin(), reply.end()), expected);
    EXPECT_EQ(unit.heard.back().baud, 57600u);
    EXPECT_EQ(module->WrittenFlash(), image);
}

TEST_F(SimGnssTest, ResetInTheMiddleOfTheWriteLeavesNoFirmware) {
    Make();
    StartAgent();
    const Bytes image = Image(600);
    BeginWrite(image.size());
    // Only the first of three packets is sent before the reset.
    Exchange(Packet(image, 0, 256), 57600, 1);
    PulseReset();
    EXPECT_FALSE(module->FirmwareValid());
    EXPECT_TRUE(Exchange(B("$PMTK605*31\r\n"), 115200, 1, 500 * kMs).empty());
    // The boot ROM still listens, so the module can be written again.
    clock.Advance(500 * kMs);
    EXPECT_EQ(module->CurrentState(), SimGnssModule::State::Nmea);
    EnterBootRom();
    Handshake();
}

}  // namespace
}  // namespace sim
