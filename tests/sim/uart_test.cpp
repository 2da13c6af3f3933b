/*
 * Checks the serial-link model: RatesAgree decides whether two baud rates are close enough to
 * talk, Garble turns a byte sent at one rate into what a receiver at another rate reads, and
 * WireTrace records timed line events and prints them. The Garble checks use rate pairs on either
 * side of the RatesAgree rule, so the two functions are exercised together.
 */
#include <gtest/gtest.h>

#include <set>

#include "sim/Uart.h"
#include "sim/WireTrace.h"

namespace sim {
namespace {

// Cases sit on both sides of the three per cent limit: 9850 against 9600 differs by about 2.6 %
// and agrees, 9900 by about 3.1 % and does not; 115200 against 112000 is about 2.8 %, against
// 111111 about 3.5 %. Two zero rates agree, a zero and a nonzero rate do not.
TEST(Uart, RatesAgreeWithinThreePerCent) {
    struct Case {
        std::uint32_t a, b;
        bool agree;
    } cases[] = {
        {9600, 9600, true},     {9600, 9850, true},       {9850, 9600, true},  {9600, 9900, false},
        {115200, 112000, true}, {115200, 111111, false}, {57600, 115200, false},   {38400, 9600, false}, {0, 0, true},
        {0, 9600, false},       {4'000'000, 4'100'000, true},
    };
    for (const Case& c : cases) EXPECT_EQ(RatesAgree(c.a, c.b), c.agree) << c.a << " vs " << c.b;
}

TEST(Uart, GarbleKeepsBytesOnlyWhenRatesAgree) {
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        EXPECT_EQ(Garble(byte, 57600, 57600), byte);
        EXPECT_EQ(Garble(byte, 9600, 9700), byte);
    }
    // Each pair is far apart; for each, all 256 inputs must come out changed, the same on a second
    // call, and spread over more than 100 distinct values.
    const std::pair<std::uint32_t, std::uint32_t> pairs[] = {{9600, 57600}, {57600, 9600}, {115200, 57600}, {300, 9600}};
    for (const auto& [tx, rx] : pairs) {
        std::set<std::uint8_t> outputs;
        for (int b = 0; b < 256; ++b) {
            const auto byte = static_cast<std::uint8_t>(b);
            const std::uint8_t g = Garble(byte, tx, rx);
            EXPECT_NE(g, byte) << b << " at " << tx << "/" << rx;
            EXPECT_EQ(Garble(byte, tx, rx), g);  // the same every time
            outputs.insert(g);
        }
        EXPECT_GT(outputs.size(), 100u);  // garbage, not one constant
    }
}

TEST(WireTrace, SelectsAndDumps) {
    WireTrace t;
    t.Add(TraceEvent{TraceEvent::Kind::Open, 0, 0, 9600, {}});
    // Bytes of one direction in a row share a Dump line stamped with the first byte's time, so the
    // bytes at 1500 and 2500 print as one line at 1.500 ms.
    t.AddByte(TraceEvent::Kind::HostToDevice, 1500, 0x2A);
    t.AddByte(TraceEvent::Kind::HostToDevice, 2500, 0x6C);
    t.AddByte(TraceEvent::Kind::DeviceToHost, 4000, 0x06);
    t.Add(TraceEvent{TraceEvent::Kind::LineRate, 5000, 0, 57600, "from 9600"});
    EXPECT_EQ(t.HostToDevice(), (std::vector<std::uint8_t>{0x2A, 0x6C}));
    EXPECT_EQ(t.DeviceToHost(), (std::vector<std::uint8_t>{0x06}));
    ASSERT_EQ(t.OfKind(TraceEvent::Kind::LineRate).size(), 1u);
    EXPECT_EQ(t.Dump(),
              "       0.000 ms open  9600\n"
              "       1.500 ms H>D   2A 6C\n"
              "       4.000 ms D>H   06\n"
              "       5.000 ms rate  57600 from 9600\n");
    // Dump(n) counts events, not printed lines: of the five events, the last two are kept and a
    // header names the three left out.
    const std::string tail = t.Dump(2);
    EXPECT_EQ(tail.rfind("... 3 earlier events\n", 0), 0u) << tail;
    EXPECT_NE(tail.find("rate  57600"), std::string::npos);
}

}  // namespace
}  // namespace sim
