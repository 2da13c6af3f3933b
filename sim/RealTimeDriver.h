// The simulated far end in real time, for a program that reaches it through the simulation
// serial backend rather than a pty (the Windows demo). The driver hands out a platform clock and
// a serial API that keep the virtual clock in step with a real monotonic one: before each call
// the virtual clock runs up to the real time (the events that fell due meanwhile run then), and
// a call that moved virtual time ahead (a read that waited for its bytes or ran into its
// time-out, a flush) returns only once real time has caught up. So Now() is the real time since
// the driver was made, Sleep sleeps for real, and a read takes as long as it would on a line.
// One thread: the program's calls drive the simulation, nothing runs between them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Clock.h"
#include "platform/SerialApi.h"
#include "sim/SimDevice.h"
#include "sim/VirtualClock.h"

namespace sim {

class RealTimeDriver {
public:
    // A monotonic clock in microseconds, and a sleep for at least the given microseconds.
    using RealNow = std::function<Micros()>;
    using RealSleep = std::function<void(Micros)>;

    // On the standard library's steady clock and sleep.
    RealTimeDriver(VirtualClock& clock, platform::SerialApi& serial);
    RealTimeDriver(VirtualClock& clock, platform::SerialApi& serial, RealNow now, RealSleep sleep);
    ~RealTimeDriver();
    RealTimeDriver(const RealTimeDriver&) = delete;
    RealTimeDriver& operator=(const RealTimeDriver&) = delete;

    platform::Clock& Clock();
    platform::SerialApi& Serial();

    // Real time since the driver was made.
    Micros RealElapsed() const;
    // Runs the virtual clock up to the real time.
    void CatchUp();
    // Waits in real time until real time has reached the virtual clock.
    void WaitForVirtual();

    struct Parts;

private:
    VirtualClock& clock_;
    RealNow now_;
    RealSleep sleep_;
    Micros realStart_ = 0;
    Micros virtualStart_ = 0;
    std::unique_ptr<Parts> parts_;
};

}  // namespace sim
