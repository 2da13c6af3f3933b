/*
 * Implements the serial seam on Win32 calls. Each method first stops the seam's invalid handle,
 * converts between the seam's types and the Win32 structures, and calls the Win32 function of the
 * same name. Handles cross as numbers through ToWin and FromWin. On this side, the seam's
 * INVALID_HANDLE_VALUE stands for no handle, not the Win32 one. CreateFileW opens only paths that
 * IsPortPath accepts. The DCB conversions declared in WinDcb.h are defined here.
 */
#include "platform/win/WinHeaders.h"
#include "platform/win/WinDcb.h"
#include "platform/win/WinSerialApi.h"

#include <string_view>

namespace platform {

namespace {

HANDLE ToWin(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle FromWin(HANDLE h) { return reinterpret_cast<Handle>(h); }
const wchar_t* Wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// Win32 reads INVALID_HANDLE_VALUE as the calling process itself, on which some of these calls
// would even succeed; no port call may reach it.
bool Refused(Handle h) {
    // INVALID_HANDLE_VALUE here is the seam's constant, because WinHeaders.h takes the Win32 macro
    // back before the seam is included.
    if (h != INVALID_HANDLE_VALUE) return false;
    ::SetLastError(ERROR_INVALID_HANDLE);
    return true;
}

}  // namespace

DCB win::ToWinDcb(const Dcb& d) {
    DCB w{};
    // Always the Win32 structure's size, whatever d.DCBlength holds.
    w.DCBlength = sizeof(DCB);
    w.BaudRate = d.BaudRate;
    w.fBinary = d.fBinary & 1u;
    w.fParity = d.fParity & 1u;
    w.fOutxCtsFlow = d.fOutxCtsFlow & 1u;
    w.fOutxDsrFlow = d.fOutxDsrFlow & 1u;
    // Each flag keeps only the low bits of its field: an fDtrControl of 6 reaches Windows as 2.
    w.fDtrControl = d.fDtrControl & 3u;
    w.fDsrSensitivity = d.fDsrSensitivity & 1u;
    w.fTXContinueOnXoff = d.fTXContinueOnXoff & 1u;
    w.fOutX = d.fOutX & 1u;
    w.fInX = d.fInX & 1u;
    w.fErrorChar = d.fErrorChar & 1u;
    w.fNull = d.fNull & 1u;
    w.fRtsControl = d.fRtsControl & 3u;
    w.fAbortOnError = d.fAbortOnError & 1u;
    // The remaining field is seventeen bits wide, hence the seventeen-bit mask.
    w.fDummy2 = d.fDummy2 & 0x1FFFFu;
    w.wReserved = d.wReserved;
    w.XonLim = d.XonLim;
    w.XoffLim = d.XoffLim;
    w.ByteSize = d.ByteSize;
    w.Parity = d.Parity;
    w.StopBits = d.StopBits;
    w.XonChar = d.XonChar;
    w.XoffChar = d.XoffChar;
    w.ErrorChar = d.ErrorChar;
    w.EofChar = d.EofChar;
    w.EvtChar = d.EvtChar;
    w.wReserved1 = d.wReserved1;
    return w;
}

void win::FromWinDcb(const DCB& w, Dcb& d) {
    // Copied as Windows gave it, unlike the other direction.
    d.DCBlength = w.DCBlength;
    d.BaudRate = w.BaudRate;
    d.fBinary = w.fBinary;
    d.fParity = w.fParity;
    d.fOutxCtsFlow = w.fOutxCtsFlow;
    d.fOutxDsrFlow = w.fOutxDsrFlow;
    d.fDtrControl = w.fDtrControl;
    d.fDsrSensitivity = w.fDsrSensitivity;
    d.fTXContinueOnXoff = w.fTXContinueOnXoff;
    d.fOutX = w.fOutX;
    d.fInX = w.fInX;
    d.fErrorChar = w.fErrorChar;
    d.fNull = w.fNull;
    d.fRtsControl = w.fRtsControl;
    d.fAbortOnError = w.fAbortOnError;
    d.fDummy2 = w.fDummy2;
    d.wReserved = w.wReserved;
    d.XonLim = w.XonLim;
    d.XoffLim = w.XoffLim;
    d.ByteSize = w.ByteSize;
    d.Parity = w.Parity;
    d.StopBits = w.StopBits;
    d.XonChar = w.XonChar;
    d.XoffChar = w.XoffChar;
    d.ErrorChar = w.ErrorChar;
    d.EofChar = w.EofChar;
    d.EvtChar = w.EvtChar;
    d.wReserved1 = w.wReserved1;
}

bool WinSerialApi::IsPortPath(const std::u16string& path) {
    static constexpr std::u16string_view kPrefix = u"\\\\.\\";
    // The path must be longer than the prefix, so a bare "\\.\" is rejected; "\\.\COM3" passes
    // this test.
    if (path.size() <= kPrefix.size() || std::u16string_view(path).substr(0, kPrefix.size()) != kPrefix) return false;
    const std::u16string_view name = std::u16string_view(path).substr(kPrefix.size());
    if (name == u"." || name == u"..") return false;
    for (char16_t c : name) {
        // A separator or colon would let NAME reach beyond the device namespace, and a NUL would
        // cut the path short at Windows.
        if (c == u'\\' || c == u'/' || c == u':' || c == u'\0') return false;
    }
    return true;
}

Handle WinSerialApi::CreateFileW(const std::u16string& path, std::uint32_t access, std::uint32_t shareMode,
                                 std::uint32_t creationDisposition, std::uint32_t flags) {
    if (!IsPortPath(path)) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // No security attributes or template file; the UTF-16 text goes to Windows as is, since
    // WinHeaders.h checks that wchar_t and char16_t have one size.
    const HANDLE h = ::CreateFileW(Wide(path), access, shareMode, nullptr, creationDisposition, flags, nullptr);
    // The Win32 invalid handle is mapped to the seam's own constant, so callers compare against
    // one value only.
    return h == win::InvalidHandleValue() ? INVALID_HANDLE_VALUE : FromWin(h);
}

bool WinSerialApi::SetupComm(Handle h, std::uint32_t inQueue, std::uint32_t outQueue) {
    return !Refused(h) && ::SetupComm(ToWin(h), inQueue, outQueue) != FALSE;
}

bool WinSerialApi::GetCommState(Handle h, Dcb& dcb) {
    if (Refused(h)) return false;
    DCB w{};
    // GetCommState expects DCBlength set before the call.
    w.DCBlength = sizeof(DCB);
    if (!::GetCommState(ToWin(h), &w)) return false;
    win::FromWinDcb(w, dcb);
    return true;
}

bool WinSerialApi::SetCommState(Handle h, const Dcb& dcb) {
    if (Refused(h)) return false;
    DCB w = win::ToWinDcb(dcb);
    return ::SetCommState(ToWin(h), &w) != FALSE;
}

bool WinSerialApi::SetCommTimeouts(Handle h, const CommTimeouts& timeouts) {
    if (Refused(h)) return false;
    COMMTIMEOUTS w{};
    w.ReadIntervalTimeout = timeouts.ReadIntervalTimeout;
    w.ReadTotalTimeoutMultiplier = timeouts.ReadTotalTimeoutMultiplier;
    w.ReadTotalTimeoutConstant = timeouts.ReadTotalTimeoutConstant;
    w.WriteTotalTimeoutMultiplier = timeouts.WriteTotalTimeoutMultiplier;
    w.WriteTotalTimeoutConstant = timeouts.WriteTotalTimeoutConstant;
    return ::SetCommTimeouts(ToWin(h), &w) != FALSE;
}

bool WinSerialApi::ReadFile(Handle h, std::uint8_t* buffer, std::uint32_t count, std::uint32_t* read) {
    // Zeroed before the refusal check, so a refused call reports no bytes read.
    if (read) *read = 0;
    if (Refused(h)) return false;
    DWORD got = 0;
    // Synchronous: no OVERLAPPED structure, so the call returns when the port's timeouts say so.
    const BOOL ok = ::ReadFile(ToWin(h), buffer, count, &got, nullptr);
    // On a Win32 failure this still reports what got holds, which starts at zero.
    if (read) *read = got;
    return ok != FALSE;
}

bool WinSerialApi::WriteFile(Handle h, const std::uint8_t* buffer, std::uint32_t count, std::uint32_t* written) {
    // Zeroed before the refusal check, so a refused call reports no bytes written.
    if (written) *written = 0;
    if (Refused(h)) return false;
    DWORD put = 0;
    const BOOL ok = ::WriteFile(ToWin(h), buffer, count, &put, nullptr);
    if (written) *written = put;
    return ok != FALSE;
}

bool WinSerialApi::PurgeComm(Handle h, std::uint32_t flags) {
    return !Refused(h) && ::PurgeComm(ToWin(h), flags) != FALSE;
}

bool WinSerialApi::ClearCommError(Handle h, std::uint32_t* errors, ComStat* stat) {
    DWORD e = 0;
    COMSTAT s{};
    // On a failure the outputs read as nothing waiting and no error, not as the previous call's.
    const bool ok = !Refused(h) && ::ClearCommError(ToWin(h), &e, &s) != FALSE;
    if (!ok) {
        e = 0;
        s = COMSTAT{};
    }
    if (errors) *errors = e;
    // Copies the status bits and queue counts one by one; each output pointer may be null and is
    // then skipped.
    if (stat) {
        stat->fCtsHold = s.fCtsHold;
        stat->fDsrHold = s.fDsrHold;
        stat->fRlsdHold = s.fRlsdHold;
        stat->fXoffHold = s.fXoffHold;
        stat->fXoffSent = s.fXoffSent;
        stat->fEof = s.fEof;
        stat->fTxim = s.fTxim;
        stat->cbInQue = s.cbInQue;
        stat->cbOutQue = s.cbOutQue;
    }
    return ok;
}

bool WinSerialApi::EscapeCommFunction(Handle h, std::uint32_t function) {
    return !Refused(h) && ::EscapeCommFunction(ToWin(h), function) != FALSE;
}

bool WinSerialApi::FlushFileBuffers(Handle h) { return !Refused(h) && ::FlushFileBuffers(ToWin(h)) != FALSE; }

// A refused handle is not closed, and false comes back with ERROR_INVALID_HANDLE.
bool WinSerialApi::CloseHandle(Handle h) { return !Refused(h) && ::CloseHandle(ToWin(h)) != FALSE; }

}  // namespace platform
