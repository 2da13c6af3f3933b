// Test rig for the window and its procedure: the platform bundle on the virtual clock, a
// registry listing the unit's port, stand-in images, and the window itself; plus records of the
// progress bar and of the device calls as the wire shows them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "images/Images.h"
#include "platform/MemoryRegistry.h"
#include "platform/MemoryWmi.h"
#include "platform/Platform.h"
#include "sim/SimSerialApi.h"
#include "sim/VirtualClock.h"
#include "upgrader/TForm1.h"
#include "upgrader/UpgradeTargets.h"

namespace upgtest {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::u16string>;

// Counts ProcessMessages calls; a test may hook them (to close the window mid-run, say). Message
// processing takes time on a real desktop; costUs lets virtual time pass in it, so that bytes
// already on their way arrive meanwhile.
class HookPump : public platform::MessagePump {
public:
    explicit HookPump(sim::VirtualClock& clock) : clock_(clock) {}
    void ProcessMessages() override {
        ++count;
        if (costUs > 0) clock_.Advance(costUs);
        if (hook) hook();
    }
    int count = 0;
    sim::Micros costUs = 0;
    std::function<void()> hook;

private:
    sim::VirtualClock& clock_;
};

// The simulated serial API with two more faults: the n-th write from the moment it is armed fails;
// and an unplugged USB port, on which every call fails at once and ClearCommError leaves the
// caller's status as it was (as Windows does for a vanished device).
class WriteGate : public platform::SerialApi {
public:
    explicit WriteGate(sim::SimSerialApi& inner) : inner_(inner) {}
    // failAt 1 fails the next WriteFile; 0 disarms.
    void FailWrite(int failAt) {
        failAt_ = failAt;
        writes_ = 0;
    }
    int writes() const { return writes_; }
    void Unplug() { unplugged_ = true; }
    // Runs after every ReadFile that reached the port.
    std::function<void()> afterRead;

    platform::Handle CreateFileW(const std::u16string& path, std::uint32_t access, std::uint32_t shareMode,
                                 std::uint32_t creationDisposition, std::uint32_t flags) override {
        return inner_.CreateFileW(path, access, shareMode, creationDisposition, flags);
    }
    bool SetupComm(platform::Handle h, std::uint32_t in, std::uint32_t out) override { return inner_.SetupComm(h, in, out); }
    bool GetCommState(platform::Handle h, platform::Dcb& dcb) override { return inner_.GetCommState(h, dcb); }
    bool SetCommState(platform::Handle h, const platform::Dcb& dcb) override { return inner_.SetCommState(h, dcb); }
    bool SetCommTimeouts(platform::Handle h, const platform::CommTimeouts& t) override {
        return inner_.SetCommTimeouts(h, t);
    }
    bool ReadFile(platform::Handle h, std::uint8_t* b, std::uint32_t n, std::uint32_t* read) override {
        if (unplugged_) {
            if (read) *read = 0;
            return false;
        }
        const bool ok = inner_.ReadFile(h, b, n, read);
        if (afterRead) afterRead();
        return ok;
    }
    bool WriteFile(platform::Handle h, const std::uint8_t* b, std::uint32_t n, std::uint32_t* written) override {
        ++writes_;
        if (unplugged_ || (failAt_ != 0 && writes_ == failAt_)) {
            if (written) *written = 0;
            return false;
        }
        return inner_.WriteFile(h, b, n, written);
    }
    bool PurgeComm(platform::Handle h, std::uint32_t flags) override { return inner_.PurgeComm(h, flags); }
    bool ClearCommError(platform::Handle h, std::uint32_t* e, platform::ComStat* s) override {
        if (unplugged_) return false;
        return inner_.ClearCommError(h, e, s);
    }
    bool EscapeCommFunction(platform::Handle h, std::uint32_t f) override { return inner_.EscapeCommFunction(h, f); }
    bool FlushFileBuffers(platform::Handle h) override { return inner_.FlushFileBuffers(h); }
    bool CloseHandle(platform::Handle h) override { return inner_.CloseHandle(h); }

private:
    sim::SimSerialApi& inner_;
    int failAt_ = 0;
    int writes_ = 0;
    bool unplugged_ = false;
};

struct BarState {
    double min, max, value;
    friend bool operator==(const BarState&, const BarState&) = default;
};

struct Rig {
    Rig();
    ~Rig();

    // Lists a USB CDC unit on the port and serves the port from device.
    void Attach(sim::SimDevice& device, const std::u16string& port = u"COM3");
    // The window, created on first use.
    TForm1& Form();
    // Opens the device's port straight to a device model, for driving single operations.
    bool OpenPortDirect(std::uint32_t baud = 57600, const std::u16string& port = u"COM3");

    Lines MemoLines() { return Form().Memo1.Lines.All(); }
    Bytes Sent() { return serial.Trace().HostToDevice(); }

    sim::VirtualClock clock;
    sim::SimSerialApi serial{clock};
    WriteGate gate{serial};
    platform::MemoryRegistry registry;
    platform::MemoryWmi wmi;
    HookPump pump{clock};
    platform::Platform platform{gate, registry, wmi, clock, pump};
    UpgradeTargets targets{images::BuiltIn()};
    // Every state the progress bar went through, in order.
    std::vector<BarState> bar;

private:
    std::unique_ptr<TForm1> form_;
};

// Text helpers for failure messages.
std::string Utf8(const std::u16string& s);
std::string Dump(const Lines& lines);
std::string Hex(const Bytes& bytes);
// The bytes of the stand-in agent files as host-order words.
std::vector<std::uint16_t> Words(images::Image stored);

}  // namespace upgtest
