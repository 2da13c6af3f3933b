// A small scripted unit for the pass-through, NMEA and raw-byte tests, and the bench that puts a
// PemsatTovrel on it in virtual time. The script answers byte patterns from the host with fixed
// bytes after a delay, can echo, and can push bytes towards the host at chosen times.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/PemsatTovrel.h"
#include "platform/MemoryRegistry.h"
#include "platform/MemoryWmi.h"
#include "platform/MessagePump.h"
#include "platform/Platform.h"
#include "sim/SimSerialApi.h"
#include "sim/VirtualClock.h"

namespace passtest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class PassScript : public sim::SimDevice {
public:
    struct Rule {
        Bytes trigger;      // fires when the bytes received since the last rule end with this
        std::size_t extra;  // ... and this many more bytes have come (command arguments)
        Bytes reply;
        sim::Micros delayUs;
        bool once;
        bool used = false;
    };

    // Answers trigger (plus `extra` argument bytes) with reply, delayUs after the last byte.
    void On(const Bytes& trigger, const Bytes& reply, std::size_t extra = 0, sim::Micros delayUs = 2000,
            bool once = false) {
        rules_.push_back(Rule{trigger, extra, reply, delayUs, once});
    }
    // Sends every byte back; map may change it (return nullopt-like -1 to swallow it).
    void Echo(std::function<int(std::uint8_t, std::size_t)> map = nullptr) {
        echo_ = true;
        echoMap_ = std::move(map);
    }
    // Pushes bytes towards the host at virtual time t (paced by the line).
    void EmitAt(sim::Micros t, const Bytes& bytes) {
        link_->Sched().At(t, [this, bytes] { link_->SendToHost(bytes); });
    }
    void EmitAfter(sim::Micros delay, const Bytes& bytes) { EmitAt(link_->Sched().Now() + delay, bytes); }
    void EmitNow(const Bytes& bytes) { link_->SendToHost(bytes); }

    const Bytes& Received() const { return received_; }
    void ClearReceived() { received_.clear(); pending_.clear(); }

    void OnByteFromHost(std::uint8_t b) override {
        received_.push_back(b);
        if (echo_) {
            const int out = echoMap_ ? echoMap_(b, echoed_) : b;
            ++echoed_;
            if (out >= 0) link_->SendToHost(Bytes{static_cast<std::uint8_t>(out)});
        }
        pending_.push_back(b);
        if (armed_) {
            if (--armedLeft_ == 0) Fire(*armed_);
            return;
        }
        for (Rule& r : rules_) {
            if (r.once && r.used) continue;
            if (pending_.size() < r.trigger.size()) continue;
            if (!std::equal(r.trigger.begin(), r.trigger.end(), pending_.end() - r.trigger.size())) continue;
            if (r.extra == 0) {
                Fire(r);
            } else {
                armed_ = &r;
                armedLeft_ = r.extra;
            }
            return;
        }
    }

private:
    void Fire(Rule& r) {
        armed_ = nullptr;
        pending_.clear();
        r.used = true;
        if (r.reply.empty()) return;
        link_->Sched().After(r.delayUs, [this, reply = r.reply] { link_->SendToHost(reply); });
    }

    std::vector<Rule> rules_;
    Rule* armed_ = nullptr;
    std::size_t armedLeft_ = 0;
    Bytes received_, pending_;
    bool echo_ = false;
    std::function<int(std::uint8_t, std::size_t)> echoMap_;
    std::size_t echoed_ = 0;
};

// The window's message processing, costing a little virtual time: the NMEA wait polls without
// sleeping, and on a virtual clock time moves only when something moves it.
class TickPump : public platform::MessagePump {
public:
    explicit TickPump(sim::VirtualClock& clock) : clock_(clock) {}
    void ProcessMessages() override {
        ++calls;
        if (hook) hook();
        clock_.Advance(costUs);
    }
    int calls = 0;
    sim::Micros costUs = 100;
    std::function<void()> hook;

private:
    sim::VirtualClock& clock_;
};

// Forwards to the simulated serial API and records what the port object asked of it: each
// write's size, flushes, modem-line calls; it can fail the n-th write and give every read a cost.
class SpySerial : public platform::SerialApi {
public:
    SpySerial(platform::SerialApi& inner, sim::VirtualClock& clock) : inner_(inner), clock_(clock) {}

    std::vector<std::uint32_t> writes;
    int flushes = 0;
    int reads = 0;
    std::vector<std::uint32_t> escapes;
    int failWriteNumber = 0;     // 1-based write to fail (0: none)
    sim::Micros readCostUs = 0;  // virtual time each read takes after it returns

    platform::Handle CreateFileW(const std::u16string& path, std::uint32_t access, std::uint32_t shareMode,
                                 std::uint32_t creationDisposition, std::uint32_t flags) override {
        return inner_.CreateFileW(path, access, shareMode, creationDisposition, flags);
    }
    bool SetupComm(platform::Handle h, std::uint32_t in, std::uint32_t out) override {
        return inner_.SetupComm(h, in, out);
    }
    bool GetCommState(platform::Handle h, platform::Dcb& dcb) override { return inner_.GetCommState(h, dcb); }
    bool SetCommState(platform::Handle h, const platform::Dcb& dcb) override { return inner_.SetCommState(h, dcb); }
    bool SetCommTimeouts(platform::Handle h, const platform::CommTimeouts& t) override {
        return inner_.SetCommTimeouts(h, t);
    }
    bool ReadFile(platform::Handle h, std::uint8_t* buffer, std::uint32_t count, std::uint32_t* read) override {
        ++reads;
        const bool ok = inner_.ReadFile(h, buffer, count, read);
        if (readCostUs > 0) clock_.Advance(readCostUs);
        return ok;
    }
    bool WriteFile(platform::Handle h, const std::uint8_t* buffer, std::uint32_t count,
                   std::uint32_t* written) override {
        writes.push_back(count);
        if (failWriteNumber > 0 && static_cast<int>(writes.size()) == failWriteNumber) {
            if (written) *written = 0;
            return false;
        }
        return inner_.WriteFile(h, buffer, count, written);
    }
    bool PurgeComm(platform::Handle h, std::uint32_t flags) override { return inner_.PurgeComm(h, flags); }
    bool ClearCommError(platform::Handle h, std::uint32_t* errors, platform::ComStat* stat) override {
        return inner_.ClearCommError(h, errors, stat);
    }
    bool EscapeCommFunction(platform::Handle h, std::uint32_t function) override {
        escapes.push_back(function);
        return inner_.EscapeCommFunction(h, function);
    }
    bool FlushFileBuffers(platform::Handle h) override {
        ++flushes;
        return inner_.FlushFileBuffers(h);
    }
    bool CloseHandle(platform::Handle h) override { return inner_.CloseHandle(h); }

    void Reset() {
        writes.clear();
        escapes.clear();
        flushes = 0;
        reads = 0;
    }

private:
    platform::SerialApi& inner_;
    sim::VirtualClock& clock_;
};

// Lists a USB CDC unit (04D8:C9B5) on the named port, as the USB serial driver's keys show it.
inline bool ListUnitPort(platform::MemoryRegistry& registry, const std::string& port) {
    const std::string text =
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum]\n"
        "\"Count\"=dword:00000001\n"
        "\"0\"=\"USB\\\\VID_04D8&PID_C9B5\\\\7&1F00A2&0&1\"\n\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_04D8&PID_C9B5\\7&1F00A2&0&1\\"
        "Device Parameters]\n"
        "\"PortName\"=\"" + port + "\"\n";
    return registry.LoadRegText(text);
}

// One device object on a scripted unit behind port COM7, opened directly (no registry search)
// and flagged as a connected binary-protocol unit.
struct PassBench {
    sim::VirtualClock clock;
    sim::SimSerialApi sim{clock};
    SpySerial serial{sim, clock};
    platform::MemoryRegistry registry;
    platform::MemoryWmi wmi;
    TickPump pump{clock};
    platform::Platform platform{serial, registry, wmi, clock, pump};
    PassScript unit;
    std::unique_ptr<PemsatTovrel> dev;

    PassBench() {
        sim.AddPort(u"COM7", unit);
        dev = std::make_unique<PemsatTovrel>(platform);
    }
    ~PassBench() {
        // Leave the scripted unit alone on the way out: no "*b" from the destructor.
        dev->Connected = false;
        if (dev->Port->IsOpen) dev->Port->Close();
        dev.reset();
    }

    // Opens the port at baud as Connect would leave a binary unit: in command mode at 9600.
    bool OpenBinary(std::uint32_t baud = 9600, bool canSwitch = true) {
        if (!dev->Port->OpenPort(u"COM7", baud)) return false;
        dev->Connected = true;
        dev->BinaryLinkUp = true;
        dev->CanSwitchBaud = canSwitch;
        dev->CommandBaud = baud;
        Settle();
        return true;
    }
    // Lets every queued line event and byte land, and forgets the set-up traffic.
    void Settle() {
        clock.Advance(50'000);
        sim.Trace().Clear();
        serial.Reset();
        unit.ClearReceived();
    }

    Bytes Sent() { return sim.Trace().HostToDevice(); }
    sim::Micros Now() const { return static_cast<const sim::Scheduler&>(clock).Now(); }
};

}  // namespace passtest
