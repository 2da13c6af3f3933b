// The registry keys under which the port search finds the host's serial ports, made from a
// list of port descriptions, in the layout the Windows drivers leave:
//   cdc_acm:  "SYSTEM\CurrentControlSet\Services\usbser\Enum" values "0", "1", .. holding
//             "USB\VID_xxxx&PID_yyyy\<serial>", and "Count"; and
//             "SYSTEM\CurrentControlSet\Enum\<that>\Device Parameters" "PortName" = node;
//   ftdi_sio: "SYSTEM\CurrentControlSet\Enum\FTDIBUS\VID_xxxx+PID_yyyy+<serial>A\0000\Device
//             Parameters" "PortName" = node, and "HARDWARE\DEVICEMAP\SERIALCOMM" value
//             "\Device\VCP<n>" = node;
//   other:    "HARDWARE\DEVICEMAP\SERIALCOMM" value "\Device\Serial<n>" = node.
// Pure: the same list always gives the same keys. libudev only fills the list (HostRegistry).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/MemoryRegistry.h"
#include "platform/Utf8.h"

namespace platform {

struct PortDescription {
    std::string node;    // device node name, such as "ttyACM0"
    std::string driver;  // "cdc_acm", "ftdi_sio" or any other
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serial;  // the USB serial number; may be empty
};

// The serial part of a device instance path. A serial number that is empty, or holds what an
// instance path cannot (controls, blanks, non-ASCII, '\', '/', ','), is replaced, as Windows
// does, by an id made up from the seed (the node name), so outside text never shapes a path.
std::string InstanceSerial(const std::string& serial, const std::string& seed);

// Four upper-case hex digits.
std::string Hex4(std::uint16_t v);

void AddPortKeys(const std::vector<PortDescription>& ports, MemoryRegistry& registry);
std::unique_ptr<MemoryRegistry> BuildPortRegistry(const std::vector<PortDescription>& ports);

}  // namespace platform
