/*
 * Fills an in-memory registry so that the usbser service lists one device instance, whose Device
 * Parameters key holds the given port name, for the serial tests.
 */
#include "SerialTestKit.h"

namespace serial_test {

void AddCdcUnit(platform::MemoryRegistry& registry, const std::u16string& portName) {
    const std::u16string instance = u"USB\\VID_04D8&PID_C9B5\\6&2F3A1B0C&0&1";
    registry.SetDword(u"SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum", u"Count", 1);
    registry.SetString(u"SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum", u"0", instance);
    registry.SetString(u"SYSTEM\\CurrentControlSet\\Enum\\" + instance + u"\\Device Parameters", u"PortName",
                       portName);
}

}  // namespace serial_test
