// NMEA framing out, prefix matching and checksum test in, and field picking, against a scripted
// line in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "PassScript.h"

using namespace passtest;

namespace {

const std::string kGood = "$PMTK705,AXN_3.8_3333_15110900,0002,Quectel-L86*0E";

// A port at 115200 with the unit relaying; the scripted line plays the module.
struct NmeaBench : PassBench {
    explicit NmeaBench(std::uint32_t baud = 115200) { EXPECT_TRUE(OpenBinary(baud)); }
    // Schedules each piece at its offset (ms) from now.
    void Arrive(const std::vector<std::pair<int, std::string>>& pieces) {
        const sim::Micros start = Now();
        for (const auto& [ms, text] : pieces) unit.EmitAt(start + ms * 1000LL, B(text));
    }
};

// "$PMTK705," + n letters 'A' + the right checksum: the letters cancel in pairs.
std::string LongSentence(std::size_t letters) {
    return "$PMTK705," + std::string(letters, 'A') + ((letters % 2) ? "*5D" : "*1C");
}

}  // namespace

TEST(SendNmea, FramesWithChecksumAndLineEndInOneWriteThenFlushes) {
    const std::pair<std::string, std::string> rows[] = {
        {"$PMTK605", "$PMTK605*31\r\n"},
        {"$PMTK180", "$PMTK180*3B\r\n"},
        {"", "*00\r\n"},
        {"$", "$*00\r\n"},
    };
    for (const auto& [sentence, wire] : rows) {
        NmeaBench b;
        EXPECT_TRUE(b.dev->SendNmea(sentence)) << sentence;
        EXPECT_EQ(b.Sent(), B(wire)) << sentence;
        EXPECT_EQ(b.serial.writes, std::vector<std::uint32_t>{static_cast<std::uint32_t>(wire.size())});
        EXPECT_EQ(b.serial.flushes, 1);
    }
}

TEST(SendNmea, FailuresAndTheTransmitBufferLimit) {
    {
        NmeaBench b;
        b.sim.FailWrites();
        EXPECT_FALSE(b.dev->SendNmea("$PMTK605"));
        EXPECT_EQ(b.serial.flushes, 0);  // no flush after a failed write
    }
    {
        NmeaBench b;
        b.sim.FailFlush();
        EXPECT_FALSE(b.dev->SendNmea("$PMTK605"));
    }
    {
        // Framed, 8187 characters become exactly the 8192 bytes of the buffer; one more does not fit.
        NmeaBench b;
        EXPECT_TRUE(b.dev->SendNmea("$" + std::string(8186, 'P')));
        EXPECT_EQ(b.serial.writes, std::vector<std::uint32_t>{8192});
        b.serial.Reset();
        EXPECT_FALSE(b.dev->SendNmea("$" + std::string(8187, 'P')));
        EXPECT_TRUE(b.serial.writes.empty());
    }
}

struct WaitCase {
    const char* name;
    std::vector<std::pair<int, std::string>> arrivals;
    std::string prefix;
    bool acceptGn;
    bool result;
    std::string line;
    int maxMs;  // the wait must have ended by then (the time-out is 1000 ms)
};

TEST(WaitForNmea, Cases) {
    const WaitCase cases[] = {
        {"noise before the $", {{0, std::string("\x00\xFFxy\r\n$GPGSV,1*00\r\n", 19) + kGood + "\r\n"}},
         "$PMTK705", false, true, kGood, 200},
        {"$ restarts a partial match", {{0, "$PMTK7" + kGood + "\r\n"}}, "$PMTK705", false, true, kGood, 200},
        {"split arrival", {{0, kGood.substr(0, 12)}, {400, kGood.substr(12) + "\r\n"}}, "$PMTK705", false, true,
         kGood, 600},
        {"lower-case checksum", {{0, "$PMTK705,AXN_3.8_3333_15110900,0002,Quectel-L86*0e\r\n"}}, "$PMTK705", false,
         true, "$PMTK705,AXN_3.8_3333_15110900,0002,Quectel-L86*0e", 200},
        {"wrong checksum decides at once", {{0, "$PMTK705,A,B,C*5D\r\n" + kGood + "\r\n"}}, "$PMTK705", false, false,
         "$PMTK705,A,B,C*5D", 200},
        {"no star", {{0, "$PMTK705,A,B,C\r" + kGood + "\r\n"}}, "$PMTK705", false, false, "$PMTK705,A,B,C", 200},
        {"one digit", {{0, "$PMTK705,A,B,C*3\r"}}, "$PMTK705", false, false, "$PMTK705,A,B,C*3", 200},
        {"not hex", {{0, "$PMTK705,A,B,C*G1\r"}}, "$PMTK705", false, false, "$PMTK705,A,B,C*G1", 200},
        {"LF ends it, text after the digits kept", {{0, "$PMTK705,X*44;x\n"}}, "$PMTK705", false, true,
         "$PMTK705,X*44;x", 200},
        {"half a sentence by the deadline", {{0, "$PMTK705,AXN_3.8"}}, "$PMTK705", false, false, "", 1010},
        {"$GN answers $GP with acceptGn", {{0, "$GNGGA,1,2*4B\r\n"}}, "$GPGGA", true, true, "$GNGGA,1,2*4B", 200},
        {"$GN dropped without acceptGn", {{0, "$GNGGA,1,2*4B\r\n"}}, "$GPGGA", false, false, "", 1010},
        {"$GP still matches with acceptGn", {{0, "$GPGGA,1,2*55\r\n"}}, "$GPGGA", true, true, "$GPGGA,1,2*55", 200},
        {"N elsewhere is no wildcard", {{0, "$GPNGA,1,2*55\r\n"}}, "$GPGGA", true, false, "", 1010},
        {"silence", {}, "$PMTK705", false, false, "", 1010},
    };
    for (const WaitCase& c : cases) {
        NmeaBench b;
        b.dev->LastError = -42;
        b.dev->ErrorText = u"kept";
        b.Arrive(c.arrivals);
        const sim::Micros start = b.Now();
        std::string line = "stale";
        EXPECT_EQ(b.dev->WaitForNmeaEx(c.prefix, line, 1000, c.acceptGn), c.result) << c.name;
        EXPECT_EQ(line, c.line) << c.name;
        EXPECT_LE(b.Now() - start, c.maxMs * 1000LL) << c.name;
        EXPECT_EQ(b.dev->LastError, -42) << c.name;
        EXPECT_EQ(b.dev->ErrorText, u"kept") << c.name;
    }
}

TEST(WaitForNmea, LineEndBehindASentenceStaysQueuedForTheNextWait) {
    NmeaBench b;
    b.Arrive({{0, kGood + "\r\n$PMTK705,X*44\r\n"}});
    b.clock.Advance(100'000);  // everything has landed
    std::string line;
    ASSERT_TRUE(b.dev->WaitForNmea("$PMTK705", line, 1000));
    EXPECT_EQ(line, kGood);
    EXPECT_EQ(b.dev->BytesAvailable(), 1 + 13 + 2);  // the LF and the next sentence
    ASSERT_TRUE(b.dev->WaitForNmea("$PMTK705", line, 1000));
    EXPECT_EQ(line, "$PMTK705,X*44");
    EXPECT_EQ(b.dev->BytesAvailable(), 1);
}

TEST(WaitForNmea, ProcessesMessagesWhileItWaits) {
    NmeaBench b;
    std::string line;
    EXPECT_FALSE(b.dev->WaitForNmea("$PMTK705", line, 50));
    EXPECT_GT(b.pump.calls, 10);
}

// A sentence can be as long as the port's buffer; a longer line is dropped and matching starts
// afresh, so memory stays bounded and a good sentence behind it is still found.
TEST(WaitForNmea, LongLinesAreBoundedByThePortBuffer) {
    {
        NmeaBench b;
        const std::string max = LongSentence(8192 - 12);
        ASSERT_EQ(max.size(), 8192u);
        b.Arrive({{0, max + "\r\n"}});
        std::string line;
        EXPECT_TRUE(b.dev->WaitForNmea("$PMTK705", line, 3000));
        EXPECT_EQ(line, max);
    }
    {
        NmeaBench b;
        b.Arrive({{0, LongSentence(8192 - 11) + "\r\n"}});
        std::string line;
        EXPECT_FALSE(b.dev->WaitForNmea("$PMTK705", line, 3000));
        EXPECT_EQ(line, "");
    }
    {
        NmeaBench b;
        b.Arrive({{0, "$PMTK705," + std::string(20000, 'A') + "\r\n" + kGood + "\r\n"}});
        std::string line;
        EXPECT_TRUE(b.dev->WaitForNmea("$PMTK705", line, 5000));
        EXPECT_EQ(line, kGood);
    }
}

// Bytes arriving faster than they are read: the queue never runs dry, so the pass that began
// reading goes on without processing messages, and still ends at the deadline when the line
// never ends.
TEST(WaitForNmea, AStreamThatNeverPausesIsReadInOnePass) {
    for (const std::string head : {"$PMTK705,", "noise"}) {
        NmeaBench b;
        b.serial.readCostUs = 200;  // slower than the 87 us a byte takes at 115200
        b.Arrive({{0, head + std::string(60000, 'A')}});
        b.clock.Advance(5'000);
        const int pumpsBefore = b.pump.calls;
        const sim::Micros start = b.Now();
        std::string line = "stale";
        EXPECT_FALSE(b.dev->WaitForNmea("$PMTK705", line, 1000));
        EXPECT_EQ(line, "");
        EXPECT_LE(b.Now() - start, 1'001'000) << head;
        EXPECT_EQ(b.pump.calls - pumpsBefore, 1) << head;
    }
    {
        NmeaBench b;
        b.serial.readCostUs = 200;
        b.Arrive({{0, std::string(300, 'x') + kGood + "\r\n"}});
        b.clock.Advance(5'000);
        const int pumpsBefore = b.pump.calls;
        std::string line;
        EXPECT_TRUE(b.dev->WaitForNmea("$PMTK705", line, 1000));
        EXPECT_EQ(line, kGood);
        EXPECT_EQ(b.pump.calls - pumpsBefore, 1);
    }
}

TEST(GetNmeaField, PicksCommaSeparatedFields) {
    const std::string full = "$PMTK705,AXN_3.8_3333_15110900,0002,Quectel-L86*0E";
    const std::string emptyLast = "$PMTK705,AXN_1.10,0000,*0A";
    const struct {
        std::string line;
        std::int32_t index;
        std::string field;
    } rows[] = {
        {full, 0, "$PMTK705"},
        {full, 1, "AXN_3.8_3333_15110900"},
        {full, 2, "0002"},
        {full, 3, "Quectel-L86"},
        {full, 4, ""},
        {full, -1, ""},
        {emptyLast, 3, ""},
        {emptyLast, 2, "0000"},
        {"$A,B,C", 2, "C"},  // without '*' the last field runs to the end
        {"$A,B,", 2, ""},    // the last character is not counted as a comma
        {"", 0, ""},
        {"", 1, ""},
        {",", 0, ""},
        {"$A,,B", 1, ""},
        {"$A,,B", 2, "B"},
    };
    for (const auto& r : rows) {
        std::string field = "stale";
        PemsatTovrel::GetNmeaField(r.line, r.index, field);
        EXPECT_EQ(field, r.field) << r.line << " #" << r.index;
    }
}
