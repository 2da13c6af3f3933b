#include "sim/SimSerialApi.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace sim {

using platform::Handle;

namespace {

// Error bits of ClearCommError, as Windows numbers them.
constexpr std::uint32_t kCeRxOver = 0x0001;
constexpr std::uint32_t kMaxDword = 0xFFFFFFFFu;
constexpr std::uint32_t kDefaultQueue = 8192;
constexpr std::uint32_t kFreshBaud = 9600;
constexpr Micros kForever = std::numeric_limits<Micros>::max() / 4;

// Ten bit times (start, 8 data, stop), in nanoseconds so that long streams do not drift.
std::int64_t ByteNs(std::uint32_t baud) {
    return (10'000'000'000LL + baud / 2) / static_cast<std::int64_t>(baud);
}

Micros CeilUs(std::int64_t ns) { return (ns + 999) / 1000; }

char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Windows device names are case-insensitive.
bool SameName(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

platform::Dcb FreshDcb(std::uint32_t baud) {
    platform::Dcb d;
    d.DCBlength = sizeof(platform::Dcb);
    d.BaudRate = baud;
    d.fBinary = 1;
    d.fDtrControl = platform::DTR_CONTROL_DISABLE;
    d.fRtsControl = platform::RTS_CONTROL_DISABLE;
    d.fTXContinueOnXoff = 0;
    d.XonLim = 2048;
    d.XoffLim = 512;
    d.ByteSize = 8;
    d.Parity = platform::NOPARITY;
    d.StopBits = platform::ONESTOPBIT;
    // Non-zero characters, so a caller that should leave them alone can be seen doing so.
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    d.EofChar = 0x1A;
    return d;
}

}  // namespace

struct SimSerialApi::Impl {
    // Something on its way from the host to the device: a byte, or a line event (rate, DTR, RTS)
    // that travels behind the bytes written before it, as on a USB port, where a completed write
    // has reached the unit. Times are worked out when the byte is written; one pump event per
    // port delivers the queue in order, so the clock's queue stays short however long the stream.
    struct H2dItem {
        Micros arrival;
        std::int64_t startNs;  // bytes: when it begins on the line
        std::int64_t doneNs;   // bytes: when it has been clocked out
        std::uint8_t byte;
        bool control;  // a line event: the next of the port's queued controls
    };
    struct D2hItem {
        Micros arrival;
        std::uint8_t byte;
    };
    // A line event on its way: what the trace (and a hang-up trigger) sees of it, and its effect.
    struct Control {
        TraceEvent::Kind kind;
        std::uint32_t value;
        std::function<void()> apply;
    };

    struct Port final : DeviceLink {
        Impl* impl = nullptr;
        std::u16string name;
        SimDevice* device = nullptr;
        bool busy = false;

        // Host side.
        bool open = false;
        Handle handle = platform::kNullHandle;
        std::uint32_t baud = kFreshBaud;  // as the host set it; kept across closes like a driver does
        platform::Dcb dcb = FreshDcb(kFreshBaud);
        platform::CommTimeouts timeouts{};
        std::uint32_t inCap = kDefaultQueue, outCap = kDefaultQueue;
        bool dtr = false, rts = false;
        std::uint32_t errors = 0;
        bool overrunNoted = false;
        std::deque<std::uint8_t> input;

        // Host -> device.
        std::deque<H2dItem> h2d;
        std::deque<Control> controls;  // the line events in h2d, in order
        std::size_t h2dBytes = 0;  // byte items in h2d
        std::int64_t txFreeNs = 0;
        std::uint64_t h2dGen = 0;  // a pump event of an older generation does nothing
        Micros h2dPumpAt = -1;     // when the live pump event runs, -1 when none

        // What the device has been told.
        bool devOpen = false;
        std::uint32_t devBaud = kFreshBaud;

        // Device -> host.
        std::deque<D2hItem> d2h;
        std::int64_t devFreeNs = 0;
        std::uint64_t d2hGen = 0;
        bool d2hPumping = false;

        // Unplugging: the unit is gone (the port cannot be opened), and the open handle with it.
        bool unplugged = false;
        bool dead = false;
        Micros hungUpAt = -1;
        WirePredicate trigger;
        std::uint64_t hangAtGen = 0;  // a timed hang-up of an older generation does nothing

        Scheduler& Sched() override { return impl->clock; }
        void SendToHost(std::span<const std::uint8_t> bytes) override;
        std::uint32_t HostBaud() const override { return devBaud; }
        bool HostOpen() const override { return devOpen; }

        Micros LastH2dArrival() const { return h2d.empty() ? -1 : h2d.back().arrival; }
    };

    Impl(SimSerialApi& o, VirtualClock& c) : owner(o), clock(c) {}

    SimSerialApi& owner;
    VirtualClock& clock;
    std::vector<std::unique_ptr<Port>> ports;
    std::set<Step> failing;
    std::set<std::uint32_t> refused;
    bool failWrites = false, failFlush = false, failDtr = false, failClose = false;
    Micros latency = 1000;
    bool wireTime = true;
    Handle nextHandle = 0x5A10;
    int createCalls = 0, readCalls = 0;

    WireTrace& Trace() { return owner.trace_; }

    Port* Find(const std::u16string& name) const {
        for (auto& p : ports)
            if (SameName(p->name, name)) return p.get();
        return nullptr;
    }
    Port* ByHandle(Handle h) {
        if (h == platform::kNullHandle || h == platform::INVALID_HANDLE_VALUE) return nullptr;
        for (auto& p : ports)
            if (p->open && p->handle == h) return p.get();
        return nullptr;
    }
    // An open handle whose unit is still there.
    Port* Live(Handle h) {
        Port* p = ByHandle(h);
        return p && !p->dead ? p : nullptr;
    }
    Port* AnyOpen() const {
        for (auto& p : ports)
            if (p->open) return p.get();
        return nullptr;
    }

    void Note(TraceEvent::Kind k, std::uint32_t value, std::string note = {}) {
        Trace().Add(TraceEvent{k, clock.NowUs(), 0, value, std::move(note)});
    }

    // --- host -> device ---

    void ArmH2d(Port& p) {
        if (p.h2d.empty()) return;
        const Micros t = p.h2d.front().arrival;
        if (p.h2dPumpAt >= 0 && p.h2dPumpAt <= t) return;
        p.h2dPumpAt = t;
        Port* pp = &p;
        const std::uint64_t gen = ++p.h2dGen;
        clock.At(t, [pp, gen] {
            if (pp->h2dGen == gen) pp->impl->PumpH2d(*pp);
        });
    }

    void PumpH2d(Port& p) {
        p.h2dPumpAt = -1;
        const Micros now = clock.NowUs();
        while (!p.h2d.empty() && p.h2d.front().arrival <= now) {
            const H2dItem it = p.h2d.front();
            if (it.control) {
                const Control& c = p.controls.front();
                if (Triggered(p, TraceEvent{c.kind, now, 0, c.value, {}})) return;
                p.h2d.pop_front();
                std::function<void()> fn = std::move(p.controls.front().apply);
                p.controls.pop_front();
                fn();
            } else {
                TraceEvent e;
                e.kind = TraceEvent::Kind::HostToDevice;
                e.time = now;
                e.byte = it.byte;
                if (Triggered(p, e)) return;
                p.h2d.pop_front();
                --p.h2dBytes;
                Trace().AddByte(TraceEvent::Kind::HostToDevice, now, it.byte);
                p.device->OnByteFromHost(it.byte);
            }
        }
        ArmH2d(p);
    }

    // Bytes written but not yet fully clocked out: what fills the output queue.
    std::size_t Unsent(const Port& p) const {
        // Only the few bytes still within the USB latency sit ahead of the unsent ones.
        const std::int64_t nowNs = clock.NowUs() * 1000;
        std::size_t sent = 0;
        for (const H2dItem& it : p.h2d) {
            if (it.control) continue;
            if (it.doneNs > nowNs) break;
            ++sent;
        }
        return p.h2dBytes - sent;
    }
    // When the oldest unsent byte will have left, or -1 when none is unsent.
    Micros NextRoom(const Port& p) const {
        const std::int64_t nowNs = clock.NowUs() * 1000;
        for (const H2dItem& it : p.h2d)
            if (!it.control && it.doneNs > nowNs) return CeilUs(it.doneNs);
        return -1;
    }

    // Puts one host byte on the line, paced at the rate in force when it was written.
    void Transmit(Port& p, std::uint8_t b) {
        const std::int64_t startNs = std::max(clock.NowUs() * 1000, p.txFreeNs);
        const std::int64_t doneNs = startNs + (wireTime ? ByteNs(p.baud) : 0);
        p.txFreeNs = doneNs;
        const Micros arrival = std::max(CeilUs(doneNs) + latency, p.LastH2dArrival());
        p.h2d.push_back(H2dItem{arrival, startNs, doneNs, b, false});
        ++p.h2dBytes;
        ArmH2d(p);
    }

    // A line event reaches the device at once when nothing is on its way, else behind the bytes.
    // False when the port hung up on it.
    bool SendControl(Port& p, TraceEvent::Kind kind, std::uint32_t value, std::function<void()> apply) {
        if (p.h2d.empty()) {
            if (Triggered(p, TraceEvent{kind, clock.NowUs(), 0, value, {}})) return false;
            apply();
            return true;
        }
        p.h2d.push_back(H2dItem{p.LastH2dArrival(), 0, 0, 0, true});
        p.controls.push_back(Control{kind, value, std::move(apply)});
        return true;
    }

    // Drops host bytes not yet begun; line events among them still go, in order.
    void PurgeOutput(Port& p) {
        const std::int64_t nowNs = clock.NowUs() * 1000;
        std::deque<H2dItem> kept;
        Micros last = clock.NowUs();
        std::int64_t freeNs = nowNs;
        for (H2dItem& it : p.h2d) {
            if (!it.control && it.startNs > nowNs) {
                --p.h2dBytes;
                continue;
            }
            if (it.control) {
                it.arrival = std::max(last, clock.NowUs());
            } else {
                last = it.arrival;
                freeNs = std::max(freeNs, it.doneNs);
            }
            kept.push_back(it);
        }
        p.h2d.swap(kept);
        p.txFreeNs = freeNs;
        p.h2dPumpAt = -1;
        ++p.h2dGen;
        ArmH2d(p);
    }

    // Runs the clock until the host's output has fully reached the device.
    void Drain(Port& p) {
        while (!p.h2d.empty()) {
            if (!clock.RunNext(kForever)) break;
        }
    }

    bool SetDtr(Port& p, bool on) {
        if (p.dtr == on) return true;
        p.dtr = on;
        return SendControl(p, TraceEvent::Kind::Dtr, on ? 1 : 0, [this, &p, on] {
            Note(TraceEvent::Kind::Dtr, on ? 1 : 0);
            p.device->OnDtr(on);
        });
    }
    bool SetRts(Port& p, bool on) {
        if (p.rts == on) return true;
        p.rts = on;
        return SendControl(p, TraceEvent::Kind::Rts, on ? 1 : 0, [this, &p, on] {
            Note(TraceEvent::Kind::Rts, on ? 1 : 0);
            p.device->OnRts(on);
        });
    }

    // --- unplugging ---

    // Runs the port's trigger on an event about to happen; true when the port hung up on it.
    bool Triggered(Port& p, const TraceEvent& e) {
        if (!p.trigger) return false;
        if (!p.trigger(e)) return false;
        HangUp(p);
        return true;
    }

    void HangUp(Port& p) {
        p.trigger = nullptr;
        ++p.hangAtGen;
        if (p.unplugged) return;
        p.unplugged = true;
        p.hungUpAt = clock.NowUs();
        Note(TraceEvent::Kind::Note, 0, "unplugged");
        // Whatever is on its way in either direction, or waiting to be read, is gone.
        p.h2d.clear();
        p.controls.clear();
        p.h2dBytes = 0;
        ++p.h2dGen;
        p.h2dPumpAt = -1;
        p.d2h.clear();
        ++p.d2hGen;
        p.d2hPumping = false;
        p.input.clear();
        p.errors = 0;
        if (p.open) p.dead = true;
        if (p.devOpen) {
            p.devOpen = false;
            p.device->OnHostClose();
        }
    }

    // --- device -> host ---

    void ArmD2h(Port& p) {
        if (p.d2hPumping || p.d2h.empty()) return;
        p.d2hPumping = true;
        Port* pp = &p;
        const std::uint64_t gen = p.d2hGen;
        clock.At(p.d2h.front().arrival, [pp, gen] {
            if (pp->d2hGen == gen) pp->impl->PumpD2h(*pp);
        });
    }

    void PumpD2h(Port& p) {
        p.d2hPumping = false;
        const Micros now = clock.NowUs();
        while (!p.d2h.empty() && p.d2h.front().arrival <= now) {
            TraceEvent e;
            e.kind = TraceEvent::Kind::DeviceToHost;
            e.time = now;
            e.byte = p.d2h.front().byte;
            if (Triggered(p, e)) return;
            Land(p, p.d2h.front().byte);
            p.d2h.pop_front();
        }
        ArmD2h(p);
    }

    // A device byte lands in the host's input queue, or is lost when the queue is full.
    void Land(Port& p, std::uint8_t b) {
        Trace().AddByte(TraceEvent::Kind::DeviceToHost, clock.NowUs(), b);
        if (p.input.size() >= p.inCap) {
            p.errors |= kCeRxOver;
            if (!p.overrunNoted) Note(TraceEvent::Kind::Note, 0, "input queue overrun, bytes lost");
            p.overrunNoted = true;
            return;
        }
        p.input.push_back(b);
    }

    // A line error with fAbortOnError set fails reads and writes until ClearCommError.
    bool Aborted(const Port& p) const { return p.errors != 0 && p.dcb.fAbortOnError != 0; }
};

void SimSerialApi::Impl::Port::SendToHost(std::span<const std::uint8_t> bytes) {
    // Nobody listens on a closed port: what the device sends then is lost.
    if (!open || !devOpen) return;
    const std::int64_t nowNs = impl->clock.NowUs() * 1000;
    const std::int64_t byteNs = impl->wireTime ? ByteNs(devBaud) : 0;
    for (std::uint8_t b : bytes) {
        devFreeNs = std::max(nowNs, devFreeNs) + byteNs;
        Micros arrival = CeilUs(devFreeNs) + impl->latency;
        if (!d2h.empty()) arrival = std::max(arrival, d2h.back().arrival);
        d2h.push_back(D2hItem{arrival, b});
    }
    impl->ArmD2h(*this);
}

SimSerialApi::SimSerialApi(VirtualClock& clock) : clock_(clock), impl_(std::make_unique<Impl>(*this, clock)) {}

// Events still queued on the clock refer to the ports: the clock must not run after this.
SimSerialApi::~SimSerialApi() = default;

void SimSerialApi::AddPort(const std::u16string& name, SimDevice& device) {
    if (Impl::Port* p = impl_->Find(name)) {
        if (!p->open) {
            p->device = &device;
            device.Attach(*p);
        }
        return;
    }
    auto p = std::make_unique<Impl::Port>();
    p->impl = impl_.get();
    p->name = name;
    p->device = &device;
    device.Attach(*p);
    impl_->ports.push_back(std::move(p));
}

void SimSerialApi::SetPortBusy(const std::u16string& name, bool busy) {
    if (Impl::Port* p = impl_->Find(name)) p->busy = busy;
}

void SimSerialApi::FailStep(Step step, bool fail) {
    if (fail)
        impl_->failing.insert(step);
    else
        impl_->failing.erase(step);
}

void SimSerialApi::RefuseBaud(std::uint32_t baud, bool refuse) {
    if (refuse)
        impl_->refused.insert(baud);
    else
        impl_->refused.erase(baud);
}

void SimSerialApi::FailWrites(bool fail) { impl_->failWrites = fail; }
void SimSerialApi::FailFlush(bool fail) { impl_->failFlush = fail; }
void SimSerialApi::FailDtr(bool fail) { impl_->failDtr = fail; }
void SimSerialApi::FailClose(bool fail) { impl_->failClose = fail; }
void SimSerialApi::SetUsbLatencyMicros(Micros us) { impl_->latency = us < 0 ? 0 : us; }
void SimSerialApi::SetWireTime(bool on) { impl_->wireTime = on; }

void SimSerialApi::HangUp(const std::u16string& name) {
    if (Impl::Port* p = impl_->Find(name)) impl_->HangUp(*p);
}

void SimSerialApi::HangUpAt(const std::u16string& name, Micros t) {
    Impl::Port* p = impl_->Find(name);
    if (!p) return;
    const std::uint64_t gen = p->hangAtGen;
    clock_.At(t, [this, p, gen] {
        if (p->hangAtGen == gen) impl_->HangUp(*p);
    });
}

void SimSerialApi::HangUpWhen(const std::u16string& name, WirePredicate pred) {
    if (Impl::Port* p = impl_->Find(name)) p->trigger = std::move(pred);
}

namespace {
bool IsByte(TraceEvent::Kind k) { return k == TraceEvent::Kind::HostToDevice || k == TraceEvent::Kind::DeviceToHost; }
}  // namespace

SimSerialApi::WirePredicate SimSerialApi::NthByte(TraceEvent::Kind dir, std::uint64_t n) {
    return NthByteAfter(dir, {}, dir, n);
}

SimSerialApi::WirePredicate SimSerialApi::NthByteAfter(TraceEvent::Kind patternDir, std::vector<std::uint8_t> pattern,
                                                       TraceEvent::Kind countDir, std::uint64_t n) {
    struct State {
        std::vector<std::uint8_t> pattern;
        std::deque<std::uint8_t> window;  // the latest bytes of patternDir, as long as the pattern
        bool seen = false;
        std::uint64_t count = 0;
    };
    auto st = std::make_shared<State>();
    st->pattern = std::move(pattern);
    st->seen = st->pattern.empty();
    return [st, patternDir, countDir, n](const TraceEvent& e) {
        if (!IsByte(e.kind)) return false;
        if (!st->seen) {
            if (e.kind != patternDir) return false;
            st->window.push_back(e.byte);
            if (st->window.size() > st->pattern.size()) st->window.pop_front();
            st->seen = std::equal(st->window.begin(), st->window.end(), st->pattern.begin(), st->pattern.end());
            return false;  // the pattern's own bytes are not counted
        }
        return e.kind == countDir && ++st->count == n;
    };
}

SimSerialApi::WirePredicate SimSerialApi::FlashPacket(std::uint64_t k, std::uint64_t offset) {
    return NthByteAfter(TraceEvent::Kind::HostToDevice, {0xD5, 0x00, 0x00, 0x01, 0x00}, TraceEvent::Kind::HostToDevice,
                        258 * k + offset + 1);
}

void SimSerialApi::Replug(const std::u16string& name) {
    if (Impl::Port* p = impl_->Find(name)) p->unplugged = false;
}

bool SimSerialApi::IsUnplugged(const std::u16string& name) const {
    const Impl::Port* p = impl_->Find(name);
    return p && p->unplugged;
}

Micros SimSerialApi::HangUpTime(const std::u16string& name) const {
    const Impl::Port* p = impl_->Find(name);
    return p ? p->hungUpAt : -1;
}

int SimSerialApi::CreateFileCalls() const { return impl_->createCalls; }
int SimSerialApi::ReadFileCalls() const { return impl_->readCalls; }

std::uint32_t SimSerialApi::CurrentBaud() const {
    const Impl::Port* p = impl_->AnyOpen();
    return p ? p->baud : 0;
}
bool SimSerialApi::IsPortOpen() const { return impl_->AnyOpen() != nullptr; }
bool SimSerialApi::Dtr() const {
    const Impl::Port* p = impl_->AnyOpen();
    return p && p->dtr;
}
bool SimSerialApi::Rts() const {
    const Impl::Port* p = impl_->AnyOpen();
    return p && p->rts;
}

platform::Dcb SimSerialApi::AppliedDcb() const {
    const Impl::Port* p = impl_->AnyOpen();
    return p ? p->dcb : platform::Dcb{};
}
platform::CommTimeouts SimSerialApi::AppliedTimeouts() const {
    const Impl::Port* p = impl_->AnyOpen();
    return p ? p->timeouts : platform::CommTimeouts{};
}
std::uint32_t SimSerialApi::InputQueueSize() const {
    const Impl::Port* p = impl_->AnyOpen();
    return p ? p->inCap : 0;
}
std::uint32_t SimSerialApi::OutputQueueSize() const {
    const Impl::Port* p = impl_->AnyOpen();
    return p ? p->outCap : 0;
}

platform::Handle SimSerialApi::CreateFileW(const std::u16string& path, std::uint32_t access, std::uint32_t shareMode,
                                           std::uint32_t creationDisposition, std::uint32_t flags) {
    (void)access;
    (void)shareMode;
    (void)creationDisposition;
    (void)flags;
    ++impl_->createCalls;
    static const std::u16string kPrefix = u"\\\\.\\";
    if (impl_->failing.count(Step::CreateFile)) return platform::INVALID_HANDLE_VALUE;
    if (path.size() <= kPrefix.size() || path.compare(0, kPrefix.size(), kPrefix) != 0)
        return platform::INVALID_HANDLE_VALUE;
    const std::u16string name = path.substr(kPrefix.size());
    if (name.find_first_of(u"/\\") != std::u16string::npos) return platform::INVALID_HANDLE_VALUE;
    Impl::Port* p = impl_->Find(name);
    if (!p || p->busy || p->open || p->unplugged) return platform::INVALID_HANDLE_VALUE;

    p->open = true;
    p->dead = false;
    p->handle = impl_->nextHandle;
    impl_->nextHandle += 4;
    p->dcb = FreshDcb(p->baud);
    p->timeouts = {};
    p->inCap = p->outCap = kDefaultQueue;
    p->errors = 0;
    p->overrunNoted = false;
    p->input.clear();
    p->dtr = p->rts = false;
    p->devBaud = p->baud;
    p->devOpen = true;
    impl_->Note(TraceEvent::Kind::Open, p->baud);
    p->device->OnHostOpen(p->baud);
    return p->handle;
}

bool SimSerialApi::SetupComm(platform::Handle h, std::uint32_t inQueue, std::uint32_t outQueue) {
    Impl::Port* p = impl_->Live(h);
    if (!p || impl_->failing.count(Step::SetupComm)) return false;
    if (inQueue) p->inCap = inQueue;
    if (outQueue) p->outCap = outQueue;
    return true;
}

bool SimSerialApi::GetCommState(platform::Handle h, platform::Dcb& dcb) {
    Impl::Port* p = impl_->Live(h);
    if (!p || impl_->failing.count(Step::GetCommState)) return false;
    dcb = p->dcb;
    return true;
}

bool SimSerialApi::SetCommState(platform::Handle h, const platform::Dcb& dcb) {
    Impl::Port* p = impl_->Live(h);
    if (!p || impl_->failing.count(Step::SetCommState)) return false;
    if (dcb.BaudRate == 0 || impl_->refused.count(dcb.BaudRate)) return false;
    p->dcb = dcb;
    if (dcb.BaudRate != p->baud) {
        const std::uint32_t oldBaud = p->baud, newBaud = dcb.BaudRate;
        p->baud = newBaud;
        if (!impl_->SendControl(*p, TraceEvent::Kind::LineRate, newBaud, [this, p, oldBaud, newBaud] {
                impl_->Note(TraceEvent::Kind::LineRate, newBaud, "from " + std::to_string(oldBaud));
                p->devBaud = newBaud;
                p->device->OnLineRate(oldBaud, newBaud);
            }))
            return false;
    }
    return impl_->SetDtr(*p, dcb.fDtrControl != platform::DTR_CONTROL_DISABLE) &&
           impl_->SetRts(*p, dcb.fRtsControl != platform::RTS_CONTROL_DISABLE);
}

bool SimSerialApi::SetCommTimeouts(platform::Handle h, const platform::CommTimeouts& timeouts) {
    Impl::Port* p = impl_->Live(h);
    if (!p || impl_->failing.count(Step::SetCommTimeouts)) return false;
    p->timeouts = timeouts;
    return true;
}

bool SimSerialApi::ReadFile(platform::Handle h, std::uint8_t* buffer, std::uint32_t count, std::uint32_t* read) {
    ++impl_->readCalls;
    if (read) *read = 0;
    Impl::Port* p = impl_->Live(h);
    if (!p || impl_->Aborted(*p)) return false;
    if (count == 0) return true;
    if (!buffer) return false;

    const platform::CommTimeouts& to = p->timeouts;
    const Micros start = clock_.NowUs();
    std::uint32_t got = 0;
    auto take = [&] {
        while (got < count && !p->input.empty()) {
            buffer[got++] = p->input.front();
            p->input.pop_front();
        }
    };
    take();

    // Windows' special cases: return at once with what is there, or wait only for a first byte.
    Micros deadline = kForever;
    bool firstByteOnly = false;
    if (to.ReadIntervalTimeout == kMaxDword) {
        if (to.ReadTotalTimeoutMultiplier == 0 && to.ReadTotalTimeoutConstant == 0) {
            if (read) *read = got;
            return true;
        }
        if (to.ReadTotalTimeoutMultiplier == kMaxDword && to.ReadTotalTimeoutConstant != 0 &&
            to.ReadTotalTimeoutConstant != kMaxDword) {
            firstByteOnly = true;
            deadline = start + static_cast<Micros>(to.ReadTotalTimeoutConstant) * 1000;
        }
    }
    if (!firstByteOnly && (to.ReadTotalTimeoutMultiplier != 0 || to.ReadTotalTimeoutConstant != 0)) {
        const Micros ms = static_cast<Micros>(to.ReadTotalTimeoutConstant) +
                          static_cast<Micros>(to.ReadTotalTimeoutMultiplier) * count;
        deadline = start + ms * 1000;
    }
    const bool interval = !firstByteOnly && to.ReadIntervalTimeout != 0 && to.ReadIntervalTimeout != kMaxDword;
    Micros lastByte = start;

    while (got < count && !(firstByteOnly && got > 0)) {
        Micros limit = deadline;
        if (interval && got > 0) limit = std::min(limit, lastByte + static_cast<Micros>(to.ReadIntervalTimeout) * 1000);
        const std::uint32_t before = got;
        if (!clock_.RunNext(limit)) {
            // Nothing more due before the time-out: time runs out. With no time-out at all and
            // nothing left that could ever send, give up rather than wait for ever.
            if (limit < kForever) clock_.AdvanceTo(limit);
            take();
            break;
        }
        if (p->dead) {
            // Unplugged under us: what was taken stays, the rest is gone.
            if (read) *read = got;
            return false;
        }
        take();
        if (got != before) lastByte = clock_.NowUs();
        if (!p->open) break;  // closed under us by an event
    }
    if (read) *read = got;
    return true;
}

bool SimSerialApi::WriteFile(platform::Handle h, const std::uint8_t* buffer, std::uint32_t count,
                             std::uint32_t* written) {
    if (written) *written = 0;
    Impl::Port* p = impl_->Live(h);
    if (!p || impl_->failWrites || impl_->Aborted(*p)) return false;
    if (count == 0) return true;
    if (!buffer) return false;

    const platform::CommTimeouts& to = p->timeouts;
    Micros deadline = kForever;
    if (to.WriteTotalTimeoutMultiplier != 0 || to.WriteTotalTimeoutConstant != 0)
        deadline = clock_.NowUs() + (static_cast<Micros>(to.WriteTotalTimeoutConstant) +
                                   static_cast<Micros>(to.WriteTotalTimeoutMultiplier) * count) *
                                      1000;
    std::uint32_t done = 0;
    auto put = [&] {
        const std::size_t unsent = impl_->Unsent(*p);
        std::size_t room = unsent < p->outCap ? p->outCap - unsent : 0;
        for (; room > 0 && done < count; --room) impl_->Transmit(*p, buffer[done++]);
    };
    put();
    // A full output queue blocks the writer, as the driver would, until room or the time-out.
    while (done < count && p->open) {
        const Micros room = impl_->NextRoom(*p);
        const Micros until = room < 0 ? deadline : std::min(room, deadline);
        if (until >= kForever) break;
        clock_.AdvanceTo(until);
        if (p->dead) {
            if (written) *written = done;
            return false;
        }
        put();
        if (clock_.NowUs() >= deadline) break;
    }
    if (written) *written = done;
    return true;
}

bool SimSerialApi::PurgeComm(platform::Handle h, std::uint32_t flags) {
    Impl::Port* p = impl_->Live(h);
    if (!p) return false;
    if (flags & (platform::PURGE_RXCLEAR | platform::PURGE_RXABORT)) p->input.clear();
    if (flags & (platform::PURGE_TXCLEAR | platform::PURGE_TXABORT)) impl_->PurgeOutput(*p);
    impl_->Note(TraceEvent::Kind::Purge, flags);
    return true;
}

bool SimSerialApi::ClearCommError(platform::Handle h, std::uint32_t* errors, platform::ComStat* stat) {
    Impl::Port* p = impl_->ByHandle(h);
    if (p && p->dead) {
        // The unit is gone, and so is everything it sent: nothing to report.
        if (errors) *errors = 0;
        if (stat) *stat = platform::ComStat{};
        return false;
    }
    if (!p) return false;
    if (errors) *errors = p->errors;
    p->errors = 0;
    p->overrunNoted = false;
    if (stat) {
        *stat = platform::ComStat{};
        stat->cbInQue = static_cast<std::uint32_t>(p->input.size());
        stat->cbOutQue = static_cast<std::uint32_t>(impl_->Unsent(*p));
    }
    return true;
}

bool SimSerialApi::EscapeCommFunction(platform::Handle h, std::uint32_t function) {
    Impl::Port* p = impl_->Live(h);
    if (!p) return false;
    switch (function) {
        case platform::SETDTR:
        case platform::CLRDTR:
            if (impl_->failDtr) return false;
            return impl_->SetDtr(*p, function == platform::SETDTR);
        case platform::SETRTS:
        case platform::CLRRTS:
            return impl_->SetRts(*p, function == platform::SETRTS);
        default:
            return false;
    }
}

bool SimSerialApi::FlushFileBuffers(platform::Handle h) {
    Impl::Port* p = impl_->Live(h);
    if (!p || impl_->failFlush) return false;
    impl_->Drain(*p);
    return !p->dead;  // the unit may go while the output drains
}

bool SimSerialApi::CloseHandle(platform::Handle h) {
    Impl::Port* p = impl_->ByHandle(h);
    if (!p) return false;
    if (!p->dead) {
        // What was written still reaches the device before the lines drop, as a completed write
        // would have on a USB port. (The handle of a unit that is gone has nothing left to send.)
        impl_->Drain(*p);
        impl_->SetDtr(*p, false);
        impl_->SetRts(*p, false);
    }
    p->open = false;
    p->dead = false;
    p->handle = platform::kNullHandle;
    p->dtr = p->rts = false;
    // Bytes still on their way to the host are lost.
    p->d2h.clear();
    ++p->d2hGen;
    p->d2hPumping = false;
    p->input.clear();
    const bool tell = p->devOpen;  // a unit that is gone was told when it went
    p->devOpen = false;
    impl_->Note(TraceEvent::Kind::Close, 0);
    if (tell) p->device->OnHostClose();
    // A failing close still releases the port, as Windows does with a handle it closes.
    return !impl_->failClose;
}

}  // namespace sim
