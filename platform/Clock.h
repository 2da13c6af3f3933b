// Time services: the current time, spans, and Sleep. The host uses a monotonic clock for all of
// them, so a wall-clock jump can neither shorten nor stretch a deadline.
#pragma once

#include <compare>
#include <cstdint>

namespace platform {

// A point in time, in microseconds of the clock's own epoch.
struct TimePoint {
    std::int64_t us = 0;
    friend bool operator==(TimePoint, TimePoint) = default;
    friend auto operator<=>(TimePoint, TimePoint) = default;
};

inline TimePoint IncMilliSecond(TimePoint t, std::int64_t ms) { return TimePoint{t.us + ms * 1000}; }

// The span between two times in seconds, never negative (like the run-time library's SecondSpan).
inline double SecondSpan(TimePoint a, TimePoint b) {
    const std::int64_t d = a.us > b.us ? a.us - b.us : b.us - a.us;
    return static_cast<double>(d) / 1e6;
}

inline std::int64_t MilliSecondsBetween(TimePoint a, TimePoint b) {
    const std::int64_t d = a.us > b.us ? a.us - b.us : b.us - a.us;
    return d / 1000;
}

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint Now() = 0;
    virtual void Sleep(std::uint32_t milliseconds) = 0;
};

// The run-time library's stopwatch, on a Clock.
class Stopwatch {
public:
    explicit Stopwatch(Clock& clock) : clock_(clock) {}
    void Start() {
        if (!running_) { started_ = clock_.Now(); running_ = true; }
    }
    void Stop() {
        if (running_) { elapsedUs_ += clock_.Now().us - started_.us; running_ = false; }
    }
    void Reset() { elapsedUs_ = 0; running_ = false; }
    std::int64_t ElapsedMilliseconds() const {
        std::int64_t us = elapsedUs_;
        if (running_) us += clock_.Now().us - started_.us;
        return us / 1000;
    }
    bool IsRunning() const { return running_; }

private:
    Clock& clock_;
    TimePoint started_{};
    std::int64_t elapsedUs_ = 0;
    bool running_ = false;
};

}  // namespace platform
