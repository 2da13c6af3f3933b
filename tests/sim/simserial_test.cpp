/*
 * Tests a simulated Win32-style serial API that runs on a virtual clock and talks to a scripted
 * device standing in for the hardware. The fixture registers one device as COM7 and opens it the
 * way the port object does, with small wrappers for writing, reading and counting queued input.
 * The tests check byte pacing and a 1000 µs default latency in each direction, read and write
 * time-outs, purges, exclusive opens, failure injection for each open step, line events that queue
 * behind written bytes, overruns and a long echoed stream. Calls that wait, such as reads and
 * flushes, move the virtual clock, so the timing checks compare exact microsecond sums.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sim/ScriptedDevice.h"
#include "sim/SimSerialApi.h"
#include "sim/VirtualClock.h"

namespace sim {
namespace {

using platform::Handle;
using Kind = ScriptedDevice::Seen::Kind;

// Copies the characters only, with no terminating zero, so Bytes("OK!") has three elements.
std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

class SimSerialTest : public ::testing::Test {
protected:
    SimSerialTest() { api.AddPort(u"COM7", dev); }

    Handle Create(const std::u16string& path = u"\\\\.\\COM7") {
        return api.CreateFileW(path, platform::GENERIC_READ | platform::GENERIC_WRITE, 0, platform::OPEN_EXISTING, 0);
    }
    // The port object's open sequence: 8N1, DTR and RTS on, reads of n bytes give up at 1000 + 2n ms.
    Handle Open(std::uint32_t baud) {
        const Handle h = Create();
        EXPECT_NE(h, platform::INVALID_HANDLE_VALUE);
        // Both queues hold 8192 bytes; the blocking-write and overrun tests below depend on that
        // size.
        EXPECT_TRUE(api.SetupComm(h, 8192, 8192));
        EXPECT_TRUE(api.GetCommState(h, dcb));
        dcb.BaudRate = baud;
        dcb.fDtrControl = platform::DTR_CONTROL_ENABLE;
        dcb.fRtsControl = platform::RTS_CONTROL_ENABLE;
        // With this set, a line error such as an input overrun makes ReadFile fail until
        // ClearCommError is called.
        dcb.fAbortOnError = 1;
        EXPECT_TRUE(api.SetCommState(h, dcb));
        // The fields are interval, read multiplier, read constant, write multiplier and write
        // constant, so writes share the same 1000 + 2n ms limit as reads.
        EXPECT_TRUE(api.SetCommTimeouts(h, platform::CommTimeouts{0, 2, 1000, 2, 1000}));
        return h;
    }
    // Returns the WriteFile result; the byte count is only passed back when the caller asks for
    // it.
    bool Write(Handle h, const std::vector<std::uint8_t>& b, std::uint32_t* written = nullptr) {
        std::uint32_t w = 0;
        const bool ok = api.WriteFile(h, b.data(), static_cast<std::uint32_t>(b.size()), &w);
        if (written) *written = w;
        return ok;
    }
    // The buffer is trimmed to the count actually read, so a timed-out read gives a shorter
    // vector.
    std::vector<std::uint8_t> Read(Handle h, std::uint32_t n) {
        std::vector<std::uint8_t> buf(n);
        std::uint32_t got = 0;
        EXPECT_TRUE(api.ReadFile(h, buf.data(), n, &got));
        buf.resize(got);
        return buf;
    }
    // Counts only bytes that have fully arrived; bytes still on the line are not included.
    std::uint32_t InQueue(Handle h) {
        platform::ComStat st;
        std::uint32_t err = 0;
        EXPECT_TRUE(api.ClearCommError(h, &err, &st));
        return st.cbInQue;
    }

    // The clock is declared before the API because the API takes it in its constructor, and
    // members are built in declaration order.
    VirtualClock clock;
    SimSerialApi api{clock};
    ScriptedDevice dev;
    // Filled by GetCommState in Open; tests copy it to change one field and keep the rest.
    platform::Dcb dcb;
};

// k bytes sent back to back from time 0 at 9600 baud have fully arrived at k x 1.0417 ms + latency.
constexpr double kByteUs9600 = 10e6 / 9600;

// The fourth byte lands at 4 × 1041.67 + 1000 ≈ 5167 µs, well inside the 20 ms advance; the
// three-byte reply takes 3 × 1041.67 + 1000 = 4125 µs.
TEST_F(SimSerialTest, BytesTakeTenBitTimesPlusLatencyBothWays) {
    const Handle h = Open(9600);
    const Micros t0 = clock.NowUs();
    ASSERT_TRUE(Write(h, {0x2A, 0x6C, 0xD0, 0x00}));
    EXPECT_EQ(clock.NowUs(), t0);  // a write that fits the queue returns at once
    clock.Advance(20'000);
    ASSERT_EQ(dev.Received(), (std::vector<std::uint8_t>{0x2A, 0x6C, 0xD0, 0x00}));
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_NEAR(dev.ReceivedTimes()[k] - t0, (k + 1) * kByteUs9600 + 1000, 1.0) << k;

    const Micros t1 = clock.NowUs();
    dev.Send(Bytes("OK!"));
    EXPECT_EQ(Read(h, 3), Bytes("OK!"));
    EXPECT_NEAR(clock.NowUs() - t1, 3 * kByteUs9600 + 1000, 1.0);

    // The trace stamps each byte with the time it had fully arrived.
    const auto h2d = api.Trace().OfKind(TraceEvent::Kind::HostToDevice);
    ASSERT_EQ(h2d.size(), 4u);
    EXPECT_EQ(h2d[3].time, dev.ReceivedTimes()[3]);
    EXPECT_EQ(api.Trace().DeviceToHost(), Bytes("OK!"));
    // The read returns as soon as its last byte has arrived, so the final trace stamp equals the
    // time the read ended.
    EXPECT_EQ(api.Trace().OfKind(TraceEvent::Kind::DeviceToHost).back().time, clock.NowUs());
}

TEST_F(SimSerialTest, LatencyIsSettableAndPacingFollowsTheRate) {
    // Set before opening; with no latency, two bytes at 300 baud take exactly 2 × 33 333 µs.
    api.SetUsbLatencyMicros(0);
    const Handle h = Open(300);
    const Micros t0 = clock.NowUs();
    ASSERT_TRUE(Write(h, {1, 2}));
    ASSERT_TRUE(api.FlushFileBuffers(h));
    EXPECT_NEAR(clock.NowUs() - t0, 2 * 10e6 / 300, 1.0);
}

// Each case opens a fresh port at the default 9600 baud with a read limit of 1000 + 2n ms. For
// example, asking for 10 bytes when 3 come ends at the 1020 ms limit with 3 bytes, while 5 of 5
// ends at 5 × 1041.67 + 1000 ≈ 6208 µs.
TEST_F(SimSerialTest, ReadReturnsAtTheCountOrAtTheTotalTimeOut) {
    struct Case {
        int sent;
        std::uint32_t asked;
        std::size_t expectGot;
        double expectMs;  // after the read began
    } cases[] = {
        {0, 1, 0, 1002.0},
        {0, 20, 0, 1040.0},
        {3, 10, 3, 1020.0},                        // partial: what came, at the time-out
        {5, 5, 5, (5 * kByteUs9600 + 1000) / 1000},  // all: as soon as the last is in
        {8, 5, 5, (5 * kByteUs9600 + 1000) / 1000},  // more than asked: the rest waits
    };
    for (const Case& c : cases) {
        // A separate clock, API and device for each case make the clock start at zero, so NowUs()
        // is the time since the read began.
        VirtualClock ck;
        SimSerialApi a{ck};
        ScriptedDevice d;
        a.AddPort(u"COM1", d);
        const Handle h = a.CreateFileW(u"\\\\.\\COM1", 0, 0, platform::OPEN_EXISTING, 0);
        ASSERT_TRUE(a.SetCommTimeouts(h, platform::CommTimeouts{0, 2, 1000, 2, 1000}));
        d.Send(std::vector<std::uint8_t>(static_cast<std::size_t>(c.sent), 0x55));
        std::vector<std::uint8_t> buf(c.asked);
        // Starting at 99 shows that ReadFile really writes the count, including zero.
        std::uint32_t got = 99;
        ASSERT_TRUE(a.ReadFile(h, buf.data(), c.asked, &got));
        EXPECT_EQ(got, c.expectGot) << c.sent << "/" << c.asked;
        EXPECT_NEAR(static_cast<double>(ck.NowUs()) / 1000.0, c.expectMs, 0.002) << c.sent << "/" << c.asked;
        // In the 8-of-5 case the last extra byte lands at 8 × 1041.67 + 1000 ≈ 9333 µs, so 10 ms
        // more lets all 3 leftovers reach the queue.
        ck.Advance(10'000);  // the rest, if any, waits in the queue
        platform::ComStat st;
        ASSERT_TRUE(a.ClearCommError(h, nullptr, &st));
        // The int minus uint32 subtraction is done unsigned, which matches the unsigned cbInQue.
        EXPECT_EQ(st.cbInQue, c.sent > static_cast<int>(c.asked) ? c.sent - c.asked : 0u);
    }
}

TEST_F(SimSerialTest, ReadTimeOutVariants) {
    const Handle h = Open(9600);
    // The byte is sent 300 ms from now, so the first read below must find nothing.
    dev.SendAfter(300'000, {0x42});
    // Interval MAXDWORD with zero totals: return at once with what is there.
    ASSERT_TRUE(api.SetCommTimeouts(h, platform::CommTimeouts{0xFFFFFFFFu, 0, 0, 0, 0}));
    const Micros t0 = clock.NowUs();
    EXPECT_TRUE(Read(h, 4).empty());
    EXPECT_EQ(clock.NowUs(), t0);
    // An interval time-out ends the read once bytes stop coming.
    ASSERT_TRUE(api.SetCommTimeouts(h, platform::CommTimeouts{50, 0, 5000, 0, 0}));
    EXPECT_EQ(Read(h, 4), (std::vector<std::uint8_t>{0x42}));
    // The byte lands at 300 000 + 1041.67 + 1000 µs, and the read then ends after 50 ms with no
    // further byte; the 5000 ms total limit is never reached.
    EXPECT_NEAR(clock.NowUs() - t0, 300'000 + kByteUs9600 + 1000 + 50'000, 2.0);
}

TEST_F(SimSerialTest, ClearCommErrorCountsArrivedBytesWithoutMovingTime) {
    const Handle h = Open(9600);
    dev.Send(Bytes("abcdef"));
    EXPECT_EQ(InQueue(h), 0u);  // all still in flight
    // The third byte lands at 3 × 1041.67 + 1000 = 4125 µs and the fourth at about 5167 µs. The
    // extra microsecond makes up for the truncating cast, so exactly three have arrived.
    clock.Advance(static_cast<Micros>(3 * kByteUs9600) + 1001);
    const Micros t = clock.NowUs();
    EXPECT_EQ(InQueue(h), 3u);
    EXPECT_EQ(clock.NowUs(), t);
    clock.Advance(10'000);
    EXPECT_EQ(InQueue(h), 6u);
}

TEST_F(SimSerialTest, PurgeDropsQueuedInputButNotBytesInFlight) {
    const Handle h = Open(9600);
    dev.Send(Bytes("0123456789"));
    // Four bytes land by about 5167 µs and the fifth only at about 6208 µs.
    clock.Advance(static_cast<Micros>(4 * kByteUs9600) + 1001);
    ASSERT_EQ(InQueue(h), 4u);
    ASSERT_TRUE(api.PurgeComm(h, platform::PURGE_RXABORT | platform::PURGE_RXCLEAR));
    EXPECT_EQ(InQueue(h), 0u);
    // The purge cleared only the four queued bytes; the six still on the line arrive afterwards
    // and are read in order.
    EXPECT_EQ(Read(h, 6), Bytes("456789"));
    EXPECT_EQ(api.Trace().OfKind(TraceEvent::Kind::Purge).size(), 1u);
}

TEST_F(SimSerialTest, PurgeDropsUnsentOutput) {
    const Handle h = Open(9600);
    ASSERT_TRUE(Write(h, std::vector<std::uint8_t>(100, 0x11)));
    // No bytes have gone yet, so the DTR change waits in the output queue behind all 100 of them.
    ASSERT_TRUE(api.EscapeCommFunction(h, platform::CLRDTR));  // queued behind the bytes
    // After the 1000 µs latency, 9000 µs at 1041.67 µs per byte is about 8.6 bytes.
    clock.Advance(10'000);  // about nine bytes have left
    // This mask sets the abort and clear flags for both directions, so unsent output is dropped as
    // well as input.
    ASSERT_TRUE(api.PurgeComm(h, 0x0F));
    clock.Advance(100'000);
    // The range allows for the byte already on the line at the purge, which is still delivered.
    EXPECT_GE(dev.Received().size(), 9u);
    EXPECT_LE(dev.Received().size(), 11u);
    // The line event still arrives, right behind the last byte that went.
    const auto dtr = dev.EventsOf(Kind::Dtr);
    // One DTR event comes from the open and one from the queued clear; the purge dropped the bytes
    // but not the line event.
    ASSERT_EQ(dtr.size(), 2u);
    EXPECT_EQ(dtr[1].a, 0u);
    EXPECT_EQ(dtr[1].time, dev.ReceivedTimes().back());
    ASSERT_TRUE(Write(h, {0x22}));  // the line still works afterwards
    ASSERT_TRUE(api.FlushFileBuffers(h));
    EXPECT_EQ(dev.Received().back(), 0x22);
}

TEST_F(SimSerialTest, EachOpenStepCanBeMadeToFail) {
    using Step = SimSerialApi::Step;
    // Each pass builds a fresh port and makes exactly one open step fail.
    for (Step s : {Step::CreateFile, Step::SetupComm, Step::GetCommState, Step::SetCommState, Step::SetCommTimeouts}) {
        VirtualClock ck;
        SimSerialApi a{ck};
        ScriptedDevice d;
        a.AddPort(u"COM7", d);
        a.FailStep(s);
        const Handle h = a.CreateFileW(u"\\\\.\\COM7", 0, 0, platform::OPEN_EXISTING, 0);
        platform::Dcb dcb;
        // A braced initializer list is evaluated left to right, so the calls run in open order.
        // Index i matches the Step value only because the enumerators are listed in that order
        // from zero.
        const bool ok[] = {h != platform::INVALID_HANDLE_VALUE, a.SetupComm(h, 8192, 8192), a.GetCommState(h, dcb),
                           a.SetCommState(h, platform::Dcb{.BaudRate = 300}),
                           a.SetCommTimeouts(h, platform::CommTimeouts{0, 2, 1000, 2, 1000})};
        if (s == Step::CreateFile) {
            EXPECT_FALSE(ok[0]);
            EXPECT_FALSE(a.IsPortOpen());
        } else {
            // Only the chosen step fails; the later calls still succeed on the same handle.
            for (int i = 0; i < 5; ++i)
                EXPECT_EQ(ok[i], i != static_cast<int>(s)) << "step " << static_cast<int>(s) << " call " << i;
            // The handle must be closed before the reopen below, because opens are exclusive.
            EXPECT_TRUE(a.CloseHandle(h));
            EXPECT_FALSE(a.IsPortOpen());
        }
        a.FailStep(s, false);
        const Handle h2 = a.CreateFileW(u"\\\\.\\COM7", 0, 0, platform::OPEN_EXISTING, 0);
        EXPECT_NE(h2, platform::INVALID_HANDLE_VALUE);
        // The failed attempt is counted too, so two calls are seen in every case.
        EXPECT_EQ(a.CreateFileCalls(), 2);
    }
}

TEST_F(SimSerialTest, OpenIsExclusiveAndNeedsARegisteredPlainName) {
    ScriptedDevice other;
    api.AddPort(u"COM9", other);
    api.SetPortBusy(u"COM9", true);
    // These are refused because COM8 is unregistered, COM9 is busy, the prefix is missing, a path
    // part sits before the name, or the name is empty.
    for (const std::u16string& path : {std::u16string(u"\\\\.\\COM8"), std::u16string(u"\\\\.\\COM9"),
                                       std::u16string(u"COM7"), std::u16string(u"\\\\.\\../COM7"),
                                       std::u16string(u"\\\\.\\a/COM7"), std::u16string(u"\\\\.\\")})
        EXPECT_EQ(Create(path), platform::INVALID_HANDLE_VALUE);
    const Handle h = Create(u"\\\\.\\com7");  // names are case-insensitive, as on Windows
    ASSERT_NE(h, platform::INVALID_HANDLE_VALUE);
    EXPECT_NE(h, platform::kNullHandle);
    EXPECT_EQ(Create(), platform::INVALID_HANDLE_VALUE);  // held by us
    EXPECT_TRUE(api.CloseHandle(h));

    // A closed or made-up handle fails every call.
    platform::Dcb d;
    std::uint8_t b = 0;
    std::uint32_t n = 0;
    // The list holds a closed handle, the null handle, the invalid handle and a neighbour value.
    for (Handle bad : {h, platform::kNullHandle, platform::INVALID_HANDLE_VALUE, h + 1}) {
        EXPECT_FALSE(api.GetCommState(bad, d));
        EXPECT_FALSE(api.ReadFile(bad, &b, 1, &n));
        EXPECT_FALSE(api.WriteFile(bad, &b, 1, &n));
        EXPECT_FALSE(api.EscapeCommFunction(bad, platform::SETDTR));
        EXPECT_FALSE(api.CloseHandle(bad));
    }
    const Handle h2 = Create();
    EXPECT_NE(h2, platform::INVALID_HANDLE_VALUE);
    EXPECT_NE(h2, h);  // a new open gets a new handle, so a stale one cannot reach it
}

TEST_F(SimSerialTest, OpenRateChangesAndLinesReachTheDeviceAndTheTrace) {
    const Handle h = Open(300);
    platform::Dcb d = dcb;
    d.BaudRate = 9600;
    ASSERT_TRUE(api.SetCommState(h, d));
    // The rate does not change, so no second LineRate event is added; two events in total are
    // expected below.
    ASSERT_TRUE(api.SetCommState(h, d));  // same rate again: no change to report
    EXPECT_EQ(api.CurrentBaud(), 9600u);
    api.RefuseBaud(14400);
    d.BaudRate = 14400;
    // A refused rate leaves both the current rate and the applied DCB as they were.
    EXPECT_FALSE(api.SetCommState(h, d));
    EXPECT_EQ(api.CurrentBaud(), 9600u);
    EXPECT_EQ(api.AppliedDcb().BaudRate, 9600u);

    const auto rates = dev.EventsOf(Kind::LineRate);
    ASSERT_EQ(rates.size(), 2u);
    EXPECT_EQ(rates[0].a, 9600u);  // a fresh port starts at 9600
    // Each LineRate event holds the old rate in a and the new rate in b.
    EXPECT_EQ(rates[0].b, 300u);
    EXPECT_EQ(rates[1].a, 300u);
    EXPECT_EQ(rates[1].b, 9600u);
    ASSERT_EQ(dev.EventsOf(Kind::Open).size(), 1u);
    // The device saw the open at 9600, before the rate change that followed it.
    EXPECT_EQ(dev.EventsOf(Kind::Open)[0].a, 9600u);
    EXPECT_EQ(dev.Link()->HostBaud(), 9600u);
    EXPECT_TRUE(dev.Link()->HostOpen());
    EXPECT_TRUE(api.Dtr());
    EXPECT_TRUE(api.Rts());

    const auto traced = api.Trace().OfKind(TraceEvent::Kind::LineRate);
    ASSERT_EQ(traced.size(), 2u);
    EXPECT_EQ(traced[1].value, 9600u);
    EXPECT_EQ(api.Trace().OfKind(TraceEvent::Kind::Dtr).size(), 1u);
    EXPECT_EQ(api.Trace().OfKind(TraceEvent::Kind::Rts).size(), 1u);

    ASSERT_TRUE(api.CloseHandle(h));
    EXPECT_FALSE(dev.Link()->HostOpen());
    // Closing lowers DTR, then RTS, then reports Close, so these are the last three device events.
    const auto& ev = dev.Events();
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev[ev.size() - 3].kind, Kind::Dtr);
    EXPECT_EQ(ev[ev.size() - 3].a, 0u);
    EXPECT_EQ(ev[ev.size() - 2].kind, Kind::Rts);
    EXPECT_EQ(ev.back().kind, Kind::Close);
    // Zero stands for a closed port.
    EXPECT_EQ(api.CurrentBaud(), 0u);

    // The port keeps its last rate, as a driver does.
    const Handle h2 = Create();
    ASSERT_TRUE(api.GetCommState(h2, d));
    EXPECT_EQ(d.BaudRate, 9600u);
}

TEST_F(SimSerialTest, DtrPulseIsTimedAndCanFail) {
    const Handle h = Open(9600);
    const Micros t0 = clock.NowUs();
    ASSERT_TRUE(api.EscapeCommFunction(h, platform::CLRDTR));
    // Sleep takes milliseconds, so the second edge comes 100 000 µs later.
    clock.Sleep(100);
    ASSERT_TRUE(api.EscapeCommFunction(h, platform::SETDTR));
    const auto dtr = dev.EventsOf(Kind::Dtr);
    ASSERT_EQ(dtr.size(), 3u);  // on at open, the pulse
    EXPECT_EQ(dtr[1].a, 0u);
    // With nothing in the output queue, the DTR change reaches the device at once.
    EXPECT_EQ(dtr[1].time, t0);
    EXPECT_EQ(dtr[2].a, 1u);
    EXPECT_EQ(dtr[2].time, t0 + 100'000);
    api.FailDtr();
    // The failed call leaves DTR as it was and sends no event to the device.
    EXPECT_FALSE(api.EscapeCommFunction(h, platform::CLRDTR));
    EXPECT_TRUE(api.Dtr());
    EXPECT_EQ(dev.EventsOf(Kind::Dtr).size(), 3u);
    EXPECT_TRUE(api.EscapeCommFunction(h, platform::CLRRTS));  // only DTR was made to fail
    EXPECT_FALSE(api.Rts());
}

TEST_F(SimSerialTest, LineEventsReachTheDeviceBehindEarlierBytes) {
    const Handle h = Open(9600);
    // Thirteen bytes at 9600 baud all land by about 14.5 ms, well inside the 50 ms advance below.
    ASSERT_TRUE(Write(h, Bytes("$PMTK180*3B\r\n")));
    platform::Dcb d = dcb;
    d.BaudRate = 57600;
    ASSERT_TRUE(api.SetCommState(h, d));
    ASSERT_TRUE(api.EscapeCommFunction(h, platform::CLRDTR));
    std::vector<std::string> seen;
    // Runs as each byte arrives; an entry would mean a byte was carried after the queued rate
    // change.
    dev.OnByte = [&](std::uint8_t) {
        if (dev.Link()->HostBaud() != 9600) seen.push_back("byte after the change");
    };
    clock.Advance(50'000);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(dev.Received(), Bytes("$PMTK180*3B\r\n"));
    const auto rate = dev.EventsOf(Kind::LineRate).back();
    EXPECT_EQ(rate.b, 57600u);
    EXPECT_EQ(rate.time, dev.ReceivedTimes().back());
    // Both queued line events take effect together, right as the last earlier byte lands.
    EXPECT_EQ(dev.EventsOf(Kind::Dtr).back().time, rate.time);
    // Bytes written after the change go at the new rate.
    const Micros t1 = clock.NowUs();
    ASSERT_TRUE(Write(h, {0xA0}));
    ASSERT_TRUE(api.FlushFileBuffers(h));
    // One byte at 57600 baud takes about 173.6 µs, plus the latency.
    EXPECT_NEAR(clock.NowUs() - t1, 10e6 / 57600 + 1000, 1.0);
}

TEST_F(SimSerialTest, FlushAndCloseWaitForOutputToReachTheDevice) {
    const Handle h = Open(9600);
    ASSERT_TRUE(Write(h, std::vector<std::uint8_t>(96, 0x33)));
    const Micros t0 = clock.NowUs();
    ASSERT_TRUE(api.FlushFileBuffers(h));
    // 96 × 1041.67 + 1000 = 101 000 µs.
    EXPECT_NEAR(clock.NowUs() - t0, 96 * kByteUs9600 + 1000, 1.0);
    EXPECT_EQ(dev.Received().size(), 96u);
    api.FailFlush();
    EXPECT_FALSE(api.FlushFileBuffers(h));
    ASSERT_TRUE(Write(h, std::vector<std::uint8_t>(10, 0x44)));
    api.FailClose();
    // Even a failed close sends the 10 queued bytes to the device and frees the port for the next
    // open.
    EXPECT_FALSE(api.CloseHandle(h));  // reported, but the port is released
    EXPECT_EQ(dev.Received().size(), 106u);
    EXPECT_FALSE(api.IsPortOpen());
    EXPECT_NE(Create(), platform::INVALID_HANDLE_VALUE);
}

TEST_F(SimSerialTest, FullOutputQueueBlocksTheWriterUntilRoomOrTimeOut) {
    const Handle h = Open(57600);
    std::uint32_t w = 0;
    // Filling the queue exactly does not block.
    ASSERT_TRUE(Write(h, std::vector<std::uint8_t>(8192, 1), &w));
    EXPECT_EQ(w, 8192u);
    const Micros t0 = clock.NowUs();
    ASSERT_TRUE(Write(h, std::vector<std::uint8_t>(100, 2), &w));
    EXPECT_EQ(w, 100u);
    // The writer waits for room for the 100 new bytes, minus the one byte that had already left
    // the queue, at about 173.6 µs per byte.
    EXPECT_NEAR(clock.NowUs() - t0, 99 * 10e6 / 57600, 200.0);  // one byte was already on the line
    ASSERT_TRUE(api.FlushFileBuffers(h));

    // At 300 baud a second full buffer cannot go within 1000 + 2 x 8192 ms: a short write.
    platform::Dcb d = dcb;
    d.BaudRate = 300;
    ASSERT_TRUE(api.SetCommState(h, d));
    ASSERT_TRUE(Write(h, std::vector<std::uint8_t>(8192, 3), &w));
    const Micros t1 = clock.NowUs();
    ASSERT_TRUE(Write(h, std::vector<std::uint8_t>(8192, 4), &w));
    // The write limit is 1000 + 2 × 8192 = 17 384 ms, which is reached here.
    EXPECT_EQ(clock.NowUs() - t1, 17'384'000);
    // 300 baud moves 30 bytes a second, so about 521 bytes go within 17.384 s; the call still
    // succeeds and reports the short count.
    EXPECT_NEAR(w, 17.384 * 30, 2.0);

    api.FailWrites();
    EXPECT_FALSE(Write(h, {5}, &w));
    EXPECT_EQ(w, 0u);
}

TEST_F(SimSerialTest, InputOverrunLosesBytesAndFailsReadsUntilCleared) {
    const Handle h = Open(115200);
    dev.Send(std::vector<std::uint8_t>(8200, 0x5A));
    // 8200 bytes at about 86.8 µs each arrive within about 0.71 s, so all have landed by now.
    clock.Advance(2'000'000);
    std::uint8_t b = 0;
    std::uint32_t n = 0;
    EXPECT_FALSE(api.ReadFile(h, &b, 1, &n));  // line error with fAbortOnError set
    platform::ComStat st;
    std::uint32_t err = 0;
    ASSERT_TRUE(api.ClearCommError(h, &err, &st));
    EXPECT_NE(err, 0u);
    // The queue keeps 8192 bytes and the 8 that found it full are lost.
    EXPECT_EQ(st.cbInQue, 8192u);
    EXPECT_TRUE(api.ReadFile(h, &b, 1, &n));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(api.Trace().DeviceToHost().size(), 8200u);  // the wire carried them all
}

TEST_F(SimSerialTest, BytesSentTowardsAClosedPortAreLost) {
    dev.Send(Bytes("early"));  // nobody has the port open
    Handle h = Open(9600);
    dev.Send(Bytes("late"));
    // The first byte lands at about 2042 µs and the second at about 3083 µs.
    clock.Advance(2100);  // one byte has arrived
    ASSERT_TRUE(api.CloseHandle(h));
    // Closing dropped the byte that had landed and the bytes still on the line, so the new open
    // starts empty.
    h = Open(9600);
    clock.Advance(100'000);
    EXPECT_EQ(InQueue(h), 0u);
    EXPECT_EQ(api.Trace().DeviceToHost(), Bytes("l"));
}

// A whole firmware image at 57600 baud, with an echo for every byte: nothing lost or reordered,
// and no drift in the pacing over hundreds of thousands of bytes.
TEST_F(SimSerialTest, AWholeImageStreamsWithExactPacing) {
    // The pattern (index × 7) modulo 256 lets each echoed byte be checked against its position.
    constexpr std::size_t kImage = 684'664;
    dev.SetEcho(true);
    const Handle h = Open(57600);
    std::vector<std::uint8_t> chunk(4096);
    std::size_t sent = 0, echoed = 0;
    bool inOrder = true;
    const Micros t0 = clock.NowUs();
    // Writes block once the output queue is full, which moves time and lets the echoes arrive;
    // each round then reads only what is already queued, so no read waits.
    while (sent < kImage) {
        const std::size_t n = std::min(chunk.size(), kImage - sent);
        for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<std::uint8_t>((sent + i) * 7);
        std::uint32_t w = 0;
        ASSERT_TRUE(api.WriteFile(h, chunk.data(), static_cast<std::uint32_t>(n), &w));
        ASSERT_EQ(w, n);
        sent += n;
        std::vector<std::uint8_t> in(8192);
        std::uint32_t got = 0;
        platform::ComStat st;
        ASSERT_TRUE(api.ClearCommError(h, nullptr, &st));
        // The buffer is as large as the input queue, so cbInQue always fits.
        ASSERT_TRUE(api.ReadFile(h, in.data(), st.cbInQue, &got));
        for (std::uint32_t i = 0; i < got; ++i, ++echoed)
            inOrder = inOrder && in[i] == static_cast<std::uint8_t>(echoed * 7);
    }
    std::vector<std::uint8_t> in(8192);
    while (echoed < kImage) {
        std::uint32_t got = 0;
        ASSERT_TRUE(api.ReadFile(h, in.data(), static_cast<std::uint32_t>(std::min<std::size_t>(8192, kImage - echoed)), &got));
        // A read that returns nothing would leave this loop spinning, so progress is required.
        ASSERT_GT(got, 0u);
        for (std::uint32_t i = 0; i < got; ++i, ++echoed) inOrder = inOrder && in[i] == static_cast<std::uint8_t>(echoed * 7);
    }
    // The last echo left the device one byte time after the last byte came in.
    const double lineUs = (kImage + 1) * 10e6 / 57600;
    // About 118.9 s of line time allows only about 119 µs of error, so any drift in the pacing
    // that builds up over the stream would show.
    EXPECT_NEAR(static_cast<double>(clock.NowUs() - t0), lineUs + 2000, lineUs * 1e-6);
    EXPECT_EQ(dev.Received().size(), kImage);
    EXPECT_EQ(echoed, kImage);
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(api.Trace().HostToDevice().size(), kImage);
}

}  // namespace
}  // namespace sim
