// The program's serial-port object: port search, open and configuration, line rate, byte
// transfers through two fixed transfer buffers, purge, flush, DTR and the input count; and,
// when created, the host identity texts read over WMI.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Platform.h"

// Process-wide WMI interfaces, shared by every Zelcom.
extern platform::WbemLocator* WmiLocator;
extern platform::WbemServices* WmiServices;

class Zelcom {
public:
    explicit Zelcom(const platform::Platform& platform);
    ~Zelcom();
    Zelcom(const Zelcom&) = delete;
    Zelcom& operator=(const Zelcom&) = delete;

    bool Open(std::uint32_t baud);
    bool OpenPort(const std::u16string& portName, std::uint32_t baud);
    bool Close();
    std::uint32_t Read(int count);
    bool Write(int count);
    bool Purge();
    int BytesWaiting();
    bool SetBaud(std::uint32_t baud);
    bool SetDtr(bool on);
    bool Flush();
    bool SetTimeouts(std::uint32_t readInterval, std::uint32_t readMultiplier, std::uint32_t readConstant,
                     std::uint32_t writeMultiplier, std::uint32_t writeConstant);
    bool FindPort();
    std::u16string ReadWmiProperty(const std::u16string& wmiClass, const std::u16string& propertyName,
                                   bool pnpFilter, bool ftdiFallback);

    std::uint8_t* RxBuffer = nullptr;
    std::uint8_t* TxBuffer = nullptr;
    std::uint32_t RxBufferSize = 0;
    std::uint32_t TxBufferSize = 0;
    bool IsOpen = false;
    bool IsFtdi = false;
    std::u16string PortName;
    std::u16string ComputerName;
    std::u16string UserName;
    std::u16string OsDescription;
    bool Is64Bit = false;
    std::int32_t OpenError = 0;
    std::int32_t WmiError = 0;
    std::int32_t LastHresult = 0;
    std::uint32_t CurrentBaud = 0;
    platform::Handle PortHandle = platform::kNullHandle;
    platform::Dcb Dcb{};
    platform::CommTimeouts Timeouts{};
    std::uint32_t CommErrors = 0;
    platform::ComStat CommStatus{};
    bool ComInitialized = false;
    bool ComSecurityInitialized = false;
    bool ProxyBlanketSet = false;

    static constexpr std::uint32_t kBufferSize = 8192;

private:
    platform::Platform platform_;
};
