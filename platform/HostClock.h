// The host's clock: std::chrono::steady_clock for the time and every span, so a change of the
// wall clock can neither shorten nor stretch a deadline. Where the Windows design reads the
// local time, we read this monotonic time instead; only spans and deadlines are ever made of it.
#pragma once

#include "platform/Clock.h"

namespace platform {

class HostClock : public Clock {
public:
    TimePoint Now() override;
    void Sleep(std::uint32_t milliseconds) override;
};

}  // namespace platform
