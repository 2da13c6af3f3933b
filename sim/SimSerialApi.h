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
// A port can be unplugged (HangUp...): from then on it behaves as a host port does once the USB
// unit is pulled out. The clock must not run events after this object is gone (they refer to
// its ports).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
    // False: bytes take no time on the line, either way (the USB latency still applies).
    void SetWireTime(bool on);

    // Unplugging. From the chosen event on, the port behaves as a host port does when the USB
    // unit is pulled out: what is on its way in either direction and what waits in the input
    // queue is lost; ReadFile and WriteFile fail at once (a read under way returns what it had
    // taken); ClearCommError fails and reports no error and nothing queued; SetupComm,
    // Get/SetCommState, SetCommTimeouts, PurgeComm, EscapeCommFunction and FlushFileBuffers
    // fail; CloseHandle still releases the handle. The device sees the host go (OnHostClose).
    // The port cannot be opened again until Replug.
    using WirePredicate = std::function<bool(const TraceEvent&)>;
    void HangUp(const std::u16string& name);              // now
    void HangUpAt(const std::u16string& name, Micros t);  // at a virtual time
    // At the first wire event of the port for which pred holds: a byte about to reach either
    // end, or a line-rate, DTR or RTS change about to reach the device. That event is lost with
    // the line. One trigger a port; a new one replaces it.
    void HangUpWhen(const std::u16string& name, WirePredicate pred);
    // Predicates for HangUpWhen, stateful, counting from when they are made: the n-th byte
    // (from 1) in direction dir; the n-th byte in direction countDir once pattern has gone by in
    // direction patternDir (an empty pattern has gone by at once).
    static WirePredicate NthByte(TraceEvent::Kind dir, std::uint64_t n);
    static WirePredicate NthByteAfter(TraceEvent::Kind patternDir, std::vector<std::uint8_t> pattern,
                                      TraceEvent::Kind countDir, std::uint64_t n);
    // Byte `offset` (from 0) of the k-th flash packet (from 0) the host sends to the download
    // agent: packets of 256 bytes and their 2-byte sum follow CMD_WriteData (D5) and the packet
    // length 00 00 01 00. Counts as if no packet is sent again.
    static WirePredicate FlashPacket(std::uint64_t k, std::uint64_t offset = 0);
    // The unit is plugged in again: the port opens afresh (a handle kept from before stays dead).
    void Replug(const std::u16string& name);
    bool IsUnplugged(const std::u16string& name) const;
    // When the port last hung up, -1 if it never did.
    Micros HangUpTime(const std::u16string& name) const;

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
