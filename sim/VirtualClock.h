// Virtual time for tests: a discrete-event scheduler that is also the platform clock. Sleep and
// blocking reads advance it, running every event that falls due on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

#include "platform/Clock.h"
#include "sim/SimDevice.h"

namespace sim {

class VirtualClock : public platform::Clock, public Scheduler {
public:
    VirtualClock();
    ~VirtualClock() override;

    // platform::Clock
    platform::TimePoint Now() override;
    void Sleep(std::uint32_t milliseconds) override;

    // Scheduler. On a non-const VirtualClock, Now() picks the platform one; NowUs() is the same
    // time in microseconds.
    Micros Now() const override;
    Micros NowUs() const { return nowUs_; }
    void At(Micros t, std::function<void()> fn) override;

    // Runs due events in order until time t, then sets the time to t. Events that events schedule
    // for a time up to t run in the same call. May be called from inside an event (an event that
    // sleeps, say): the inner call runs events up to its own target; time never goes backwards.
    void AdvanceTo(Micros t);
    // Runs the next event if it falls due at or before limit (moving time to it); false if none.
    bool RunNext(Micros limit);
    void Advance(Micros d) { AdvanceTo(nowUs_ + d); }
    // Runs events until pred() holds or the time reaches limit (an absolute time); returns pred().
    // pred() is checked before the first event and after each one.
    bool RunUntil(const std::function<bool()>& pred, Micros limit);
    // Time of the next pending event, or -1.
    Micros NextEventTime() const;
    std::size_t PendingEvents() const { return queue_.size(); }

    // Hook run on every Sleep, before time moves (a test's message pump, for example).
    std::function<void(std::uint32_t)> OnSleep;

private:
    struct Event {
        Micros t;
        std::uint64_t seq;
        std::function<void()> fn;
    };
    struct Later {
        bool operator()(const Event& a, const Event& b) const { return a.t != b.t ? a.t > b.t : a.seq > b.seq; }
    };
    std::priority_queue<Event, std::vector<Event>, Later> queue_;
    Micros nowUs_ = 0;
    std::uint64_t seq_ = 0;
};

}  // namespace sim
