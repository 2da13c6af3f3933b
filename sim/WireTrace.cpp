/*
 * Pulls one direction's bytes or one kind's events out of the recorded trace, and turns the trace
 * into text for failure messages. Dump prints only the last maxEvents events, puts up to 16
 * consecutive bytes of one direction on each line, and stamps every line with the time in
 * milliseconds. Other events show their value, except Close and Note, followed by their note.
 */
#include "sim/WireTrace.h"

#include <cstdio>

namespace sim {

namespace {

// Keeps only the byte field of each matching event, in trace order.
std::vector<std::uint8_t> BytesOf(const std::vector<TraceEvent>& events, TraceEvent::Kind k) {
    std::vector<std::uint8_t> out;
    for (const TraceEvent& e : events)
        if (e.kind == k) out.push_back(e.byte);
    return out;
}

const char* KindName(TraceEvent::Kind k) {
    switch (k) {
        case TraceEvent::Kind::HostToDevice: return "H>D";
        case TraceEvent::Kind::DeviceToHost: return "D>H";
        case TraceEvent::Kind::Open: return "open";
        case TraceEvent::Kind::Close: return "close";
        case TraceEvent::Kind::LineRate: return "rate";
        case TraceEvent::Kind::Dtr: return "dtr";
        case TraceEvent::Kind::Rts: return "rts";
        case TraceEvent::Kind::Purge: return "purge";
        case TraceEvent::Kind::Note: return "note";
    }
    return "?";
}

// Only these two kinds are grouped into runs of bytes in Dump.
bool IsByte(TraceEvent::Kind k) { return k == TraceEvent::Kind::HostToDevice || k == TraceEvent::Kind::DeviceToHost; }

}  // namespace

std::vector<std::uint8_t> WireTrace::HostToDevice() const { return BytesOf(events_, TraceEvent::Kind::HostToDevice); }

std::vector<std::uint8_t> WireTrace::DeviceToHost() const { return BytesOf(events_, TraceEvent::Kind::DeviceToHost); }

std::vector<TraceEvent> WireTrace::OfKind(TraceEvent::Kind k) const {
    std::vector<TraceEvent> out;
    for (const TraceEvent& e : events_)
        if (e.kind == k) out.push_back(e);
    return out;
}

// The last maxEvents events (the end is where a failing run went wrong); runs of bytes in one
// direction share a line, stamped with the time of their first byte.
std::string WireTrace::Dump(std::size_t maxEvents) const {
    std::string out;
    std::size_t first = 0;
    // With 250 events and maxEvents 200, first is 50 and the header reads "... 50 earlier events".
    if (events_.size() > maxEvents) {
        first = events_.size() - maxEvents;
        out += "... " + std::to_string(first) + " earlier events\n";
    }
    char buf[64];
    std::size_t run = 0;  // bytes on the current line
    for (std::size_t i = first; i < events_.size(); ++i) {
        const TraceEvent& e = events_[i];
        // run > 0 means a line began at or after first, so events_[i - 1] is in range; a 17th
        // byte, a change of direction or any other event starts a new line.
        const bool continues = IsByte(e.kind) && run > 0 && run < 16 && events_[i - 1].kind == e.kind;
        if (continues) {
            std::snprintf(buf, sizeof buf, " %02X", e.byte);
            out += buf;
            ++run;
            continue;
        }
        // Ends the previous line; the first printed line gets no newline, since the header already
        // ends in one.
        if (run > 0 || i > first) out += '\n';
        run = 0;
        // Times are in microseconds: 1234567 prints as "1234.567 ms".
        std::snprintf(buf, sizeof buf, "%12.3f ms %-5s", static_cast<double>(e.time) / 1000.0, KindName(e.kind));
        out += buf;
        if (IsByte(e.kind)) {
            std::snprintf(buf, sizeof buf, " %02X", e.byte);
            out += buf;
            run = 1;
        } else {
            if (e.kind != TraceEvent::Kind::Close && e.kind != TraceEvent::Kind::Note) out += " " + std::to_string(e.value);
            if (!e.note.empty()) out += " " + e.note;
        }
    }
    if (!events_.empty()) out += '\n';
    return out;
}

}  // namespace sim
