#include "platform/win/WinHeaders.h"
#include "platform/win/WinClock.h"

namespace platform {

WinClock::WinClock() {
    LARGE_INTEGER f;
    // Never fails on Windows XP and later; the guard keeps a division by zero out all the same.
    if (::QueryPerformanceFrequency(&f) && f.QuadPart > 0) frequency_ = f.QuadPart;
}

TimePoint WinClock::Now() {
    LARGE_INTEGER c;
    ::QueryPerformanceCounter(&c);
    // Whole seconds and the rest apart, so the product cannot overflow.
    const std::int64_t seconds = c.QuadPart / frequency_;
    const std::int64_t rest = c.QuadPart % frequency_;
    return TimePoint{seconds * 1000000 + rest * 1000000 / frequency_};
}

void WinClock::Sleep(std::uint32_t milliseconds) {
    const TimePoint end = IncMilliSecond(Now(), milliseconds);
    ::Sleep(milliseconds);
    for (TimePoint now = Now(); now < end; now = Now()) {
        const std::int64_t leftUs = end.us - now.us;
        ::Sleep(static_cast<DWORD>((leftUs + 999) / 1000));
    }
}

}  // namespace platform
