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

    // Scheduler
    Micros Now() const override;
    void At(Micros t, std::function<void()> fn) override;

    // Runs due events in order until time t, then sets the time to t.
    void AdvanceTo(Micros t);
    void Advance(Micros d) { AdvanceTo(nowUs_ + d); }
    // Runs events until pred() holds or time limit is reached; returns pred().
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
