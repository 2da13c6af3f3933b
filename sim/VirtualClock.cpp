#include "sim/VirtualClock.h"

#include <utility>

namespace sim {

VirtualClock::VirtualClock() = default;
VirtualClock::~VirtualClock() = default;

platform::TimePoint VirtualClock::Now() { return platform::TimePoint{nowUs_}; }

Micros VirtualClock::Now() const { return nowUs_; }

void VirtualClock::Sleep(std::uint32_t milliseconds) {
    if (OnSleep) OnSleep(milliseconds);
    // Measured from the time after the hook, in case the hook itself moved the clock.
    AdvanceTo(nowUs_ + static_cast<Micros>(milliseconds) * 1000);
}

void VirtualClock::At(Micros t, std::function<void()> fn) {
    // An event in the past runs at the next chance, never moving time backwards.
    if (t < nowUs_) t = nowUs_;
    queue_.push(Event{t, seq_++, std::move(fn)});
}

bool VirtualClock::RunNext(Micros limit) {
    if (queue_.empty() || queue_.top().t > limit) return false;
    // Take the event out before running it: the event may schedule others or advance the clock.
    Event e = std::move(const_cast<Event&>(queue_.top()));
    queue_.pop();
    if (e.t > nowUs_) nowUs_ = e.t;
    e.fn();
    return true;
}

void VirtualClock::AdvanceTo(Micros t) {
    // Re-entrant calls (an event that sleeps or reads) are allowed: the inner call runs events up
    // to its own target, and time never goes backwards, so the outer call simply carries on.
    while (RunNext(t)) {
    }
    if (t > nowUs_) nowUs_ = t;
}

bool VirtualClock::RunUntil(const std::function<bool()>& pred, Micros limit) {
    while (!pred()) {
        if (!RunNext(limit)) {
            if (limit > nowUs_) nowUs_ = limit;
            return pred();
        }
    }
    return true;
}

Micros VirtualClock::NextEventTime() const { return queue_.empty() ? -1 : queue_.top().t; }

}  // namespace sim
