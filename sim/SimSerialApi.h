// The simulation backend of the serial API: ports backed by device models on a virtual clock.
// Every byte takes 10 bit times at the line rate in force plus a small USB latency. ReadFile
// blocks in virtual time: it returns when the count has arrived or the total time-out ran out.
// WriteFile queues (8192 bytes) and returns at once unless the queue is full. Line events
// (rate, DTR, RTS) reach the device behind the bytes written before them, as on a USB port
// where a completed write has reached the unit; FlushFileBuffers and CloseHandle wait until
// the output has reached the device. A port opens with DTR and RTS low at the rate it was last
// set to (9600 at first); SetCommState raises or drops them as fDtrControl/fRtsControl say, and
// close drops them. An input overrun sets CE_RXOVER and, with fAbortOnError, fails reads and
// writes until ClearCommError. Names are matched without regard to ASCII case, as on Windows.
// The clock must not run events after this object is gone (they refer to its ports).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "platform/SerialApi.h"
#include "sim/SimDevice.h"
#include "sim/VirtualClock.h"
#include "sim/WireTrace.h"

namespace sim {

class SimSerialApi : public platform::SerialApi {
public:
    enum class Step { CreateFile, SetupComm, GetCommState, SetCommState, SetCommTimeouts };

    explicit SimSerialApi(VirtualClock& clock);
    ~SimSerialApi() override;

    // A port "\\.\name" backed by device (not owned; it must outlive the port).
    void AddPort(const std::u16string& name, SimDevice& device);
    // A port held by another program: CreateFileW fails.
    void SetPortBusy(const std::u16string& name, bool busy);

    // Fault injection.
    void FailStep(Step step, bool fail = true);
    void RefuseBaud(std::uint32_t baud, bool refuse = true);  // SetCommState with that rate fails
    void FailWrites(bool fail = true);
    void FailFlush(bool fail = true);
    void FailDtr(bool fail = true);
    void FailClose(bool fail = true);  // CloseHandle reports failure, yet the port is released
    void SetUsbLatencyMicros(Micros us);  // default 1000

    WireTrace& Trace() { return trace_; }
    VirtualClock& Clock() { return clock_; }

    // Counters for tests.
    int CreateFileCalls() const;
    int ReadFileCalls() const;
    std::uint32_t CurrentBaud() const;  // of the open port, 0 when none is open
    bool IsPortOpen() const;
    bool Dtr() const;
    bool Rts() const;
    // What the host last applied to the open port (empty values when none is open).
    platform::Dcb AppliedDcb() const;
    platform::CommTimeouts AppliedTimeouts() const;
    std::uint32_t InputQueueSize() const;   // as SetupComm set it (8192 before)
    std::uint32_t OutputQueueSize() const;

    // platform::SerialApi
    platform::Handle CreateFileW(const std::u16string& path, std::uint32_t access, std::uint32_t shareMode,
                                 std::uint32_t creationDisposition, std::uint32_t flags) override;
    bool SetupComm(platform::Handle h, std::uint32_t inQueue, std::uint32_t outQueue) override;
    bool GetCommState(platform::Handle h, platform::Dcb& dcb) override;
    bool SetCommState(platform::Handle h, const platform::Dcb& dcb) override;
    bool SetCommTimeouts(platform::Handle h, const platform::CommTimeouts& timeouts) override;
    bool ReadFile(platform::Handle h, std::uint8_t* buffer, std::uint32_t count, std::uint32_t* read) override;
    bool WriteFile(platform::Handle h, const std::uint8_t* buffer, std::uint32_t count,
                   std::uint32_t* written) override;
    bool PurgeComm(platform::Handle h, std::uint32_t flags) override;
    bool ClearCommError(platform::Handle h, std::uint32_t* errors, platform::ComStat* stat) override;
    bool EscapeCommFunction(platform::Handle h, std::uint32_t function) override;
    bool FlushFileBuffers(platform::Handle h) override;
    bool CloseHandle(platform::Handle h) override;

    struct Impl;

private:
    VirtualClock& clock_;
    WireTrace trace_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
