// The clock seam on the Windows performance counter, for the Windows build: a monotonic time for
// every deadline and span, as on Linux, and Sleep. Sleep waits at least the time asked: should
// the system wake it early by the timer's granularity, it sleeps the rest.
#pragma once

#include <cstdint>

#include "platform/Clock.h"

namespace platform {

class WinClock : public Clock {
public:
    WinClock();
    TimePoint Now() override;
    void Sleep(std::uint32_t milliseconds) override;

private:
    std::int64_t frequency_ = 1;  // counts a second
};

}  // namespace platform
