// The registry keys under which the port search finds the host's serial ports, made from a
// list of port descriptions, in the layout the Windows drivers leave:
//   cdc_acm:  "SYSTEM\CurrentControlSet\Services\usbser\Enum" values "0", "1", .. holding
//             "USB\VID_xxxx&PID_yyyy\<serial>", and "Count"; and
//             "SYSTEM\CurrentControlSet\Enum\<that>\Device Parameters" "PortName" = node;
//   ftdi_sio: "SYSTEM\CurrentControlSet\Enum\FTDIBUS\VID_xxxx+PID_yyyy+<serial>A\0000\Device
//             Parameters" "PortName" = node, and "HARDWARE\DEVICEMAP\SERIALCOMM" value
//             "\Device\VCP<n>" = node;
//   other:    "HARDWARE\DEVICEMAP\SERIALCOMM" value "\Device\Serial<n>" = node.
// Pure: the same list always gives the same keys, and the list is made of the attribute values
// of the tty devices (DescribePorts); libudev only reads those values (HostRegistry).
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

// What udev tells of one tty device, its attribute values as text ("" where there is none).
// HostRegistry fills these from libudev; DescribePorts makes the port descriptions of them.
struct TtyDevice {
    std::string sysname;       // "ttyACM0"
    bool hasNode = false;      // a device node to open
    bool hasParent = false;    // virtual consoles and ptys have none
    bool onUsb = false;        // below a USB interface of a USB device
    std::string usbDriver;     // the driver bound to that interface, such as "cdc_acm"
    std::string idVendor;      // the USB device's attributes: hex ids as sysfs gives them
    std::string idProduct;
    std::string serial;
    std::string parentDriver;  // for a port not on USB: the driver of its parent
    std::string type;          // the tty's "type" attribute; "0" for a serial-core slot with no port
};

// The ports among the tty devices, in the order of their node names (ttyACM2 before
// ttyACM10): USB ports with their interface's driver and ids, hardware ports with their
// parent's driver. Devices without a node, ptys and consoles, and empty 8250 slots are left out.
std::vector<PortDescription> DescribePorts(const std::vector<TtyDevice>& devices);

// The serial part of a device instance path. A serial number that is empty, or holds what an
// instance path cannot (controls, blanks, non-ASCII, '\', '/', ','), is replaced, as Windows
// does, by an id made up from the seed (the node name), so outside text never shapes a path.
std::string InstanceSerial(const std::string& serial, const std::string& seed);

// Four upper-case hex digits.
std::string Hex4(std::uint16_t v);

void AddPortKeys(const std::vector<PortDescription>& ports, MemoryRegistry& registry);
std::unique_ptr<MemoryRegistry> BuildPortRegistry(const std::vector<PortDescription>& ports);

}  // namespace platform
