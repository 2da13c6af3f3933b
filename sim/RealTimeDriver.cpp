/*
 * Wraps the simulation's clock and serial backend so that virtual time follows a real monotonic
 * clock. Each wrapped call first runs the virtual clock up to the real time elapsed since
 * construction (CatchUp). It then does its work on the inner object, and if that work moved
 * virtual time past real time, it sleeps until real time gets there (WaitForVirtual). The
 * real-to-virtual mapping is fixed at construction as virtualStart_ plus real elapsed time. The
 * references handed out by Clock() and Serial() point into Parts, so they are valid only while the
 * driver lives.
 */
#include "sim/RealTimeDriver.h"

#include <chrono>
#include <thread>
#include <type_traits>
#include <utility>

namespace sim {
namespace {

// Only differences of this value are used (against realStart_), so where the steady clock's epoch
// lies does not matter.
Micros SteadyNow() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SteadySleep(Micros us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

// The time is the virtual clock's, after it has been brought up to the real time.
class PacedClock : public platform::Clock {
public:
    PacedClock(RealTimeDriver& driver, VirtualClock& clock) : driver_(driver), clock_(clock) {}
    // Catching up first means a caller that only polls Now(), with no serial calls, still sees
    // virtual time pass at the real rate.
    platform::TimePoint Now() override {
        driver_.CatchUp();
        return clock_.Now();
    }
    void Sleep(std::uint32_t milliseconds) override {
        driver_.CatchUp();
        // Example: after catch-up the virtual clock reads 2,000,000 us; a 15 ms sleep gives until
        // = 2,015,000, and WaitForVirtual then blocks for about 15 ms of real time.
        const Micros until = clock_.NowUs() + static_cast<Micros>(milliseconds) * 1000;
        // The virtual clock runs to the end of the sleep, as its own Sleep would, and real time
        // follows.
        clock_.AdvanceTo(until);
        driver_.WaitForVirtual();
        // A second catch-up absorbs any real time by which the sleep overshot, so the next Now()
        // is not behind the wall clock.
        driver_.CatchUp();
    }

private:
    RealTimeDriver& driver_;
    VirtualClock& clock_;
};

// Each call on the simulation backend, between a catch-up and a wait.
class PacedSerial : public platform::SerialApi {
public:
    PacedSerial(RealTimeDriver& driver, platform::SerialApi& inner) : driver_(driver), inner_(inner) {}

    platform::Handle CreateFileW(const std::u16string& path, std::uint32_t access, std::uint32_t shareMode,
                                 std::uint32_t creationDisposition, std::uint32_t flags) override {
        return Paced([&] { return inner_.CreateFileW(path, access, shareMode, creationDisposition, flags); });
    }
    bool SetupComm(platform::Handle h, std::uint32_t inQueue, std::uint32_t outQueue) override {
        return Paced([&] { return inner_.SetupComm(h, inQueue, outQueue); });
    }
    bool GetCommState(platform::Handle h, platform::Dcb& dcb) override {
        return Paced([&] { return inner_.GetCommState(h, dcb); });
    }
    bool SetCommState(platform::Handle h, const platform::Dcb& dcb) override {
        return Paced([&] { return inner_.SetCommState(h, dcb); });
    }
    bool SetCommTimeouts(platform::Handle h, const platform::CommTimeouts& timeouts) override {
        return Paced([&] { return inner_.SetCommTimeouts(h, timeouts); });
    }
    bool ReadFile(platform::Handle h, std::uint8_t* buffer, std::uint32_t count, std::uint32_t* read) override {
        return Paced([&] { return inner_.ReadFile(h, buffer, count, read); });
    }
    bool WriteFile(platform::Handle h, const std::uint8_t* buffer, std::uint32_t count,
                   std::uint32_t* written) override {
        return Paced([&] { return inner_.WriteFile(h, buffer, count, written); });
    }
    bool PurgeComm(platform::Handle h, std::uint32_t flags) override {
        return Paced([&] { return inner_.PurgeComm(h, flags); });
    }
    bool ClearCommError(platform::Handle h, std::uint32_t* errors, platform::ComStat* stat) override {
        return Paced([&] { return inner_.ClearCommError(h, errors, stat); });
    }
    bool EscapeCommFunction(platform::Handle h, std::uint32_t function) override {
        return Paced([&] { return inner_.EscapeCommFunction(h, function); });
    }
    bool FlushFileBuffers(platform::Handle h) override {
        return Paced([&] { return inner_.FlushFileBuffers(h); });
    }
    bool CloseHandle(platform::Handle h) override {
        return Paced([&] { return inner_.CloseHandle(h); });
    }

private:
    // The order is what keeps the two clocks in step. Catching up first lets the inner backend see
    // everything due by now. Waiting afterwards makes a call that advanced virtual time, such as a
    // read that waited or timed out, take that long for real. The inner result, including failure,
    // is returned unchanged.
    template <class Call>
    std::invoke_result_t<Call> Paced(Call call) {
        driver_.CatchUp();
        auto result = call();
        driver_.WaitForVirtual();
        return result;
    }

    RealTimeDriver& driver_;
    platform::SerialApi& inner_;
};

}  // namespace

struct RealTimeDriver::Parts {
    Parts(RealTimeDriver& driver, VirtualClock& clock, platform::SerialApi& serial)
        : pacedClock(driver, clock), pacedSerial(driver, serial) {}
    PacedClock pacedClock;
    PacedSerial pacedSerial;
};

RealTimeDriver::RealTimeDriver(VirtualClock& clock, platform::SerialApi& serial)
    : RealTimeDriver(clock, serial, SteadyNow, SteadySleep) {}

RealTimeDriver::RealTimeDriver(VirtualClock& clock, platform::SerialApi& serial, RealNow now, RealSleep sleep)
    : clock_(clock), now_(std::move(now)), sleep_(std::move(sleep)) {
    // Both origins are taken at the same moment. Example: a virtual clock at 500 us at
    // construction, and 1,000 us of real time later, CatchUp maps to 1,500 us.
    realStart_ = now_();
    virtualStart_ = clock_.NowUs();
    parts_ = std::make_unique<Parts>(*this, clock, serial);
}

RealTimeDriver::~RealTimeDriver() = default;

platform::Clock& RealTimeDriver::Clock() { return parts_->pacedClock; }
platform::SerialApi& RealTimeDriver::Serial() { return parts_->pacedSerial; }

Micros RealTimeDriver::RealElapsed() const { return now_() - realStart_; }

void RealTimeDriver::CatchUp() {
    // The clock only moves forward. When virtual time is already ahead (after a read that waited),
    // it is left alone until real time reaches it.
    const Micros real = virtualStart_ + RealElapsed();
    if (real > clock_.NowUs()) clock_.AdvanceTo(real);
}

void RealTimeDriver::WaitForVirtual() {
    // A sleep may end early by the system's timer granularity: sleep the rest.
    for (Micros ahead = clock_.NowUs() - (virtualStart_ + RealElapsed()); ahead > 0;
         ahead = clock_.NowUs() - (virtualStart_ + RealElapsed()))
        sleep_(ahead);
}

}  // namespace sim
