// The device end of a simulated serial line. A device model (the simulated unit, a scripted
// test model) sees only this: its own scheduler, the line's events, and a way to send bytes back.
// Two drivers carry it: the in-process virtual-clock backend and the real-time pty driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace sim {

using Micros = std::int64_t;

class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual Micros Now() const = 0;
    // Runs fn at time t (or at once if t has passed), on the driver's thread, in time order;
    // events for the same time run in the order they were scheduled.
    virtual void At(Micros t, std::function<void()> fn) = 0;
    void After(Micros delay, std::function<void()> fn) { At(Now() + delay, std::move(fn)); }
};

// What the device sees of the line and of the host's port.
class DeviceLink {
public:
    virtual ~DeviceLink() = default;
    virtual Scheduler& Sched() = 0;
    // Queues bytes towards the host; the driver paces them at the line rate in force.
    virtual void SendToHost(std::span<const std::uint8_t> bytes) = 0;
    // The line rate the host last set (the USB CDC line coding).
    virtual std::uint32_t HostBaud() const = 0;
    virtual bool HostOpen() const = 0;
    // True on drivers that may merge quick successive rate changes into one notice (the pty
    // driver sees only the rate in force when it looks).
    virtual bool CoalescesLineChanges() const { return false; }
    // True on drivers that carry no modem lines (a pty): DTR events never arrive.
    virtual bool HasModemLines() const { return true; }
};

class SimDevice {
public:
    virtual ~SimDevice() = default;
    virtual void Attach(DeviceLink& link) { link_ = &link; }
    virtual void OnHostOpen(std::uint32_t baud) { (void)baud; }
    virtual void OnHostClose() {}
    virtual void OnLineRate(std::uint32_t oldBaud, std::uint32_t newBaud) { (void)oldBaud; (void)newBaud; }
    virtual void OnDtr(bool on) { (void)on; }
    virtual void OnRts(bool on) { (void)on; }
    // One byte from the host, at the time it has fully arrived.
    virtual void OnByteFromHost(std::uint8_t b) { (void)b; }

protected:
    DeviceLink* link_ = nullptr;
};

}  // namespace sim
