// Hostile ends of a line, for robustness tests. Each wraps a healthy model and passes everything
// through until a chosen byte of its line (bytes counted in both directions, from 1); from that
// byte on, for a while, it turns against the other side, and then falls silent for good:
//  - Garble: every byte the model sends comes out as a random byte, at its own time;
//  - Random: the model's bytes are dropped; random bytes come in bursts at random times;
//  - Silent: the model's bytes are dropped;
//  - Flood: the model's bytes are dropped; random bytes come back to back at the line rate.
// What the other side sends still reaches the model, which goes on working, unheard.
// HostileDevice wraps a device model (the unit as the host sees it); HostileModule wraps a GNSS
// module (as the unit sees it). Seeded: the same plan gives the same run on every platform.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "sim/SimDevice.h"
#include "sim/Uart.h"

namespace sim {

enum class Hostility { Garble, Random, Silent, Flood };

struct HostilePlan {
    Hostility kind = Hostility::Silent;
    std::uint64_t fromByte = 0;  // the byte of the line at which it turns; 0: never
    Micros forUs = 10'000'000;   // how long it stays hostile before it falls silent
    std::uint64_t seed = 1;
    // Random: bursts of 1 to maxBurst bytes, with pauses of up to maxPauseUs before each.
    std::uint32_t maxBurst = 16;
    Micros maxPauseUs = 1'500'000;

    // A plan drawn from the seed: any kind, turning at a byte from firstByte to lastByte, hostile
    // for 0.1 to 10 seconds, with bursts and pauses of any length up to 32 bytes and 2 seconds.
    static HostilePlan FromSeed(std::uint64_t seed, std::uint64_t firstByte, std::uint64_t lastByte);
};

// xorshift64*: a small generator that gives the same numbers on every platform.
class SeededRandom {
public:
    explicit SeededRandom(std::uint64_t seed) : s_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
    std::uint64_t Next() {
        s_ ^= s_ >> 12;
        s_ ^= s_ << 25;
        s_ ^= s_ >> 27;
        return s_ * 0x2545F4914F6CDD1Dull;
    }
    // 0 to n - 1 (0 when n is 0).
    std::uint64_t Below(std::uint64_t n) { return n ? Next() % n : 0; }
    std::uint8_t Byte() { return static_cast<std::uint8_t>(Next() >> 56); }

private:
    std::uint64_t s_;
};

// What both wrappers share: the count of the line's bytes, the turn, and the made-up traffic.
// Bytes go out through Emit, one at a time, at the time the hostile end sends them.
class HostileCore {
public:
    explicit HostileCore(const HostilePlan& plan);
    virtual ~HostileCore();

    bool Turned() const { return turnedAt_ >= 0; }
    Micros TurnedAt() const { return turnedAt_; }
    // When it falls silent for good (-1 before the turn).
    Micros SilentFrom() const { return turnedAt_ < 0 ? -1 : turnedAt_ + plan_.forUs; }
    std::uint64_t LineBytes() const { return lineBytes_; }
    // Bytes it made up (sent in place of the model's, or of its own), and when it last did.
    std::uint64_t MadeUpBytes() const { return madeUp_; }
    Micros LastMadeUpAt() const { return lastMadeUpAt_; }
    const HostilePlan& Plan() const { return plan_; }

protected:
    // A byte from the other side: counted, and always handed on.
    void CountIncoming();
    // A byte from the model: true with *out the byte to send (the byte itself, or a random one
    // while garbling), false when it is dropped.
    bool Outgoing(std::uint8_t b, std::uint8_t* out);
    virtual Scheduler* Sched() const = 0;
    virtual std::uint32_t LineRate() const = 0;
    virtual void Emit(std::uint8_t b) = 0;

private:
    void Count();
    void Turn();
    bool Hostile() const;
    void Later(Micros delay, void (HostileCore::*step)());
    Micros Pause();
    void Burst();
    void FloodTick();
    std::uint8_t MadeUp();

    HostilePlan plan_;
    SeededRandom random_;
    std::uint64_t lineBytes_ = 0;
    Micros turnedAt_ = -1;
    std::uint64_t madeUp_ = 0;
    Micros lastMadeUpAt_ = -1;
    Micros floodFreeUs_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

class HostileDevice : public SimDevice, public HostileCore {
public:
    // The model must outlive this wrapper's traffic.
    HostileDevice(SimDevice& inner, const HostilePlan& plan);
    ~HostileDevice() override;

    void Attach(DeviceLink& link) override;
    void OnHostOpen(std::uint32_t baud) override;
    void OnHostClose() override;
    void OnLineRate(std::uint32_t oldBaud, std::uint32_t newBaud) override;
    void OnDtr(bool on) override;
    void OnRts(bool on) override;
    void OnByteFromHost(std::uint8_t b) override;

private:
    struct Proxy;
    Scheduler* Sched() const override;
    std::uint32_t LineRate() const override;
    void Emit(std::uint8_t b) override;
    void FromModel(std::span<const std::uint8_t> bytes);

    SimDevice& inner_;
    std::unique_ptr<Proxy> proxy_;
};

class HostileModule : public GnssModuleEnd, public HostileCore {
public:
    // The module must outlive this wrapper's traffic.
    HostileModule(GnssModuleEnd& inner, const HostilePlan& plan);
    ~HostileModule() override;

    void AttachUnit(UartEnd& unit, Scheduler& sched) override;
    // A byte from the unit.
    void OnUartByte(std::uint8_t b, std::uint32_t txBaud) override;
    void OnReset(bool held) override;

private:
    struct ModuleSide;
    Scheduler* Sched() const override { return sched_; }
    std::uint32_t LineRate() const override { return rate_; }
    void Emit(std::uint8_t b) override;
    void FromModule(std::uint8_t b, std::uint32_t txBaud);

    GnssModuleEnd& inner_;
    std::unique_ptr<ModuleSide> side_;
    UartEnd* unit_ = nullptr;
    Scheduler* sched_ = nullptr;
    std::uint32_t rate_ = 115200;  // of the last byte on the line, either way
    Micros uartFreeAt_ = 0;        // made-up bytes go out one after the other
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace sim
