/*
 * Wraps a healthy device or GNSS module model so that its traffic turns hostile at a planned byte.
 * HostileCore counts the line's bytes both ways, turns at the plan's byte and, until forUs has
 * passed, garbles or drops the model's bytes; bursts and floods reschedule themselves through the
 * scheduler until that window ends. The two wrappers supply the scheduler, the rate and Emit, and
 * sit between the model and the real other end.
 */
#include "sim/HostileDevice.h"

#include <algorithm>
#include <vector>

namespace sim {

namespace {

// Made-up bytes are scheduled this far ahead, so a flood costs an event every few milliseconds.
constexpr Micros kFloodTickUs = 5000;

// Ten bit times per byte, in nanoseconds, with 9600 used for a rate of 0: 86805 ns at 115200.
std::int64_t ByteNs(std::uint32_t baud) { return 10'000'000'000LL / (baud ? baud : 9600); }

}  // namespace

// With firstByte 10 and lastByte 20, Below(11) gives 0 to 10, so the turn falls on a byte from 10
// to 20; with lastByte below firstByte it is firstByte itself.
HostilePlan HostilePlan::FromSeed(std::uint64_t seed, std::uint64_t firstByte, std::uint64_t lastByte) {
    SeededRandom r(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull);
    HostilePlan p;
    p.seed = seed;
    p.kind = static_cast<Hostility>(r.Below(4));
    // Raised to 1 because a fromByte of 0 would mean never turning.
    if (firstByte == 0) firstByte = 1;
    p.fromByte = lastByte < firstByte ? firstByte : firstByte + r.Below(lastByte - firstByte + 1);
    p.forUs = 100'000 + static_cast<Micros>(r.Below(9'900'000));
    p.maxBurst = 1 + static_cast<std::uint32_t>(r.Below(32));
    p.maxPauseUs = 1000 + static_cast<Micros>(r.Below(2'000'000));
    return p;
}

// ---- the shared part ----

HostileCore::HostileCore(const HostilePlan& plan) : plan_(plan), random_(plan.seed ^ 0xD1B54A32D192ED03ull) {}

HostileCore::~HostileCore() = default;

// The count must equal fromByte exactly, so the turn is tried at one byte only.
void HostileCore::Count() {
    ++lineBytes_;
    if (!Turned() && plan_.fromByte != 0 && lineBytes_ == plan_.fromByte) Turn();
}

void HostileCore::CountIncoming() { Count(); }

// After the turn only Garble inside the hostile window yields a byte, a random one; every other
// case drops it.
bool HostileCore::Outgoing(std::uint8_t b, std::uint8_t* out) {
    Count();
    if (!Turned()) {
        *out = b;
        return true;
    }
    if (plan_.kind == Hostility::Garble && Hostile()) {
        *out = MadeUp();
        return true;
    }
    return false;
}

bool HostileCore::Hostile() const {
    const Scheduler* s = Sched();
    return Turned() && s && s->Now() < SilentFrom();
}

// Random waits one pause before its first burst, Flood ticks at once, and Garble and Silent need
// no timers.
void HostileCore::Turn() {
    Scheduler* s = Sched();
    if (!s) return;
    turnedAt_ = s->Now();
    if (plan_.kind == Hostility::Random) Later(Pause(), &HostileCore::Burst);
    if (plan_.kind == Hostility::Flood) {
        floodFreeUs_ = turnedAt_;
        FloodTick();
    }
}

// The weak pointer makes a timer that fires after the wrapper is gone do nothing; a zero delay,
// which Pause can give, becomes 1 us.
void HostileCore::Later(Micros delay, void (HostileCore::*step)()) {
    Scheduler* s = Sched();
    if (!s) return;
    std::weak_ptr<int> alive = alive_;
    s->At(s->Now() + std::max<Micros>(delay, 1), [this, alive, step] {
        if (!alive.expired()) (this->*step)();
    });
}

std::uint8_t HostileCore::MadeUp() {
    ++madeUp_;
    lastMadeUpAt_ = Sched()->Now();
    return random_.Byte();
}

Micros HostileCore::Pause() { return static_cast<Micros>(random_.Below(static_cast<std::uint64_t>(plan_.maxPauseUs))); }

void HostileCore::Burst() {
    if (!Hostile()) return;
    const std::uint64_t n = 1 + random_.Below(plan_.maxBurst);
    for (std::uint64_t i = 0; i < n; ++i) Emit(MadeUp());
    Later(Pause(), &HostileCore::Burst);
}

// At 115200, starting from the turn, the byte starts below 5,000,000 ns give 58 bytes, and
// floodFreeUs_ becomes 5034 us, where the next tick goes on.
void HostileCore::FloodTick() {
    if (!Hostile()) return;
    // Back to back at the rate in force: every byte whose time comes before the next tick.
    const Micros now = Sched()->Now();
    const std::int64_t byteNs = ByteNs(LineRate());
    // A late tick starts from the current time rather than catching up with a backlog.
    std::int64_t freeNs = std::max<std::int64_t>(floodFreeUs_ * 1000, now * 1000);
    while (freeNs < (now + kFloodTickUs) * 1000) {
        Emit(MadeUp());
        freeNs += byteNs;
    }
    floodFreeUs_ = freeNs / 1000;
    Later(kFloodTickUs, &HostileCore::FloodTick);
}

// ---- the unit, as the host sees it ----

struct HostileDevice::Proxy final : DeviceLink {
    explicit Proxy(HostileDevice& d) : self(d) {}
    Scheduler& Sched() override { return self.link_->Sched(); }
    void SendToHost(std::span<const std::uint8_t> bytes) override { self.FromModel(bytes); }
    std::uint32_t HostBaud() const override { return self.link_->HostBaud(); }
    bool HostOpen() const override { return self.link_->HostOpen(); }
    bool CoalescesLineChanges() const override { return self.link_->CoalescesLineChanges(); }
    bool HasModemLines() const override { return self.link_->HasModemLines(); }
    HostileDevice& self;
};

HostileDevice::HostileDevice(SimDevice& inner, const HostilePlan& plan)
    : HostileCore(plan), inner_(inner), proxy_(std::make_unique<Proxy>(*this)) {}

HostileDevice::~HostileDevice() = default;

// Attached to the real link before the inner model is attached to the proxy, whose calls go
// through link_.
void HostileDevice::Attach(DeviceLink& link) {
    SimDevice::Attach(link);
    inner_.Attach(*proxy_);
}

void HostileDevice::OnHostOpen(std::uint32_t baud) { inner_.OnHostOpen(baud); }
void HostileDevice::OnHostClose() { inner_.OnHostClose(); }
void HostileDevice::OnLineRate(std::uint32_t oldBaud, std::uint32_t newBaud) { inner_.OnLineRate(oldBaud, newBaud); }
void HostileDevice::OnDtr(bool on) { inner_.OnDtr(on); }
void HostileDevice::OnRts(bool on) { inner_.OnRts(on); }

void HostileDevice::OnByteFromHost(std::uint8_t b) {
    CountIncoming();
    inner_.OnByteFromHost(b);
}

Scheduler* HostileDevice::Sched() const { return link_ ? &link_->Sched() : nullptr; }
std::uint32_t HostileDevice::LineRate() const { return link_ ? link_->HostBaud() : 9600; }

void HostileDevice::Emit(std::uint8_t b) {
    if (link_) link_->SendToHost(std::span<const std::uint8_t>(&b, 1));
}

// The surviving bytes of one call leave in a single SendToHost; when none survive, nothing is
// sent.
void HostileDevice::FromModel(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes) {
        std::uint8_t o;
        if (Outgoing(b, &o)) out.push_back(o);
    }
    if (!out.empty() && link_) link_->SendToHost(out);
}

// ---- the module, as the unit sees it ----

struct HostileModule::ModuleSide final : UartEnd {
    explicit ModuleSide(HostileModule& m) : self(m) {}
    void OnUartByte(std::uint8_t b, std::uint32_t txBaud) override { self.FromModule(b, txBaud); }
    HostileModule& self;
};

HostileModule::HostileModule(GnssModuleEnd& inner, const HostilePlan& plan)
    : HostileCore(plan), inner_(inner), side_(std::make_unique<ModuleSide>(*this)) {}

HostileModule::~HostileModule() = default;

void HostileModule::AttachUnit(UartEnd& unit, Scheduler& sched) {
    unit_ = &unit;
    sched_ = &sched;
    inner_.AttachUnit(*side_, sched);
}

// rate_ follows the last byte in either direction and paces the made-up bytes.
void HostileModule::OnUartByte(std::uint8_t b, std::uint32_t txBaud) {
    rate_ = txBaud;
    CountIncoming();
    inner_.OnUartByte(b, txBaud);
}

void HostileModule::OnReset(bool held) { inner_.OnReset(held); }

void HostileModule::FromModule(std::uint8_t b, std::uint32_t txBaud) {
    rate_ = txBaud;
    std::uint8_t o;
    if (Outgoing(b, &o) && unit_) unit_->OnUartByte(o, txBaud);
}

// Made-up bytes queue one behind another on uartFreeAt_, each taking its byte time rounded up to
// whole microseconds: (86805 + 999) / 1000 = 87 us at 115200.
void HostileModule::Emit(std::uint8_t b) {
    if (!sched_ || !unit_) return;
    // A UART sends one byte after the other.
    const std::uint32_t rate = rate_;
    const Micros start = std::max(sched_->Now(), uartFreeAt_);
    uartFreeAt_ = start + (ByteNs(rate) + 999) / 1000;
    std::weak_ptr<int> alive = alive_;
    sched_->At(uartFreeAt_, [this, alive, b, rate] {
        if (!alive.expired() && unit_) unit_->OnUartByte(b, rate);
    });
}

}  // namespace sim
