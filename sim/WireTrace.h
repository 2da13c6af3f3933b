// Every byte in each direction with its time, and every line change, as the simulated line saw them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/SimDevice.h"

namespace sim {

struct TraceEvent {
    enum class Kind { HostToDevice, DeviceToHost, Open, Close, LineRate, Dtr, Rts, Purge, Note };
    Kind kind = Kind::Note;
    Micros time = 0;       // when the event happened (a byte: when it finished arriving)
    std::uint8_t byte = 0; // for the two byte kinds
    std::uint32_t value = 0;  // line rate, or 0/1 for Dtr/Rts
    std::string note;
};

class WireTrace {
public:
    void Add(TraceEvent e) { events_.push_back(std::move(e)); }
    // A byte, built in place: a whole upgrade traces every byte.
    void AddByte(TraceEvent::Kind k, Micros time, std::uint8_t byte) {
        TraceEvent& e = events_.emplace_back();
        e.kind = k;
        e.time = time;
        e.byte = byte;
    }
    const std::vector<TraceEvent>& Events() const { return events_; }
    void Clear() { events_.clear(); }
    // The bytes of one direction, in order.
    std::vector<std::uint8_t> HostToDevice() const;
    std::vector<std::uint8_t> DeviceToHost() const;
    // Events of one kind.
    std::vector<TraceEvent> OfKind(TraceEvent::Kind k) const;
    // A readable dump, for failure messages.
    std::string Dump(std::size_t maxEvents = 200) const;

private:
    std::vector<TraceEvent> events_;
};

}  // namespace sim
