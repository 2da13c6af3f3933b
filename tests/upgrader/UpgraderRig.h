// Test rig for the window and its procedure: the platform bundle on the virtual clock, a
// registry listing the unit's port, stand-in images, and the window itself; plus records of the
// progress bar and of the device calls as the wire shows them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "images/Images.h"
#include "platform/MemoryRegistry.h"
#include "platform/MemoryWmi.h"
#include "platform/Platform.h"
#include "sim/ModuleScenario.h"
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
    // With an image table over other images (smaller ones, for runs by the hundred); they must
    // outlive the rig.
    explicit Rig(const images::ImageSet& images);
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

// Small stand-ins for the image table, for runs by the hundred and runs in real time: firmware
// of 700, 600, 1000 and 513 bytes (rows 1 to 4; three or four packets) and agents of 7 and 12
// words in place of the 7048- and 5946-word ones. Deterministic bytes.
const images::ImageSet& SmallImages();
// The module that matches row 2, with a flash of 64 KiB, which every small image fits (a module
// is made for every run of a table, and a 2 MiB flash is most of such a run's cost).
sim::ModuleScenario SmallRowTwoModule();

// Lists a USB CDC unit on the port in the registry, as the usbser driver would.
void ListUnit(platform::MemoryRegistry& registry, const std::u16string& port);

// The last line of every ending of a run: the identification's, the version gate's,
// pass-through's, the module query's and the image table's; the handshake's own lines; the
// "Operation failed" lines of the four agent steps (the agent upload, the agent's start, the
// memory block, the flash write); and success.
const std::set<std::u16string>& EndingLastLines();

// The most a whole run over the small images may take, in ms, when every wait runs to its end:
// reads give up after 1000 ms + 2 ms a byte, the waits for a reply and for "$PMTK705" and the
// handshake end by the clock, and the sleeps are fixed. Figured for the small table's largest
// agent (12 words: blocks of 5, 5, 1, 1) and image (4 packets).
namespace road {
constexpr int Read(int n) { return 1000 + 2 * n; }
constexpr int kStatusQuery = Read(2);  // after a NAK
constexpr int kWaitForReply = 400 + 6 * 100;  // 400 ms, then polls of 100 ms, six at the most
constexpr int kConnect = 250 + kWaitForReply + Read(6) + Read(1) + kStatusQuery  // "*a"
                         + Read(129) + kStatusQuery;                              // "*g"
constexpr int kPassThrough = Read(2) + Read(1) + kStatusQuery + 100;             // "*k", "*b"
constexpr int kModuleQuery = 1000;                                                // "$PMTK705"
constexpr int kToBootRom = 100 + 1000 + 100 + 100;  // reset, "$PMTK180", the switch to 57600
constexpr int kHandshakeTries = 10000 + 40;  // the ten seconds of 0xA0, and the last try's pause
constexpr int kHandshake = kHandshakeTries + 3 * Read(1);  // then F5, AF, FA
constexpr int kAgent = Read(1) + 2 * Read(4)          // CMD_Write16, address, count
                       + 2 * Read(10) + 2 * Read(2)   // its blocks
                       + Read(1) + 2 * Read(4) + Read(2);  // CMD_Checksum16 and its answer
constexpr int kJumpAndSync = Read(1) + Read(4) + Read(20);
constexpr int kMemBlock = 2 * Read(1);
constexpr int kWriteData = 2 * Read(1) + 4 * 2 * Read(1) + 2 * Read(1);  // each packet once sent again
constexpr int kLeave = 300 + kWaitForReply + Read(1) + kStatusQuery;
constexpr int kClosing = 1000 + 100 + 1000 + kLeave + 500 + Read(1) + kStatusQuery + 100;  // success
// The PC's own bytes on the wire (at a rate as low as 300 baud, from a garbled divisor) and the
// rig's message processing, 1 ms a call.
constexpr int kWireAndPump = 3000;
}  // namespace road
constexpr int kSmallRoadMaxMs = road::kConnect + road::kPassThrough + road::kModuleQuery + road::kToBootRom +
                                road::kHandshake + road::kAgent + road::kJumpAndSync + road::kMemBlock +
                                road::kWriteData + road::kClosing + road::kWireAndPump;

// Text helpers for failure messages.
std::string Utf8(const std::u16string& s);
std::string Dump(const Lines& lines);
std::string Hex(const Bytes& bytes);
// The bytes of the stand-in agent files as host-order words.
std::vector<std::uint16_t> Words(images::Image stored);

}  // namespace upgtest
