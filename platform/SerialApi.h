// Serial port services, shaped after the Win32 calls the port object makes.
// Two backends implement it: the host (POSIX termios) and the simulator.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

using Handle = std::uintptr_t;
// A failed CreateFileW answers INVALID_HANDLE_VALUE, with all bits set, not kNullHandle, so a
// handle must be tested against that value.
inline constexpr Handle kNullHandle = 0;
inline constexpr Handle INVALID_HANDLE_VALUE = ~Handle{0};

// Access bits for CreateFileW, joined with | to open a port both ways.
inline constexpr std::uint32_t GENERIC_READ = 0x80000000u;
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000u;
// CreateFileW's creation disposition: open only a port that already exists.
inline constexpr std::uint32_t OPEN_EXISTING = 3;

// Values for Dcb::fDtrControl.
inline constexpr std::uint32_t DTR_CONTROL_DISABLE = 0;
inline constexpr std::uint32_t DTR_CONTROL_ENABLE = 1;
inline constexpr std::uint32_t DTR_CONTROL_HANDSHAKE = 2;
// Values for Dcb::fRtsControl.
inline constexpr std::uint32_t RTS_CONTROL_DISABLE = 0;
inline constexpr std::uint32_t RTS_CONTROL_ENABLE = 1;
inline constexpr std::uint32_t RTS_CONTROL_HANDSHAKE = 2;
inline constexpr std::uint32_t RTS_CONTROL_TOGGLE = 3;

// Values for Dcb::Parity.
inline constexpr std::uint8_t NOPARITY = 0;
inline constexpr std::uint8_t ODDPARITY = 1;
inline constexpr std::uint8_t EVENPARITY = 2;
// Dcb::StopBits takes codes, not a count: one stop bit is 0, two are 2.
inline constexpr std::uint8_t ONESTOPBIT = 0;
inline constexpr std::uint8_t TWOSTOPBITS = 2;

// Bits for PurgeComm, joined with |: the ABORT bits end pending writes or reads, and the CLEAR
// bits empty the output or input buffer.
inline constexpr std::uint32_t PURGE_TXABORT = 0x01;
inline constexpr std::uint32_t PURGE_RXABORT = 0x02;
inline constexpr std::uint32_t PURGE_TXCLEAR = 0x04;
inline constexpr std::uint32_t PURGE_RXCLEAR = 0x08;

// Codes for EscapeCommFunction, each raising or dropping one of the RTS and DTR lines.
inline constexpr std::uint32_t SETRTS = 3;
inline constexpr std::uint32_t CLRRTS = 4;
inline constexpr std::uint32_t SETDTR = 5;
inline constexpr std::uint32_t CLRDTR = 6;

// Port settings. Bit fields of the Windows structure are plain members here.
struct Dcb {
    std::uint32_t DCBlength = 0;
    // Bits per second, such as 9600.
    std::uint32_t BaudRate = 0;
    std::uint32_t fBinary = 0;
    std::uint32_t fParity = 0;
    std::uint32_t fOutxCtsFlow = 0;
    std::uint32_t fOutxDsrFlow = 0;
    std::uint32_t fDtrControl = 0;
    std::uint32_t fDsrSensitivity = 0;
    std::uint32_t fTXContinueOnXoff = 0;
    std::uint32_t fOutX = 0;
    std::uint32_t fInX = 0;
    std::uint32_t fErrorChar = 0;
    std::uint32_t fNull = 0;
    std::uint32_t fRtsControl = 0;
    std::uint32_t fAbortOnError = 0;
    std::uint32_t fDummy2 = 0;
    std::uint16_t wReserved = 0;
    std::uint16_t XonLim = 0;
    std::uint16_t XoffLim = 0;
    // Data bits per character, such as 8.
    std::uint8_t ByteSize = 0;
    std::uint8_t Parity = 0;
    std::uint8_t StopBits = 0;
    char XonChar = 0;
    char XoffChar = 0;
    char ErrorChar = 0;
    char EofChar = 0;
    char EvtChar = 0;
    std::uint16_t wReserved1 = 0;
};

// In milliseconds, as in Win32: the total for one ReadFile is ReadTotalTimeoutMultiplier times the
// byte count plus ReadTotalTimeoutConstant, so 10 and 500 for 64 bytes give 1140 ms.
struct CommTimeouts {
    std::uint32_t ReadIntervalTimeout = 0;
    std::uint32_t ReadTotalTimeoutMultiplier = 0;
    std::uint32_t ReadTotalTimeoutConstant = 0;
    std::uint32_t WriteTotalTimeoutMultiplier = 0;
    std::uint32_t WriteTotalTimeoutConstant = 0;
};

// Filled by ClearCommError: cbInQue counts bytes received but not yet read, and cbOutQue counts
// bytes not yet sent.
struct ComStat {
    std::uint32_t fCtsHold = 0;
    std::uint32_t fDsrHold = 0;
    std::uint32_t fRlsdHold = 0;
    std::uint32_t fXoffHold = 0;
    std::uint32_t fXoffSent = 0;
    std::uint32_t fEof = 0;
    std::uint32_t fTxim = 0;
    std::uint32_t cbInQue = 0;
    std::uint32_t cbOutQue = 0;
};

// Every call reports success as true, like the Win32 BOOL results.
class SerialApi {
public:
    // Virtual, so each backend can be destroyed through this interface.
    virtual ~SerialApi() = default;

    // path is "\\.\NAME"; returns INVALID_HANDLE_VALUE on failure.
    virtual Handle CreateFileW(const std::u16string& path, std::uint32_t access, std::uint32_t shareMode,
                               std::uint32_t creationDisposition, std::uint32_t flags) = 0;
    // Sizes of the input and output queues, in bytes.
    virtual bool SetupComm(Handle h, std::uint32_t inQueue, std::uint32_t outQueue) = 0;
    virtual bool GetCommState(Handle h, Dcb& dcb) = 0;
    virtual bool SetCommState(Handle h, const Dcb& dcb) = 0;
    virtual bool SetCommTimeouts(Handle h, const CommTimeouts& timeouts) = 0;
    // Blocks until count bytes came or the total read time-out ran out; *read gets what came.
    virtual bool ReadFile(Handle h, std::uint8_t* buffer, std::uint32_t count, std::uint32_t* read) = 0;
    virtual bool WriteFile(Handle h, const std::uint8_t* buffer, std::uint32_t count, std::uint32_t* written) = 0;
    virtual bool PurgeComm(Handle h, std::uint32_t flags) = 0;
    virtual bool ClearCommError(Handle h, std::uint32_t* errors, ComStat* stat) = 0;
    virtual bool EscapeCommFunction(Handle h, std::uint32_t function) = 0;
    virtual bool FlushFileBuffers(Handle h) = 0;
    virtual bool CloseHandle(Handle h) = 0;
};

}  // namespace platform
