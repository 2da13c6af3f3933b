// The host identity and Plug and Play rows that the port object reads over WMI, taken from the
// OS into a MemoryWmi:
//   "Win32_ComputerSystem":  Name (the host name), UserName (the login name of the effective
//                            user; null when it has none);
//   "Win32_OperatingSystem": Caption (PRETTY_NAME of /etc/os-release, else "Linux"),
//                            OSArchitecture ("64-bit" or "32-bit"), CSDVersion (null);
//   "Win32_PnPEntity":       one row per USB device, PNPDeviceID "USB\VID_xxxx&PID_yyyy\<serial>",
//                            and for an FTDI adapter also "FTDIBUS\VID_0403+PID_xxxx+<serial>A\0000".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/MemoryWmi.h"

namespace platform {

struct UsbDeviceDescription {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serial;
    std::string product;  // the device's product text, for the row's Name
    std::string seed;     // a stable name of the device (its sysfs name), for a made-up serial
};

// PRETTY_NAME of os-release text, unquoted; "Linux" when it has none.
std::u16string OsCaption(const std::string& osReleaseText);
// "64-bit" for a 64-bit build or an x86_64/aarch64 machine, else "32-bit".
std::u16string ArchitectureText(std::size_t pointerSize, const std::string& machine);

void AddPnpRows(const std::vector<UsbDeviceDescription>& devices, MemoryWmi& wmi);
// Fills every class above from the running system.
void FillHostWmi(MemoryWmi& wmi);

// A provider filled from the host when it is made.
class HostWmi : public MemoryWmi {
public:
    HostWmi() { FillHostWmi(*this); }
};

}  // namespace platform
