// GNSS pass-through in and out, the module's rate on the unit and the module reset, against a
// scripted unit in virtual time.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "PassScript.h"

using namespace passtest;
using sim::TraceEvent;

namespace {

// The two-byte commands the tests expect on the wire: "*k" is answered with the divisor, "*b"
// follows it to enter pass-through, "*a" is what leaving sends, and "*l" carries a two-byte rate
// argument to the module.
const Bytes kK = B("*k");
const Bytes kB = B("*b");
const Bytes kA = B("*a");
const Bytes kL = B("*l");
// Sent only after a NAK (0x15). The scripted answer is a two-byte report: its first byte ends up
// in StatusFlags, and the report counts as clean only when its second byte is ACK (0x06).
const Bytes kStatusQuery{0x2A, 0x63, 0x00};
// The unit's answer to "*a" in the leave test, which ends in ACK.
const Bytes kIdentity{1, 7, 0, 0, 0, 4, 0x06};

// Filters the simulator's trace by kind. The tests compare the time and value fields of the
// LineRate and Dtr events it returns.
std::vector<TraceEvent> Of(PassBench& b, TraceEvent::Kind k) { return b.sim.Trace().OfKind(k); }

// Time of the first host-to-device byte with this value, or -1.
sim::Micros FirstByteTime(PassBench& b, std::uint8_t value) {
    // Scans the trace in its stored order, so the first match is the one returned.
    for (const auto& e : b.sim.Trace().Events())
        if (e.kind == TraceEvent::Kind::HostToDevice && e.byte == value) return e.time;
    return -1;
}

}  // namespace

// One row per reported divisor and clock. The rows fit the clock divided by divisor + 1, snapped
// by NearestStandardBaud. For example, 208 at 6 MHz gives 6e6/209 ≈ 28708, which is under the
// 28800 bound, so 19200. At 12 MHz it gives 12e6/209 ≈ 57416, so 57600.
struct DivisorRow {
    std::uint16_t divisor;
    bool bigFlash;
    std::uint32_t gpsBaud;
};

class DivisorTable : public ::testing::TestWithParam<DivisorRow> {};

TEST_P(DivisorTable, EnterSwitchesToTheNearestStandardRate) {
    const DivisorRow row = GetParam();
    PassBench b;
    ASSERT_TRUE(b.OpenBinary());
    b.dev->BigFlash = row.bigFlash;
    // The scripted reply to "*k" is the divisor's low byte, then its high byte, then ACK, so no
    // status query follows.
    b.unit.On(kK, {static_cast<std::uint8_t>(row.divisor & 0xFF), static_cast<std::uint8_t>(row.divisor >> 8), 0x06});

    // false: bytes that land during the settle pause are not purged.
    ASSERT_TRUE(b.dev->EnterGpsPassThrough(false));
    EXPECT_EQ(b.dev->GpsBaud, row.gpsBaud);
    // The device field, the port object and the simulated line must all agree on the new rate.
    EXPECT_EQ(b.dev->Port->CurrentBaud, row.gpsBaud);
    EXPECT_EQ(b.sim.CurrentBaud(), row.gpsBaud);
    EXPECT_EQ(b.Sent(), Cat(kK, kB)) << b.sim.Trace().Dump();
    // The bench opens at 9600, so rows whose result is 9600 are not checked for a rate switch.
    if (row.gpsBaud != 9600) {
        // The port switches only after "*b" has reached the unit.
        const auto rates = Of(b, TraceEvent::Kind::LineRate);
        ASSERT_EQ(rates.size(), 1u);
        EXPECT_GE(rates[0].time, FirstByteTime(b, 'b'));
        // ...and the settle pause follows the switch.
        EXPECT_GE(b.Now() - rates[0].time, 100'000);
    }
}

// Printed as its values, not as the bytes of the struct.
void PrintTo(const DivisorRow& r, std::ostream* os) {
    *os << "divisor " << r.divisor << (r.bigFlash ? " at 6 MHz" : " at 12 MHz");
}

// The name generator turns each row into a distinct test name such as "Divisor208At6MHz". The
// clock has to be part of the name because every divisor appears twice.
INSTANTIATE_TEST_SUITE_P(BothClocks, DivisorTable,
                         ::testing::Values(DivisorRow{0, false, 115200}, DivisorRow{104, false, 115200},
                                           DivisorRow{208, false, 57600}, DivisorRow{312, false, 38400},
                                           DivisorRow{624, false, 19200}, DivisorRow{1249, false, 9600},
                                           DivisorRow{65535, false, 300}, DivisorRow{0, true, 115200},
                                           DivisorRow{104, true, 57600}, DivisorRow{208, true, 19200},
                                           DivisorRow{312, true, 19200}, DivisorRow{624, true, 9600},
                                           DivisorRow{1249, true, 4800}, DivisorRow{65535, true, 300}),
                         [](const ::testing::TestParamInfo<DivisorRow>& info) {
                             return "Divisor" + std::to_string(info.param.divisor) +
                                    (info.param.bigFlash ? "At6MHz" : "At12MHz");
                         });

// A NAK on "*k" triggers the status query, but the switch goes ahead whatever the report says.
// Only LastError, ErrorText and StatusFlags differ between the two cases.
TEST(EnterGpsPassThrough, NakOnTheDivisorDoesNotStopTheSwitch) {
    struct Case {
        Bytes report;
        std::int32_t lastError;
        std::u16string errorText;
        std::uint8_t flags;
    };
    const Case cases[] = {
        {{0x04, 0x06}, 0, u"", 0x04},                                // accepted report
        {{0x01, 0x15}, -7, u"Oväntat tecken i buffern, hex: 0x15", 0x01},  // report that is not clean
    };
    for (const Case& c : cases) {
        PassBench b;
        ASSERT_TRUE(b.OpenBinary());
        // A leftover text that a clean report must clear to empty, and that an unclean one must
        // replace with a message naming the stray byte.
        b.dev->ErrorText = u"earlier";
        // Divisor 208 at 12 MHz, followed by a NAK, which leads to 57600 in both cases.
        b.unit.On(kK, {0xD0, 0x00, 0x15});
        b.unit.On(kStatusQuery, c.report);

        EXPECT_TRUE(b.dev->EnterGpsPassThrough(false));
        EXPECT_EQ(b.dev->GpsBaud, 57600u);
        EXPECT_EQ(b.Sent(), Cat(Cat(kK, kStatusQuery), kB));
        EXPECT_EQ(b.dev->LastError, c.lastError);
        EXPECT_EQ(b.dev->ErrorText, c.errorText);
        EXPECT_EQ(b.dev->StatusFlags, c.flags);
        EXPECT_EQ(b.sim.CurrentBaud(), 57600u);
    }
}

TEST(EnterGpsPassThrough, MissingOrShortDivisorStaysInCommandMode) {
    struct Case {
        Bytes reply;
        std::int32_t lastError;
    };
    // No reply gives -4, and a one-byte reply (a short divisor) gives -5.
    const Case cases[] = {{{}, -4}, {{0xD0}, -5}};
    for (const Case& c : cases) {
        PassBench b;
        ASSERT_TRUE(b.OpenBinary());
        // A sentinel value: a failed enter must leave GpsBaud unchanged.
        b.dev->GpsBaud = 1234;
        if (!c.reply.empty()) b.unit.On(kK, c.reply);

        EXPECT_FALSE(b.dev->EnterGpsPassThrough(false));
        EXPECT_EQ(b.dev->LastError, c.lastError);
        EXPECT_EQ(b.Sent(), kK);  // no "*b"
        // The line never leaves the 9600 rate the bench opened at.
        EXPECT_EQ(b.sim.CurrentBaud(), 9600u);
        EXPECT_EQ(b.dev->GpsBaud, 1234u);
    }
}

TEST(EnterGpsPassThrough, DrainInputPurgesWhatArrivesDuringTheSettlePause) {
    for (const bool drain : {false, true}) {
        PassBench b;
        ASSERT_TRUE(b.OpenBinary());
        // Divisor 0x04E1 (1249) gives 9600, so no rate switch adds delay.
        b.unit.On(kK, {0xE1, 0x04, 0x06});
        // Module traffic that starts as soon as the unit relays, all of it within the pause.
        b.unit.On(kB, B("$GPGGA,,,,*00\r\n"), 0, 10'000);

        ASSERT_TRUE(b.dev->EnterGpsPassThrough(drain));
        // With drain, everything that landed during the settle pause is purged. Without it, the
        // module's traffic is still queued.
        if (drain)
            EXPECT_EQ(b.dev->BytesAvailable(), 0);
        else
            EXPECT_GT(b.dev->BytesAvailable(), 0);
    }
}

TEST(PassThrough, RefusedWithoutSwitchCapabilityOrBinaryLink) {
    {
        PassBench b;
        // The link is up, but the port cannot change rate, so neither switch may send a byte or
        // touch the rate.
        ASSERT_TRUE(b.OpenBinary(9600, /*canSwitch=*/false));
        b.dev->GpsBaud = 57600;
        EXPECT_FALSE(b.dev->EnterGpsPassThrough(true));
        EXPECT_FALSE(b.dev->LeaveGpsPassThrough());
        EXPECT_TRUE(b.Sent().empty());
        EXPECT_TRUE(Of(b, TraceEvent::Kind::LineRate).empty());
    }
    {
        // Neither link flag.
        PassBench b;
        ASSERT_TRUE(b.OpenBinary());
        // OpenBinary raises the binary link flag. Clearing it here leaves no link flag set.
        b.dev->BinaryLinkUp = false;
        b.dev->GpsBaud = 57600;
        EXPECT_FALSE(b.dev->EnterGpsPassThrough(false));
        EXPECT_FALSE(b.dev->LeaveGpsPassThrough());
        EXPECT_TRUE(b.Sent().empty());
        EXPECT_TRUE(Of(b, TraceEvent::Kind::LineRate).empty());
    }
}

// On a hex-text link the two switches take the hex-text road ("&D", "&A"), never the binary
// one, and the module's rate and reset are refused without a byte or a DTR change.
TEST(PassThrough, HexTextLinkTakesTheHexTextSteps) {
    PassBench b;
    ASSERT_TRUE(b.OpenBinary());
    b.dev->BinaryLinkUp = false;
    b.dev->TextLinkUp = true;
    // On the hex-text link the unit answers "&A" with a status in hex text.
    b.unit.On(B("&A\r\n"), B("04"));

    EXPECT_TRUE(b.dev->EnterGpsPassThrough(true));
    // No divisor is asked for on this road, so GpsBaud comes out as 9600.
    EXPECT_EQ(b.dev->GpsBaud, 9600u);
    EXPECT_EQ(b.Sent(), B("&D\r\n"));
    // Lets the sent bytes land and presumably clears the record, so the next Sent() shows only the
    // next command.
    b.Settle();
    EXPECT_TRUE(b.dev->LeaveGpsPassThrough());
    EXPECT_EQ(b.Sent(), B("&A\r\n"));
    b.Settle();

    EXPECT_FALSE(b.dev->SetGpsBaud(9600));
    EXPECT_FALSE(b.dev->ResetGps());
    // Gives any delayed write time to land before asserting that nothing went out.
    b.clock.Advance(10'000);
    EXPECT_TRUE(b.Sent().empty());
    EXPECT_TRUE(b.serial.escapes.empty());

    // Even on the hex-text road, both switches depend on the port being able to change rate.
    b.dev->CanSwitchBaud = false;
    EXPECT_FALSE(b.dev->EnterGpsPassThrough(false));
    EXPECT_FALSE(b.dev->LeaveGpsPassThrough());
    b.clock.Advance(10'000);
    EXPECT_TRUE(b.Sent().empty());
}

TEST(LeaveGpsPassThrough, SignalsAt300AndTalksAtGpsBaud) {
    PassBench b;
    ASSERT_TRUE(b.OpenBinary());
    b.unit.On(kK, {0xE1, 0x04, 0x06});
    ASSERT_TRUE(b.dev->EnterGpsPassThrough(false));
    ASSERT_EQ(b.dev->GpsBaud, 9600u);
    // The upgrader's road: the module's boot ROM is talked to at 57600.
    b.dev->GpsBaud = 57600;
    ASSERT_TRUE(b.dev->SetPortBaud(57600));
    b.Settle();
    b.unit.On(kA, kIdentity);

    EXPECT_TRUE(b.dev->LeaveGpsPassThrough());
    const auto rates = Of(b, TraceEvent::Kind::LineRate);
    ASSERT_EQ(rates.size(), 2u) << b.sim.Trace().Dump();
    // Leave signals at 300 first, and stays there for at least 300 ms before moving to GpsBaud.
    EXPECT_EQ(rates[0].value, 300u);
    EXPECT_EQ(rates[1].value, 57600u);
    EXPECT_GE(rates[1].time - rates[0].time, 300'000);
    EXPECT_EQ(b.Sent(), kA);
    EXPECT_GT(FirstByteTime(b, '*'), rates[1].time);  // "*a" goes out at 57600
    EXPECT_EQ(b.sim.CurrentBaud(), 57600u);
    EXPECT_EQ(b.dev->Port->CurrentBaud, 57600u);
    EXPECT_EQ(b.dev->BytesAvailable(), 0);  // the status byte was read, the identity dropped
}

TEST(LeaveGpsPassThrough, SilentUnitFailsAndThePortStaysAtGpsBaud) {
    PassBench b;
    ASSERT_TRUE(b.OpenBinary());
    // The bench opened at 9600. After the failed leave, the line is expected at GpsBaud rather
    // than at the open rate.
    b.dev->GpsBaud = 38400;
    b.dev->LastError = 0;

    EXPECT_FALSE(b.dev->LeaveGpsPassThrough());
    EXPECT_EQ(b.dev->LastError, -4);
    // "*a" still goes out. The unit's silence is what gives -4.
    EXPECT_EQ(b.Sent(), kA);
    EXPECT_EQ(b.sim.CurrentBaud(), 38400u);
}

TEST(SetGpsBaud, SendsTheDivisorAgainst12MHzOnEveryUnit) {
    struct Row {
        std::int32_t baud;
        Bytes args;
    };
    // The divisor goes out low byte first. 183 is the lowest rate the failure test below still
    // accepts, and its divisor still fits in 16 bits.
    const Row rows[] = {{9600, {0xE1, 0x04}},  {19200, {0x70, 0x02}}, {38400, {0x38, 0x01}},
                        {57600, {0xD0, 0x00}}, {115200, {0x68, 0x00}}, {183, {0xC1, 0xFE}}};
    // The same bytes are expected whether or not BigFlash is set.
    for (const bool bigFlash : {false, true}) {
        for (const Row& r : rows) {
            PassBench b;
            ASSERT_TRUE(b.OpenBinary());
            b.dev->BigFlash = bigFlash;
            // The scripted ACK for "*l". Status replies are listed in the next test.
            b.unit.On(kL, {0x06}, 2);
            EXPECT_TRUE(b.dev->SetGpsBaud(r.baud)) << r.baud;
            EXPECT_EQ(b.Sent(), Cat(kL, r.args)) << r.baud << (bigFlash ? " BigFlash" : "");
        }
    }
}

TEST(SetGpsBaud, StatusByteDecides) {
    struct Case {
        Bytes reply;
        Bytes report;
        bool result;
        std::int32_t lastError;
    };
    const Case cases[] = {
        {{0x06}, {}, true, -99},           // ACK leaves LastError alone
        {{0x15}, {0x02, 0x06}, true, 0},   // NAK with a clean report is accepted
        {{0x15}, {0x02, 0x15}, false, -7},  // report not ending in ACK
        {{0x33}, {}, false, -7},            // neither ACK nor NAK
        {{}, {}, false, -4},                // no answer
    };
    for (const Case& c : cases) {
        PassBench b;
        ASSERT_TRUE(b.OpenBinary());
        // A sentinel that shows which outcomes write LastError and which leave it alone.
        b.dev->LastError = -99;
        if (!c.reply.empty()) b.unit.On(kL, c.reply, 2);
        if (!c.report.empty()) b.unit.On(kStatusQuery, c.report);
        EXPECT_EQ(b.dev->SetGpsBaud(57600), c.result);
        EXPECT_EQ(b.dev->LastError, c.lastError);
    }
}

TEST(SetGpsBaud, FailedSendAndUnusableRates) {
    {
        PassBench b;
        ASSERT_TRUE(b.OpenBinary());
        // A failed write is reported as -6.
        b.sim.FailWrites();
        EXPECT_FALSE(b.dev->SetGpsBaud(9600));
        EXPECT_EQ(b.dev->LastError, -6);
    }
    // No divisor for these (division by zero, or more than 16 bits): nothing goes out rather
    // than a truncated divisor that sets some other rate.
    for (const std::int32_t baud : {0, -1, -5, 1, 182, std::numeric_limits<std::int32_t>::min()}) {
        PassBench b;
        ASSERT_TRUE(b.OpenBinary());
        EXPECT_FALSE(b.dev->SetGpsBaud(baud)) << baud;
        // Gives any delayed write time to land before asserting that nothing went out.
        b.clock.Advance(10'000);
        EXPECT_TRUE(b.Sent().empty()) << baud;
    }
}

TEST(ResetGps, HoldsDtrLowForTheResetPulse) {
    PassBench b;
    ASSERT_TRUE(b.OpenBinary());
    ASSERT_TRUE(b.sim.Dtr());
    EXPECT_TRUE(b.dev->ResetGps());
    // Lets the scheduled DTR raise take place before the trace is read.
    b.clock.Advance(5'000);
    const auto dtr = Of(b, TraceEvent::Kind::Dtr);
    ASSERT_EQ(dtr.size(), 2u);
    EXPECT_EQ(dtr[0].value, 0u);
    EXPECT_EQ(dtr[1].value, 1u);
    // The low pulse must last at least 100 ms.
    EXPECT_GE(dtr[1].time - dtr[0].time, 100'000);
    EXPECT_TRUE(b.sim.Dtr());
    EXPECT_TRUE(b.Sent().empty());
}

TEST(ResetGps, FailedDropIsNotFollowedByARaise) {
    PassBench b;
    ASSERT_TRUE(b.OpenBinary());
    b.sim.FailDtr();
    const sim::Micros start = b.Now();
    EXPECT_FALSE(b.dev->ResetGps());
    // Only the drop is attempted. Because it failed, no SETDTR follows.
    EXPECT_EQ(b.serial.escapes, std::vector<std::uint32_t>{platform::CLRDTR});
    EXPECT_LT(b.Now() - start, 100'000);  // no pulse wait either
}

TEST(NearestStandardBaud, BoundsAreStrict) {
    // Each bound belongs to the higher rate: 599 gives 300, while 600 gives 1200. The largest
    // 32-bit value still gives 115200.
    const std::pair<std::uint32_t, std::uint32_t> rows[] = {
        {0, 300},        {599, 300},      {600, 1200},     {749, 1200},     {1799, 1200},   {1800, 2400},
        {3599, 2400},    {3600, 4800},    {7199, 4800},    {7200, 9600},    {11999, 9600},  {12000, 14400},
        {16799, 14400},  {16800, 19200},  {28799, 19200},  {28800, 38400},  {47999, 38400}, {48000, 57600},
        {86399, 57600},  {86400, 115200}, {0xFFFFFFFFu, 115200},
    };
    for (const auto& [rate, result] : rows) EXPECT_EQ(PemsatTovrel::NearestStandardBaud(rate), result) << rate;
}

TEST(RoundToInt, HalvesGoAwayFromZero) {
    // The float just below 0.5. Adding 0.5 to it and truncating would round to 1 in float, so this
    // row requires a result of 0.
    const float belowHalf = std::nextafter(0.5f, 0.0f);
    const std::pair<float, std::int32_t> rows[] = {
        {2.5f, 3},    {-2.5f, -3}, {2.49f, 2}, {-0.4f, 0}, {belowHalf, 0}, {-belowHalf, 0},
        {0.0f, 0},    {0.5f, 1},   {-0.5f, -1}, {1249.0f, 1249}, {208.0f, 208},
        {3e9f, std::numeric_limits<std::int32_t>::max()}, {-3e9f, std::numeric_limits<std::int32_t>::min()},
    };
    for (const auto& [value, result] : rows) EXPECT_EQ(PemsatTovrel::RoundToInt(value), result) << value;
    EXPECT_EQ(PemsatTovrel::RoundToInt(std::numeric_limits<float>::quiet_NaN()), 0);
}
