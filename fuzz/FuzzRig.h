// Shared parts of the fuzz targets: a reader that takes typed values off the fuzz input, the
// check that stops a run with a message, and a device object on a simulated line in virtual time
// whose far end is a scripted device, so that no real time passes however long a wait would be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "device/PemsatTovrel.h"
#include "platform/MemoryRegistry.h"
#include "platform/MemoryWmi.h"
#include "platform/MessagePump.h"
#include "platform/Platform.h"
#include "sim/ScriptedDevice.h"
#include "sim/SimSerialApi.h"
#include "sim/VirtualClock.h"

namespace fuzzrig {

using Bytes = std::vector<std::uint8_t>;

// A broken expectation is a finding: say what broke and abort, so libFuzzer keeps the input.
[[noreturn]] void Fail(const char* file, int line, const std::string& what);
#define FUZZ_CHECK(cond, what)                                    \
    do {                                                          \
        if (!(cond)) ::fuzzrig::Fail(__FILE__, __LINE__, (what)); \
    } while (0)

// Takes values off the front of the input; past its end every value reads as zero.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t Left() const { return size_ - pos_; }
    bool Empty() const { return pos_ >= size_; }
    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    bool Bool() { return (Byte() & 1) != 0; }
    std::uint16_t U16() {
        const std::uint16_t lo = Byte();
        return static_cast<std::uint16_t>(lo | (Byte() << 8));
    }
    std::uint32_t U32() {
        const std::uint32_t lo = U16();
        return lo | (static_cast<std::uint32_t>(U16()) << 16);
    }
    // A value in [0, n) (n > 0).
    std::size_t Below(std::size_t n) { return Byte() % n; }
    // Up to max bytes, the count taken first.
    Bytes Block(std::size_t max) {
        std::size_t n = Byte();
        if (max < 255) n %= max + 1;
        return Take(n);
    }
    Bytes Take(std::size_t n) {
        if (n > Left()) n = Left();
        Bytes out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }
    Bytes Rest() { return Take(Left()); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Message processing that costs a little virtual time: the NMEA wait polls without sleeping, and
// on a virtual clock time moves only when something moves it.
class TickPump : public platform::MessagePump {
public:
    explicit TickPump(sim::VirtualClock& clock) : clock_(clock) {}
    void ProcessMessages() override {
        ++calls;
        clock_.Advance(costUs);
    }
    sim::Micros costUs = 500;
    long calls = 0;

private:
    sim::VirtualClock& clock_;
};

// The platform bundle on the simulator, with one port "COM7" served by a scripted device.
struct Line {
    Line();
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // A device object with its port open at baud, as a connected unit leaves it; the set-up
    // traffic has settled and is forgotten.
    PemsatTovrel& OpenDevice(std::uint32_t baud);
    // Lets queued bytes and line events land.
    void Settle(sim::Micros us);
    sim::Micros NowUs() const { return clock.NowUs(); }
    Bytes SentToDevice() { return serial.Trace().HostToDevice(); }

    sim::VirtualClock clock;
    sim::SimSerialApi serial{clock};
    platform::MemoryRegistry registry;
    platform::MemoryWmi wmi;
    TickPump pump{clock};
    platform::Platform platform{serial, registry, wmi, clock, pump};
    sim::ScriptedDevice device;
    std::unique_ptr<PemsatTovrel> dev;
};

// Text helpers.
std::string Hex(const Bytes& bytes);
std::string Printable(const std::string& s);
std::string Utf8(const std::u16string& s);
// "0123456789ABCDEF"[...], upper case, width digits.
std::u16string HexText(std::uint32_t value, int width);
std::u16string DecText(std::uint32_t value);

}  // namespace fuzzrig
