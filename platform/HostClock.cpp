/*
 * Now reads std::chrono::steady_clock as microseconds since that clock's own epoch, and Sleep
 * blocks the calling thread.
 */
#include "platform/HostClock.h"

#include <chrono>
#include <thread>

namespace platform {

TimePoint HostClock::Now() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return TimePoint{std::chrono::duration_cast<std::chrono::microseconds>(since).count()};
}

void HostClock::Sleep(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace platform
