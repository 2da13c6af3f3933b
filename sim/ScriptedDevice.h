// A small scripted device model for testing the drivers: canned replies to byte patterns, an echo
// mode, and a record of every line event and byte it saw. Runs on either driver.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "sim/SimDevice.h"

namespace sim {

class ScriptedDevice : public SimDevice {
public:
    struct Seen {
        enum class Kind { Open, Close, LineRate, Dtr, Rts };
        Kind kind;
        Micros time;
        std::uint32_t a = 0;  // open: rate; rate change: old rate; Dtr/Rts: 0 or 1
        std::uint32_t b = 0;  // rate change: new rate
    };

    // When the bytes received end with `when`, send `reply` after `delay`.
    void Reply(std::vector<std::uint8_t> when, std::vector<std::uint8_t> reply, Micros delay = 0);
    // Sends every byte received straight back.
    void SetEcho(bool on) { echo_ = on; }
    // Called for each byte from the host, after the rules.
    std::function<void(std::uint8_t)> OnByte;

    // Sends now, or after a delay, through the driver.
    void Send(std::span<const std::uint8_t> bytes);
    void SendAfter(Micros delay, std::vector<std::uint8_t> bytes);

    const std::vector<std::uint8_t>& Received() const { return received_; }
    const std::vector<Micros>& ReceivedTimes() const { return receivedTimes_; }
    const std::vector<Seen>& Events() const { return events_; }
    std::vector<Seen> EventsOf(Seen::Kind k) const;
    DeviceLink* Link() const { return link_; }
    void ClearRecord();

    void OnHostOpen(std::uint32_t baud) override;
    void OnHostClose() override;
    void OnLineRate(std::uint32_t oldBaud, std::uint32_t newBaud) override;
    void OnDtr(bool on) override;
    void OnRts(bool on) override;
    void OnByteFromHost(std::uint8_t b) override;

private:
    struct Rule {
        std::vector<std::uint8_t> when;
        std::vector<std::uint8_t> reply;
        Micros delay;
    };
    Micros Now() const { return link_ ? link_->Sched().Now() : 0; }
    void Record(Seen::Kind k, std::uint32_t a, std::uint32_t b = 0) { events_.push_back(Seen{k, Now(), a, b}); }

    std::vector<Rule> rules_;
    bool echo_ = false;
    std::vector<std::uint8_t> received_;
    std::vector<Micros> receivedTimes_;
    std::vector<Seen> events_;
};

}  // namespace sim
