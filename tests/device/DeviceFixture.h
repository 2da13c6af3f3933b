// Shared test rig for the device object: virtual clock, simulated serial line, a registry that
// lists the unit's port, an in-memory WMI and a counting message pump; plus a small scripted
// unit that answers '*' frames with canned bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/PemsatTovrel.h"
#include "platform/MemoryRegistry.h"
#include "platform/MemoryWmi.h"
#include "platform/Platform.h"
#include "sim/SimSerialApi.h"
#include "sim/VirtualClock.h"

namespace devtest {

using Bytes = std::vector<std::uint8_t>;

// Counts ProcessMessages calls and the virtual time of each.
class CountingPump : public platform::MessagePump {
public:
    explicit CountingPump(sim::VirtualClock& clock) : clock_(clock) {}
    void ProcessMessages() override {
        times.push_back(clock_.Now().us);
        if (hook) hook();
    }
    int Count() const { return static_cast<int>(times.size()); }
    std::vector<std::int64_t> times;
    std::function<void()> hook;

private:
    sim::VirtualClock& clock_;
};

// Registry entries as the port search reads them: a CDC unit ("USB\VID_04D8&PID_C9B5\...")
// on the named port, or an FTDI converter 0403/6001 listed under SERIALCOMM.
void ListCdcPort(platform::MemoryRegistry& registry, const std::u16string& port = u"COM3");
void ListFtdiPort(platform::MemoryRegistry& registry, const std::u16string& port = u"COM4");

// The whole platform bundle on the simulator.
struct Rig {
    Rig();
    ~Rig();

    void ListCdcPort(const std::u16string& port = u"COM3") { devtest::ListCdcPort(registry, port); }
    void ListFtdiPort(const std::u16string& port = u"COM4") { devtest::ListFtdiPort(registry, port); }
    // The device answers on the named port (it must outlive the rig's serial API).
    void Attach(sim::SimDevice& device, const std::u16string& port = u"COM3");

    // Bytes sent to the device since the last ClearTrace.
    Bytes Sent() { return serial.Trace().HostToDevice(); }
    void ClearTrace() { serial.Trace().Clear(); }
    std::int64_t NowUs() { return clock.Now().us; }

    sim::VirtualClock clock;
    sim::SimSerialApi serial{clock};
    platform::MemoryRegistry registry;
    platform::MemoryWmi wmi;
    CountingPump pump{clock};
    platform::Platform platform{serial, registry, wmi, clock, pump};
};

// A unit model for tests: collects '*' frames and answers each with bytes a test chose. It
// enters command mode when the line rate changes away from 300 baud, unless told to answer
// always; "*b" leaves command mode.
class ScriptedUnit : public sim::SimDevice {
public:
    using Answer = std::function<Bytes(const Bytes& frame)>;

    // Per-letter replies, used when no answer function is set for the letter.
    std::map<char, Bytes> replies;
    std::map<char, Answer> answers;
    bool answerAlways = false;          // no command-mode signal needed
    sim::Micros replyDelayUs = 2000;    // from a frame's last byte to the reply
    bool commandMode = false;
    std::vector<Bytes> frames;          // frames received in command mode

    // Sends bytes towards the host after a delay (stray bytes, unsolicited answers).
    void SendLater(sim::Micros delayUs, Bytes bytes);
    // Sends one byte every periodUs, count times, starting after delayUs.
    void Stream(sim::Micros delayUs, sim::Micros periodUs, int count, std::uint8_t value = 0x55);

    void OnHostOpen(std::uint32_t baud) override;
    void OnHostClose() override;
    void OnLineRate(std::uint32_t oldBaud, std::uint32_t newBaud) override;
    void OnByteFromHost(std::uint8_t b) override;

private:
    static std::size_t FrameLength(char letter);
    Bytes partial_;
};

// Check bytes as the unit keeps them: 0xAA XOR the block, for blocks 0, 1, 2 and (size >= 256) 3.
void FillEepromChecks(Bytes& image);
// An image of size bytes with a few marked bytes, correct check bytes and the given release.
Bytes MakeEeprom(std::size_t size, std::uint8_t releaseLetter = 'a', std::uint8_t releaseNumber = 2);

// A small text form of bytes for failure messages.
std::string Hex(const Bytes& bytes);

}  // namespace devtest
