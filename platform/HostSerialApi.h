// The host's serial ports through POSIX termios, shaped after the Win32 calls.
//
// "\\.\NAME" opens <devdir>/NAME, and NAME must be a plain file name: a registry value must not
// steer the program to another file. The open is exclusive (a non-blocking flock, then TIOCEXCL,
// which every close clears again, so a closed port opens again for an ordinary user), the device
// must be a terminal, and every read and write waits with poll() on a monotonic
// deadline made from the total time-outs, so nothing spins and nothing waits longer than the
// time-outs say. Any line rate is accepted (termios2 with BOTHER for the non-standard ones).
// A pty has no modem lines: configuring one still works, while a DTR or RTS change fails.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/SerialApi.h"

namespace platform {

class HostSerialApi : public SerialApi {
public:
    explicit HostSerialApi(std::string devdir = "/dev");
    ~HostSerialApi() override;  // closes every handle still open
    HostSerialApi(const HostSerialApi&) = delete;
    HostSerialApi& operator=(const HostSerialApi&) = delete;

    Handle CreateFileW(const std::u16string& path, std::uint32_t access, std::uint32_t shareMode,
                       std::uint32_t creationDisposition, std::uint32_t flags) override;
    bool SetupComm(Handle h, std::uint32_t inQueue, std::uint32_t outQueue) override;
    bool GetCommState(Handle h, Dcb& dcb) override;
    bool SetCommState(Handle h, const Dcb& dcb) override;
    bool SetCommTimeouts(Handle h, const CommTimeouts& timeouts) override;
    bool ReadFile(Handle h, std::uint8_t* buffer, std::uint32_t count, std::uint32_t* read) override;
    bool WriteFile(Handle h, const std::uint8_t* buffer, std::uint32_t count, std::uint32_t* written) override;
    bool PurgeComm(Handle h, std::uint32_t flags) override;
    bool ClearCommError(Handle h, std::uint32_t* errors, ComStat* stat) override;
    bool EscapeCommFunction(Handle h, std::uint32_t function) override;
    bool FlushFileBuffers(Handle h) override;
    bool CloseHandle(Handle h) override;

    // The file a "\\.\NAME" path stands for, or empty when NAME is not a plain file name.
    std::string DevicePath(const std::u16string& path) const;

private:
    struct Port {
        int fd = -1;
        CommTimeouts timeouts;
        Dcb dcb;            // the last settings applied, for the fields termios does not keep
        bool dcbSet = false;
        bool clearExclusive = false;  // this open set TIOCEXCL, so its close clears it
        struct Counts {
            int frame = 0, overrun = 0, parity = 0, brk = 0, bufOverrun = 0;
        } counts;           // line-error counters seen by the last ClearCommError
    };

    // Closes the descriptor, clearing the exclusive mode first when this open set it.
    static bool Release(const Port& port);
    bool Find(Handle h, Port& out);
    void Store(Handle h, const Port& port);

    std::string devdir_;
    std::mutex mutex_;  // guards the handle table only; calls on one handle are not serialised
    std::map<Handle, Port> ports_;
    Handle next_ = 1;
};

}  // namespace platform
