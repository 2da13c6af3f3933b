// Unplugging a simulated port: from the chosen event on it behaves as a host port whose USB unit
// was pulled out, until the unit is plugged in again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/ScriptedDevice.h"
#include "sim/SimSerialApi.h"
#include "sim/VirtualClock.h"

namespace sim {
namespace {

using platform::Handle;
using Bytes = std::vector<std::uint8_t>;
using Kind = TraceEvent::Kind;

// A fixture with one scripted device on COM7 behind a simulated API on a virtual clock. Each test
// unplugs the port at a chosen moment and checks how the host side sees it.
class HangUpTest : public ::testing::Test {
protected:
    HangUpTest() { api.AddPort(u"COM7", dev); }

    // Opens COM7 and applies 57600 baud, DTR and RTS enabled, abort on error, and the same
    // time-outs the port object sets. A failed create is returned as INVALID_HANDLE_VALUE, with no
    // setup after it.
    Handle Open() {
        const Handle h = api.CreateFileW(u"\\\\.\\COM7", platform::GENERIC_READ | platform::GENERIC_WRITE, 0,
                                         platform::OPEN_EXISTING, 0);
        if (h == platform::INVALID_HANDLE_VALUE) return h;
        platform::Dcb dcb;
        EXPECT_TRUE(api.GetCommState(h, dcb));
        dcb.BaudRate = 57600;
        dcb.fDtrControl = platform::DTR_CONTROL_ENABLE;
        dcb.fRtsControl = platform::RTS_CONTROL_ENABLE;
        dcb.fAbortOnError = 1;
        EXPECT_TRUE(api.SetCommState(h, dcb));
        EXPECT_TRUE(api.SetCommTimeouts(h, platform::CommTimeouts{0, 2, 1000, 2, 1000}));
        return h;
    }
    bool Write(Handle h, const Bytes& b) {
        std::uint32_t w = 0;
        return api.WriteFile(h, b.data(), static_cast<std::uint32_t>(b.size()), &w);
    }

    // Every call but CloseHandle fails on the handle, at once; nothing is reported queued.
    void ExpectDead(Handle h) {
        // The start time, checked at the end to show that no call on a dead handle waits.
        const Micros t0 = clock.NowUs();
        std::uint8_t buf[8] = {};
        // Values that are not zero are preset here and in st and errors, so the checks can see
        // that the calls zero them.
        std::uint32_t got = 9;
        EXPECT_FALSE(api.ReadFile(h, buf, 8, &got));
        EXPECT_EQ(got, 0u);
        EXPECT_FALSE(Write(h, {0x01}));
        platform::ComStat st;
        st.cbInQue = 5;
        std::uint32_t errors = 7;
        EXPECT_FALSE(api.ClearCommError(h, &errors, &st));
        EXPECT_EQ(st.cbInQue, 0u);
        EXPECT_EQ(errors, 0u);
        platform::Dcb dcb;
        EXPECT_FALSE(api.GetCommState(h, dcb));
        dcb.BaudRate = 300;
        EXPECT_FALSE(api.SetCommState(h, dcb));
        EXPECT_FALSE(api.SetCommTimeouts(h, platform::CommTimeouts{0, 2, 1000, 2, 1000}));
        EXPECT_FALSE(api.SetupComm(h, 8192, 8192));
        EXPECT_FALSE(api.EscapeCommFunction(h, platform::CLRDTR));
        EXPECT_FALSE(api.PurgeComm(h, 0x0F));
        EXPECT_FALSE(api.FlushFileBuffers(h));
        EXPECT_EQ(clock.NowUs(), t0);
    }

    // The clock is declared before api because members are built in declaration order, and api is
    // built with the clock.
    VirtualClock clock;
    SimSerialApi api{clock};
    ScriptedDevice dev;
};

TEST_F(HangUpTest, FromTheNthHostByteOnThePortIsDeadUntilReplugged) {
    const Handle h = Open();
    ASSERT_NE(h, platform::INVALID_HANDLE_VALUE);
    dev.Reply({0x11}, {0xEE, 0xEF});
    // The port goes when the third host byte is seen, so only 0x10 and 0x11 reach the unit.
    api.HangUpWhen(u"COM7", SimSerialApi::NthByte(Kind::HostToDevice, 3));
    ASSERT_TRUE(Write(h, {0x10, 0x11, 0x12, 0x13}));
    // The third byte never reaches the unit, and its answer to the second, still on its way,
    // never reaches the host.
    std::uint8_t buf[4] = {};
    std::uint32_t got = 9;
    const Micros t0 = clock.NowUs();
    EXPECT_FALSE(api.ReadFile(h, buf, 4, &got));
    EXPECT_EQ(got, 0u);
    // Less than 5 ms of virtual time passes, far below the 1008 ms a four-byte read could wait.
    EXPECT_LT(clock.NowUs() - t0, 5'000) << "the read ends with the line, not at its time-out";
    EXPECT_EQ(dev.Received(), (Bytes{0x10, 0x11}));
    EXPECT_TRUE(api.Trace().DeviceToHost().empty());
    EXPECT_TRUE(api.IsUnplugged(u"COM7"));
    EXPECT_GE(api.HangUpTime(u"COM7"), t0);
    ASSERT_FALSE(dev.EventsOf(ScriptedDevice::Seen::Kind::Close).empty()) << "the unit saw the host go";

    ExpectDead(h);
    EXPECT_TRUE(api.IsPortOpen()) << "the handle stays until it is closed";
    const std::size_t closes = dev.EventsOf(ScriptedDevice::Seen::Kind::Close).size();
    EXPECT_TRUE(api.CloseHandle(h));
    EXPECT_FALSE(api.IsPortOpen());
    // Closing after the hang-up does not tell the unit again, because it already saw the host go.
    EXPECT_EQ(dev.EventsOf(ScriptedDevice::Seen::Kind::Close).size(), closes) << "told once";
    EXPECT_FALSE(api.CloseHandle(h));

    // While unplugged, the name cannot be opened. After Replug it opens, and the unit answers 0x11
    // as before.
    EXPECT_EQ(Open(), platform::INVALID_HANDLE_VALUE) << "no unit, no port";
    api.Replug(u"COM7");
    const Handle again = Open();
    ASSERT_NE(again, platform::INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Write(again, {0x11}));
    std::uint32_t got2 = 0;
    EXPECT_TRUE(api.ReadFile(again, buf, 2, &got2));
    EXPECT_EQ(got2, 2u);
    EXPECT_EQ(buf[0], 0xEE);
}

TEST_F(HangUpTest, AReadUnderWayKeepsWhatItTookAndQueuedBytesAreGone) {
    const Handle h = Open();
    ASSERT_NE(h, platform::INVALID_HANDLE_VALUE);
    // Twenty bytes come; the line goes as the eleventh lands.
    Bytes twenty(20);
    for (std::size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<std::uint8_t>(0x40 + i);
    dev.Reply({0x01}, twenty);
    // The hang-up comes at the eleventh device byte after the host's 0x01, so the read keeps ten
    // bytes, 0x40 to 0x49, and fails.
    api.HangUpWhen(u"COM7", SimSerialApi::NthByteAfter(Kind::HostToDevice, {0x01}, Kind::DeviceToHost, 11));
    ASSERT_TRUE(Write(h, {0x01}));
    std::uint8_t buf[20] = {};
    std::uint32_t got = 0;
    EXPECT_FALSE(api.ReadFile(h, buf, 20, &got));
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(buf[9], 0x49);
    ExpectDead(h);
    EXPECT_EQ(api.Trace().DeviceToHost().size(), 10u);
    EXPECT_TRUE(api.CloseHandle(h));
}

TEST_F(HangUpTest, AtAVirtualTimeAndAtALineChange) {
    // At a time: a sleeping host finds the port gone when it wakes.
    Handle h = Open();
    ASSERT_NE(h, platform::INVALID_HANDLE_VALUE);
    // The unit answers 50000 µs after the 0x01. The hang-up at 20000 µs comes first, so the answer
    // is lost.
    dev.Reply({0x01}, {0x55}, 50'000);
    ASSERT_TRUE(Write(h, {0x01}));
    const Micros at = clock.NowUs() + 20'000;
    api.HangUpAt(u"COM7", at);
    clock.Advance(100'000);
    EXPECT_EQ(api.HangUpTime(u"COM7"), at);
    EXPECT_TRUE(api.Trace().DeviceToHost().empty()) << "the late answer is lost";
    ExpectDead(h);
    EXPECT_TRUE(api.CloseHandle(h));
    api.Replug(u"COM7");

    // At a rate change: the call that makes it fails, and the unit never sees the new rate.
    h = Open();
    ASSERT_NE(h, platform::INVALID_HANDLE_VALUE);
    // The hang-up fires on the line-rate event for 300, so the SetCommState that asks for it
    // fails, and the unit never records that rate.
    api.HangUpWhen(u"COM7", [](const TraceEvent& e) { return e.kind == Kind::LineRate && e.value == 300; });
    platform::Dcb dcb;
    ASSERT_TRUE(api.GetCommState(h, dcb));
    dcb.BaudRate = 300;
    EXPECT_FALSE(api.SetCommState(h, dcb));
    for (const auto& s : dev.EventsOf(ScriptedDevice::Seen::Kind::LineRate)) EXPECT_NE(s.b, 300u);
    ExpectDead(h);
    EXPECT_TRUE(api.CloseHandle(h));
}

// A port unplugged before any open cannot be opened, and the unit sees no open, until it is
// replugged.
TEST_F(HangUpTest, UnpluggedBeforeTheOpenTheNameDoesNotOpen) {
    api.HangUp(u"COM7");
    EXPECT_EQ(Open(), platform::INVALID_HANDLE_VALUE);
    EXPECT_TRUE(dev.EventsOf(ScriptedDevice::Seen::Kind::Open).empty());
    api.Replug(u"COM7");
    const Handle h = Open();
    ASSERT_NE(h, platform::INVALID_HANDLE_VALUE);
    EXPECT_TRUE(api.CloseHandle(h));
}

}  // namespace
}  // namespace sim
