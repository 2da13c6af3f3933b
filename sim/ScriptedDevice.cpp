/*
 * Implements the scripted test model. Each host byte is recorded with its time, echoed if echo is
 * on, and then checked against every reply rule. Line events go into one list stamped with the
 * link scheduler's time, or 0 before Attach. ClearRecord empties the records but keeps the rules.
 */
#include "sim/ScriptedDevice.h"

#include <algorithm>
#include <utility>

namespace sim {

void ScriptedDevice::Reply(std::vector<std::uint8_t> when, std::vector<std::uint8_t> reply, Micros delay) {
    rules_.push_back(Rule{std::move(when), std::move(reply), delay});
}

void ScriptedDevice::Send(std::span<const std::uint8_t> bytes) {
    if (link_) link_->SendToHost(bytes);
}

void ScriptedDevice::SendAfter(Micros delay, std::vector<std::uint8_t> bytes) {
    if (!link_) return;
    // A delay of zero or less sends at once rather than through the scheduler.
    if (delay <= 0) {
        Send(bytes);
        return;
    }
    // The timer captures this, so the device must outlive any reply it has queued.
    link_->Sched().After(delay, [this, bytes = std::move(bytes)] { Send(bytes); });
}

std::vector<ScriptedDevice::Seen> ScriptedDevice::EventsOf(Seen::Kind k) const {
    std::vector<Seen> out;
    for (const Seen& s : events_)
        if (s.kind == k) out.push_back(s);
    return out;
}

void ScriptedDevice::ClearRecord() {
    received_.clear();
    receivedTimes_.clear();
    events_.clear();
}

void ScriptedDevice::OnHostOpen(std::uint32_t baud) { Record(Seen::Kind::Open, baud); }
void ScriptedDevice::OnHostClose() { Record(Seen::Kind::Close, 0); }
void ScriptedDevice::OnLineRate(std::uint32_t oldBaud, std::uint32_t newBaud) {
    Record(Seen::Kind::LineRate, oldBaud, newBaud);
}
void ScriptedDevice::OnDtr(bool on) { Record(Seen::Kind::Dtr, on ? 1 : 0); }
void ScriptedDevice::OnRts(bool on) { Record(Seen::Kind::Rts, on ? 1 : 0); }

void ScriptedDevice::OnByteFromHost(std::uint8_t b) {
    received_.push_back(b);
    receivedTimes_.push_back(Now());
    // The echo is sent before any rule runs, so it goes ahead of a zero-delay reply.
    if (echo_) Send(std::span<const std::uint8_t>(&b, 1));
    // Every rule whose pattern matches the tail of all bytes received so far fires. Overlapping
    // rules can all answer one byte, and a rule fires again each time its pattern recurs. Example:
    // after receiving "xAT", the rule "AT" compares the last two bytes and fires; a rule with an
    // empty pattern never fires.
    for (const Rule& r : rules_) {
        if (r.when.empty() || r.when.size() > received_.size()) continue;
        if (std::equal(r.when.begin(), r.when.end(), received_.end() - static_cast<std::ptrdiff_t>(r.when.size())))
            SendAfter(r.delay, r.reply);
    }
    if (OnByte) OnByte(b);
}

}  // namespace sim
