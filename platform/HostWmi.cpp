/*
 * Gathers the host's identity and its USB devices from the OS into a MemoryWmi. FillHostWmi reads
 * the host name, the effective user's login name, the uname machine name and the text of
 * /etc/os-release, and adds one Win32_ComputerSystem row and one Win32_OperatingSystem row. It
 * then walks udev's USB devices into UsbDeviceDescription records and passes them to AddPnpRows.
 * OsCaption, ArchitectureText and AddPnpRows take all their inputs as arguments, so they can be
 * run on given text and device lists without the host.
 */
#include "platform/HostWmi.h"

#include <libudev.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/PortKeys.h"

namespace platform {

namespace {

// strtoul stops at the first non-hex character, so "12ab\n" gives 0x12AB. A null attribute, text
// with no leading hex digit, or a value above 0xFFFF all give 0 instead of an error.
std::uint16_t HexId(const char* s) {
    if (!s) return 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(s, &end, 16);
    return (end != s && v <= 0xFFFF) ? static_cast<std::uint16_t>(v) : 0;
}

// The value of a shell-style assignment in os-release: quotes removed, backslash escapes kept
// for the characters os-release allows them for.
std::string Unquote(std::string v) {
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.pop_back();
    // Only a value wrapped in matching quotes is unescaped: "A \"B\"" becomes A "B". Single-quoted
    // text is copied as it is between the quotes, backslashes included.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        const char q = v.front();
        std::string out;
        for (std::size_t i = 1; i + 1 < v.size(); ++i) {
            if (q == '"' && v[i] == '\\' && i + 2 < v.size()) {
                const char n = v[i + 1];
                if (n == '"' || n == '\\' || n == '$' || n == '`') {
                    out.push_back(n);
                    ++i;
                    continue;
                }
            }
            out.push_back(v[i]);
        }
        return out;
    }
    return v;
}

// Gives empty text when the file cannot be opened, and OsCaption then falls back to "Linux".
std::string ReadFile(const char* path) {
    std::ifstream f(path);
    if (!f) return {};
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

// Leading blanks are skipped and comment lines ignored. The key match is case-sensitive and allows
// no space before '='. Each match overwrites the last, so the final PRETTY_NAME line wins, and an
// empty one also gives "Linux".
std::u16string OsCaption(const std::string& osReleaseText) {
    std::istringstream in(osReleaseText);
    std::string line;
    std::string pretty;
    while (std::getline(in, line)) {
        std::size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line[i] == '#') continue;
        if (line.compare(i, 12, "PRETTY_NAME=") == 0) pretty = Unquote(line.substr(i + 12));
    }
    return pretty.empty() ? u"Linux" : WidenUtf8(pretty);
}

std::u16string ArchitectureText(std::size_t pointerSize, const std::string& machine) {
    // Either test is enough, so a 32-bit build on an x86_64 kernel still reports "64-bit".
    if (pointerSize == 8 || machine == "x86_64" || machine == "aarch64") return u"64-bit";
    return u"32-bit";
}

void AddPnpRows(const std::vector<UsbDeviceDescription>& devices, MemoryWmi& wmi) {
    // The class is added before the loop, so it is present even when the device list is empty.
    wmi.AddClass(u"Win32_PnPEntity");
    for (const auto& d : devices) {
        // Both rows of one device are built from this one instance serial, so their IDs agree.
        const std::string serial = InstanceSerial(d.serial, d.seed);
        const std::u16string name = d.product.empty() ? u"USB device" : WidenUtf8(d.product);
        const std::u16string usb =
            WidenUtf8("USB\\VID_" + Hex4(d.vendorId) + "&PID_" + Hex4(d.productId) + "\\" + serial);
        wmi.AddRow(u"Win32_PnPEntity", {{u"PNPDeviceID", usb}, {u"DeviceID", usb}, {u"Name", name}});
        // Only vendor 0x0403 gets the second, FTDIBUS-style row, with "A\0000" appended after the
        // serial.
        if (d.vendorId == 0x0403) {
            const std::u16string ftdi =
                WidenUtf8("FTDIBUS\\VID_0403+PID_" + Hex4(d.productId) + "+" + serial + "A\\0000");
            wmi.AddRow(u"Win32_PnPEntity", {{u"PNPDeviceID", ftdi}, {u"DeviceID", ftdi}, {u"Name", name}});
        }
    }
}

void FillHostWmi(MemoryWmi& wmi) {
    char host[256] = {};
    std::u16string hostName;
    // The buffer is zeroed and gethostname gets one byte less than its size, so a truncated name
    // stays terminated. On failure the Name is empty rather than null.
    if (::gethostname(host, sizeof host - 1) == 0) hostName = WidenUtf8(host);
    Variant user = VariantNull{};
    // With no passwd entry UserName stays null, not an empty string.
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) user = WidenUtf8(pw->pw_name);
    wmi.AddRow(u"Win32_ComputerSystem", {{u"Name", hostName}, {u"UserName", user}});

    utsname uts{};
    // When uname fails the machine name is empty, and the architecture then rests on the pointer
    // size alone.
    const std::string machine = ::uname(&uts) == 0 ? uts.machine : "";
    wmi.AddRow(u"Win32_OperatingSystem", {{u"Caption", OsCaption(ReadFile("/etc/os-release"))},
                                          {u"OSArchitecture", ArchitectureText(sizeof(void*), machine)},
                                          {u"CSDVersion", VariantNull{}}});

    std::vector<UsbDeviceDescription> devices;
    // If any udev step fails, the device list just stays empty and AddPnpRows still runs, so the
    // PnP class exists with no rows.
    if (udev* u = udev_new()) {
        if (udev_enumerate* e = udev_enumerate_new(u)) {
            if (udev_enumerate_add_match_subsystem(e, "usb") >= 0 &&
                udev_enumerate_add_match_property(e, "DEVTYPE", "usb_device") >= 0 &&
                udev_enumerate_scan_devices(e) >= 0) {
                udev_list_entry* entry = nullptr;
                udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
                    udev_device* dev = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
                    if (!dev) continue;
                    const char* devtype = udev_device_get_devtype(dev);
                    // The enumeration already filters on DEVTYPE; the type is checked again for
                    // each device before it is used.
                    if (devtype && std::string(devtype) == "usb_device") {
                        UsbDeviceDescription d;
                        // Missing sysfs attributes become 0 for the ids and empty strings for the
                        // texts.
                        d.vendorId = HexId(udev_device_get_sysattr_value(dev, "idVendor"));
                        d.productId = HexId(udev_device_get_sysattr_value(dev, "idProduct"));
                        const char* serial = udev_device_get_sysattr_value(dev, "serial");
                        const char* product = udev_device_get_sysattr_value(dev, "product");
                        const char* sysname = udev_device_get_sysname(dev);
                        d.serial = serial ? serial : "";
                        d.product = product ? product : "";
                        d.seed = sysname ? sysname : "";
                        devices.push_back(std::move(d));
                    }
                    // Each device reference is released inside the loop, and the enumerator and
                    // the context after it, in reverse order of creation.
                    udev_device_unref(dev);
                }
            }
            udev_enumerate_unref(e);
        }
        udev_unref(u);
    }
    AddPnpRows(devices, wmi);
}

}  // namespace platform
