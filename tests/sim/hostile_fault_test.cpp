// The hostile wrappers: healthy until the chosen byte of their line, then hostile in their way
// for their time, then silent; what the other side sends always reaches the model.
#include <gtest/gtest.h>

#include <vector>

#include "sim/HostileDevice.h"
#include "sim/ScriptedDevice.h"
#include "sim/SimSerialApi.h"
#include "sim/VirtualClock.h"

namespace sim {
namespace {

using platform::Handle;
using Bytes = std::vector<std::uint8_t>;

constexpr Micros kMs = 1000;

// An echoing model behind a hostile wrapper on a 57600-baud port without USB latency; the host
// sends a byte every millisecond and reads what comes, an echo within the same millisecond.
struct Line {
    explicit Line(const HostilePlan& plan) : hostile(model, plan) {
        model.SetEcho(true);
        api.SetUsbLatencyMicros(0);
        api.AddPort(u"COM7", hostile);
        h = api.CreateFileW(u"\\\\.\\COM7", platform::GENERIC_READ | platform::GENERIC_WRITE, 0,
                            platform::OPEN_EXISTING, 0);
        platform::Dcb dcb;
        api.GetCommState(h, dcb);
        dcb.BaudRate = 57600;
        api.SetCommState(h, dcb);
        api.SetCommTimeouts(h, platform::CommTimeouts{0xFFFFFFFFu, 0, 0, 0, 0});  // reads return at once
    }
    ~Line() { api.CloseHandle(h); }
    // Sends bytes 0, 1, 2, ... one a millisecond for ms milliseconds; returns what came back.
    Bytes Run(int ms) {
        Bytes got;
        for (int i = 0; i < ms; ++i) {
            const std::uint8_t b = static_cast<std::uint8_t>(sent++);
            std::uint32_t n = 0;
            api.WriteFile(h, &b, 1, &n);
            clock.Advance(kMs);
            std::uint8_t buf[8192];
            api.ReadFile(h, buf, sizeof buf, &n);
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
    VirtualClock clock;
    ScriptedDevice model;
    HostileDevice hostile;
    SimSerialApi api{clock};
    Handle h = platform::INVALID_HANDLE_VALUE;
    int sent = 0;
};

HostilePlan Plan(Hostility kind, std::uint64_t fromByte, Micros forUs) {
    HostilePlan p;
    p.kind = kind;
    p.fromByte = fromByte;
    p.forUs = forUs;
    p.seed = 7;
    p.maxBurst = 4;
    p.maxPauseUs = 20 * kMs;
    return p;
}

TEST(HostileDevice, TurnsAtItsByteStaysHostileForItsTimeThenFallsSilent) {
    // The line's 21st byte is the host's 11th: the echoes of the first ten come back as sent.
    struct Case {
        Hostility kind;
        std::size_t minAfter, maxAfter;  // bytes that come back in the 100 ms after the turn
    };
    const Case cases[] = {
        {Hostility::Garble, 100, 100},  // one for each echo, made up
        {Hostility::Silent, 0, 0},
        {Hostility::Random, 5, 100},    // bursts of 1 to 4 bytes with pauses of up to 20 ms
        {Hostility::Flood, 570, 580},   // back to back at 57600 baud: 5.76 bytes a millisecond
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        Line line(Plan(c.kind, 21, 100 * kMs));
        const Bytes before = line.Run(10);
        EXPECT_EQ(before, (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        EXPECT_FALSE(line.hostile.Turned());
        const Bytes during = line.Run(100);
        EXPECT_TRUE(line.hostile.Turned());
        EXPECT_GE(during.size(), c.minAfter);
        EXPECT_LE(during.size(), c.maxAfter);
        if (c.kind == Hostility::Garble) {
            std::size_t same = 0;
            for (std::size_t i = 0; i < during.size(); ++i) same += during[i] == static_cast<std::uint8_t>(10 + i);
            EXPECT_LT(same, 5u) << "the echoes are made up";
        }
        // A little of the flood is still on the line when the time is up; then nothing comes.
        line.Run(10);
        EXPECT_TRUE(line.Run(100).empty());
        EXPECT_EQ(line.model.Received().size(), 220u) << "every byte reached the model";
        EXPECT_EQ(line.hostile.MadeUpBytes() > 0, c.kind != Hostility::Silent);
    }
}

TEST(HostileDevice, AByteBeyondTheLineNeverTurnsIt) {
    Line line(Plan(Hostility::Silent, 1000, 100 * kMs));
    EXPECT_EQ(line.Run(50).size(), 50u);
    EXPECT_FALSE(line.hostile.Turned());
    EXPECT_EQ(line.hostile.LineBytes(), 100u);
}

// The module's side: a module that answers every byte with its complement, at 57600.
class ComplementModule : public GnssModuleEnd {
public:
    void AttachUnit(UartEnd& unit, Scheduler& sched) override {
        unit_ = &unit;
        sched_ = &sched;
    }
    void OnUartByte(std::uint8_t b, std::uint32_t) override {
        sched_->After(174, [this, b] { unit_->OnUartByte(static_cast<std::uint8_t>(~b), 57600); });
    }
    void OnReset(bool held) override { resets += held; }
    int resets = 0;

private:
    UartEnd* unit_ = nullptr;
    Scheduler* sched_ = nullptr;
};

class UnitEnd : public UartEnd {
public:
    void OnUartByte(std::uint8_t b, std::uint32_t txBaud) override {
        got.push_back(b);
        rates.push_back(txBaud);
    }
    Bytes got;
    std::vector<std::uint32_t> rates;
};

TEST(HostileModule, FloodsAtTheLineRateAndPassesResetsOn) {
    VirtualClock clock;
    ComplementModule module;
    HostileModule hostile(module, Plan(Hostility::Flood, 5, 50 * kMs));
    UnitEnd unit;
    hostile.AttachUnit(unit, clock);
    // Bytes 1 and 3 go to the module, 2 and 4 are its answers; the 5th byte of the line, the
    // third to the module, turns it.
    for (std::uint8_t b : {0x10, 0x20}) {
        hostile.OnUartByte(b, 57600);
        clock.Advance(kMs);
    }
    hostile.OnUartByte(0x30, 57600);
    hostile.OnReset(true);
    EXPECT_EQ(module.resets, 1);
    clock.Advance(60 * kMs);
    ASSERT_GE(unit.got.size(), 2u);
    EXPECT_EQ(unit.got[0], 0xEF);
    EXPECT_EQ(unit.got[1], 0xDF);
    // Then 50 ms of flood at 57600 baud, one byte every 174 us.
    EXPECT_GE(unit.got.size() - 2, 280u);
    EXPECT_LE(unit.got.size() - 2, 300u);
    for (std::uint32_t r : unit.rates) EXPECT_EQ(r, 57600u);
    const std::size_t flood = unit.got.size();
    clock.Advance(100 * kMs);
    EXPECT_EQ(unit.got.size(), flood);
}

}  // namespace
}  // namespace sim
