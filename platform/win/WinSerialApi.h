// The serial seam on the Win32 communications calls themselves, for the Windows build.
//
// Every call goes to the Win32 call of the same name with the arguments as given, and its result
// comes back unchanged; a handle is the Win32 HANDLE as a number. Two things are this backend's
// own: the path must be "\\.\NAME" with NAME a plain device name (no '\', '/' or ':', not "." or
// ".."), else the open fails as for a missing port, because a registry value must not steer the
// program to a file; and COMSTAT is zeroed before ClearCommError fills it, since not every
// implementation writes all of its bits.
#pragma once

#include "platform/SerialApi.h"

namespace platform {

class WinSerialApi : public SerialApi {
public:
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

    // True when path is "\\.\NAME" with NAME a plain device name.
    static bool IsPortPath(const std::u16string& path);
};

}  // namespace platform
