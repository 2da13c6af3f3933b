#include "serial/Zelcom.h"

platform::WbemLocator* WmiLocator = nullptr;
platform::WbemServices* WmiServices = nullptr;

namespace {

// Zelcom objects alive. The program has one at a time; should two overlap, the later one joins
// the connection the earlier one holds instead of dropping it, and the last one out releases it.
int liveZelcoms = 0;

bool Usable(platform::Handle h) { return h != platform::kNullHandle && h != platform::INVALID_HANDLE_VALUE; }

}  // namespace

Zelcom::Zelcom(const platform::Platform& platform) : platform_(platform) {
    // Members start empty, closed, with WmiError 0, the handle null and the three COM flags
    // false (their initialisers in the class).
    if (liveZelcoms == 0) {
        // Nothing is released here: a previous object's destructor already did it.
        WmiLocator = nullptr;
        WmiServices = nullptr;
    }
    ++liveZelcoms;

    ComputerName = ReadWmiProperty(u"Win32_ComputerSystem", u"Name", false, false);
    UserName = ReadWmiProperty(u"Win32_ComputerSystem", u"UserName", false, false);
    OsDescription = ReadWmiProperty(u"Win32_OperatingSystem", u"Caption", false, false);
    const std::u16string architecture = ReadWmiProperty(u"Win32_OperatingSystem", u"OSArchitecture", false, false);
    Is64Bit = architecture == u"64-bit";
    const std::u16string servicePack = ReadWmiProperty(u"Win32_OperatingSystem", u"CSDVersion", false, false);
    OsDescription = OsDescription + u", " + architecture + u", " + servicePack;

    RxBufferSize = 0;
    TxBufferSize = 0;
}

Zelcom::~Zelcom() {
    --liveZelcoms;
    if (liveZelcoms == 0) {
        if (WmiServices != nullptr) WmiServices->Release();
        if (WmiLocator != nullptr) WmiLocator->Release();
        WmiServices = nullptr;
        WmiLocator = nullptr;
    }
    if (ComInitialized) platform_.com.CoUninitialize();
    ComInitialized = false;
    ComSecurityInitialized = false;
    ProxyBlanketSet = false;
    // The owner closes the port first. Should it not have, the handle stays as it is, but the
    // transfer buffers are ours and go with us rather than leak.
    delete[] TxBuffer;
    delete[] RxBuffer;
    TxBuffer = nullptr;
    RxBuffer = nullptr;
}

bool Zelcom::Open(std::uint32_t baud) {
    OpenError = 0;
    if (IsOpen) return true;
    FindPort();
    if (PortName.empty()) {
        OpenError = -1;
        return false;
    }
    return OpenPort(PortName, baud);
}

bool Zelcom::OpenPort(const std::u16string& portName, std::uint32_t baud) {
    platform::SerialApi& api = platform_.serial;
    // The name goes through as the registry gave it; the backend refuses names that are not
    // plain port names, like a port that does not exist.
    const std::u16string path = u"\\\\.\\" + portName;
    PortHandle = api.CreateFileW(path, platform::GENERIC_READ | platform::GENERIC_WRITE, 0, platform::OPEN_EXISTING, 0);
    if (PortHandle == platform::INVALID_HANDLE_VALUE || PortHandle == platform::kNullHandle) {
        PortHandle = platform::kNullHandle;
        OpenError = -2;
        return false;
    }
    const auto fail = [&](std::int32_t code) {
        api.CloseHandle(PortHandle);
        PortHandle = platform::kNullHandle;
        OpenError = code;
        return false;
    };
    if (!api.SetupComm(PortHandle, kBufferSize, kBufferSize)) return fail(-3);

    Dcb.DCBlength = sizeof(platform::Dcb);
    if (!api.GetCommState(PortHandle, Dcb)) return fail(-4);

    Dcb.BaudRate = baud;
    Dcb.fBinary = 1;
    Dcb.fParity = 0;
    Dcb.fOutxCtsFlow = 0;
    Dcb.fOutxDsrFlow = 0;
    Dcb.fDtrControl = platform::DTR_CONTROL_ENABLE;
    Dcb.fDsrSensitivity = 0;
    Dcb.fTXContinueOnXoff = 1;
    Dcb.fOutX = 0;
    Dcb.fInX = 0;
    Dcb.fErrorChar = 0;
    Dcb.fNull = 0;
    Dcb.fRtsControl = platform::RTS_CONTROL_ENABLE;
    Dcb.fAbortOnError = 1;
    Dcb.XonLim = 512;
    Dcb.XoffLim = 1024;
    Dcb.ByteSize = 8;
    Dcb.Parity = platform::NOPARITY;
    Dcb.StopBits = platform::ONESTOPBIT;
    if (!api.SetCommState(PortHandle, Dcb)) return fail(-5);

    if (!SetTimeouts(0, 2, 1000, 2, 1000)) return fail(-6);

    api.ClearCommError(PortHandle, &CommErrors, &CommStatus);

    TxBuffer = new std::uint8_t[kBufferSize]();
    RxBuffer = new std::uint8_t[kBufferSize]();
    TxBufferSize = kBufferSize;
    RxBufferSize = kBufferSize;
    IsOpen = true;
    CurrentBaud = baud;
    return true;
}

bool Zelcom::Close() {
    if (!IsOpen) return false;
    delete[] TxBuffer;
    TxBuffer = nullptr;
    delete[] RxBuffer;
    RxBuffer = nullptr;
    TxBufferSize = 0;
    RxBufferSize = 0;
    const bool closed = platform_.serial.CloseHandle(PortHandle);
    PortHandle = platform::kNullHandle;
    IsOpen = false;
    return closed;
}

std::uint32_t Zelcom::Read(int count) {
    // A count outside the buffer is refused outright, so nothing can land past its end.
    if (!IsOpen || count < 0 || static_cast<std::uint32_t>(count) > RxBufferSize) return 0;
    std::uint32_t got = 0;
    platform_.serial.ReadFile(PortHandle, RxBuffer, static_cast<std::uint32_t>(count), &got);
    return got <= static_cast<std::uint32_t>(count) ? got : static_cast<std::uint32_t>(count);
}

bool Zelcom::Write(int count) {
    if (!IsOpen || count < 0 || static_cast<std::uint32_t>(count) > TxBufferSize) return false;
    std::uint32_t written = 0;
    return platform_.serial.WriteFile(PortHandle, TxBuffer, static_cast<std::uint32_t>(count), &written);
}

bool Zelcom::Purge() {
    if (!IsOpen) return false;
    return platform_.serial.PurgeComm(PortHandle, platform::PURGE_TXABORT | platform::PURGE_RXABORT |
                                                      platform::PURGE_TXCLEAR | platform::PURGE_RXCLEAR);
}

int Zelcom::BytesWaiting() {
    if (!IsOpen) return 0;
    platform_.serial.ClearCommError(PortHandle, &CommErrors, &CommStatus);
    // The queue never holds more than an int can count; clamp all the same.
    return CommStatus.cbInQue > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(CommStatus.cbInQue);
}

bool Zelcom::SetBaud(std::uint32_t baud) {
    if (!IsOpen) return false;
    Dcb.BaudRate = baud;
    if (!platform_.serial.SetCommState(PortHandle, Dcb)) return false;
    CurrentBaud = baud;
    return true;
}

bool Zelcom::SetDtr(bool on) {
    if (!IsOpen) return false;
    return platform_.serial.EscapeCommFunction(PortHandle, on ? platform::SETDTR : platform::CLRDTR);
}

bool Zelcom::Flush() {
    if (!IsOpen) return false;
    return platform_.serial.FlushFileBuffers(PortHandle);
}

bool Zelcom::SetTimeouts(std::uint32_t readInterval, std::uint32_t readMultiplier, std::uint32_t readConstant,
                         std::uint32_t writeMultiplier, std::uint32_t writeConstant) {
    // Also called by OpenPort before the port counts as open, so this one asks only for a handle.
    if (!Usable(PortHandle)) return false;
    Timeouts.ReadIntervalTimeout = readInterval;
    Timeouts.ReadTotalTimeoutMultiplier = readMultiplier;
    Timeouts.ReadTotalTimeoutConstant = readConstant;
    Timeouts.WriteTotalTimeoutMultiplier = writeMultiplier;
    Timeouts.WriteTotalTimeoutConstant = writeConstant;
    return platform_.serial.SetCommTimeouts(PortHandle, Timeouts);
}
