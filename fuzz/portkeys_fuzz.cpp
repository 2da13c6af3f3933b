// The mapping from udev's tty devices to the registry keys of the host view, over arbitrary
// device lists: names, drivers, ids, serial numbers and attribute texts from the input, mixed
// with the values real devices have. Checked: the port list holds exactly the devices with a node
// that are on USB or are hardware ports, in natural order of their names, with their ids when
// the id text is the four hex digits sysfs gives; the keys follow the drivers' layout, with
// instance paths that only hold what a path may and never collide; and the port search over the
// keys finds the first unit on cdc_acm, else the first FTDI converter, by its node name.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "FuzzRig.h"
#include "platform/PortKeys.h"
#include "platform/Utf8.h"
#include "serial/Zelcom.h"

using fuzzrig::Input;
using platform::PortDescription;
using platform::TtyDevice;

namespace {

// Turns a block of the input into a string byte for byte, so names, ids and serials can hold any
// byte, NUL included.
std::string Raw(Input& in) {
    const fuzzrig::Bytes b = in.Block(20);
    return std::string(b.begin(), b.end());
}

// The index one past the table's end draws a raw string instead, so every table entry and
// arbitrary text stay reachable.
std::string Pick(Input& in, const std::vector<std::string>& table) {
    const std::size_t i = in.Below(table.size() + 1);
    return i < table.size() ? table[i] : Raw(in);
}

// ttyACM10 against ttyACM2 tests numeric order, and ttyACM01 against ttyACM1 tests leading zeros,
// which NaturalLess treats as equal names.
const std::vector<std::string> kNames = {"ttyACM0", "ttyACM1", "ttyACM2", "ttyACM10", "ttyACM01", "ttyUSB0",
                                         "ttyUSB1", "ttyS0",   "ttyS1",   "ttyS10",   "tty0",     "ttyAMA0"};
// The empty and upper-case entries differ from "cdc_acm" and "ftdi_sio" in the exact comparisons
// below, so they land in the hardware-port branch.
const std::vector<std::string> kDrivers = {"cdc_acm", "ftdi_sio", "pl2303", "serial8250", "", "CDC_ACM"};
// Only the four-character hex entries pass FourHex; "0x04d8", "4d8", "10000", "zz" and "-1" leave
// the id unchecked.
const std::vector<std::string> kIds = {"04d8",   "c9b5", "0403",  "6001", "04D8", "",
                                       "0x04d8", "4d8",  "10000", "zz",   "-1"};
// Blanks, backslash, comma and non-ASCII bytes are what PlainPathPart rejects, so they test how
// instance paths are made from serials.
const std::vector<std::string> kSerials = {"", "A600XYZ", "0001", "a b", "x\\y", "a,b", "ü", "6&0&0&1", "A600XYZA"};
// Type "0" drops a non-USB device from the expected list, while an empty type still keeps it.
const std::vector<std::string> kTypes = {"", "0", "4"};

// Accepts exactly four hex digits in either case and builds the value as v * 16 + digit; (c |
// 0x20) lowers a letter, so "04D8" goes 0, 4, 77, 1240, which is 0x04D8.
bool FourHex(const std::string& s, std::uint16_t& v) {
    if (s.size() != 4) return false;
    v = 0;
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        v = static_cast<std::uint16_t>(v * 16 +
                                       (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10));
    }
    return true;
}

// Natural order of names: runs of digits compare as numbers, everything else character by
// character. Where bytes outside ASCII fall is nobody's concern but the order's own; they compare
// as the char type does.
bool NaturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && digit(a[ie]))
                ++ie;
            while (je < b.size() && digit(b[je]))
                ++je;
            // Leading zeros are skipped before comparing, so a longer digit run is the larger
            // number: "2" against "10" is true by length alone.
            std::size_t ia = i, jb = j;
            while (ia < ie && a[ia] == '0')
                ++ia;
            while (jb < je && b[jb] == '0')
                ++jb;
            const std::string na = a.substr(ia, ie - ia), nb = b.substr(jb, je - jb);
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    // When one name is used up, the shorter remainder sorts first, so "ttyS" comes before "ttyS0",
    // and equal names give false both ways.
    return (a.size() - i) < (b.size() - j);
}

// Requires a non-empty part of printable ASCII without blank, backslash, slash or comma; any byte
// of 0x7F or above, as in UTF-8 text, fails.
bool PlainPathPart(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7F || c == '\\' || c == '/' || c == ',') return false;
    return true;
}

// Only ASCII letters change, so instances differing just in their case count as the same key in
// the collision set.
std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

std::string Describe(const PortDescription& p) {
    return fuzzrig::Printable(p.node) + " " + fuzzrig::Printable(p.driver) + " " + platform::Hex4(p.vendorId) + ":" +
           platform::Hex4(p.productId) + " " + fuzzrig::Printable(p.serial);
}

std::u16string Wide(const std::string& s) {
    return platform::WidenUtf8(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    std::vector<TtyDevice> devices;
    std::set<std::string> names;  // udev's names of one subsystem are unique
    // The cap of 24 keeps each run small; the loop also ends when the input runs out mid-device.
    while (!in.Empty() && devices.size() < 24) {
        TtyDevice d;
        const std::uint8_t flags = in.Byte();
        // An inverted bit, so a zero flag byte still gives a device with a node.
        d.hasNode = (flags & 1) == 0;
        d.hasParent = (flags & 2) != 0;
        d.onUsb = (flags & 4) != 0;
        d.sysname = Pick(in, kNames);
        d.usbDriver = Pick(in, kDrivers);
        d.idVendor = Pick(in, kIds);
        d.idProduct = Pick(in, kIds);
        d.serial = (flags & 8) ? Raw(in) : Pick(in, kSerials);
        d.parentDriver = Pick(in, kDrivers);
        d.type = Pick(in, kTypes);
        // A repeated name drops the whole device after its input bytes were read.
        if (!names.insert(d.sysname).second) continue;
        devices.push_back(d);
    }

    // The port list.
    const std::vector<PortDescription> ports = platform::DescribePorts(devices);
    std::vector<const TtyDevice*> kept;
    for (const auto& d : devices)
        if (d.hasNode && !d.sysname.empty() && (d.onUsb || (d.hasParent && d.type != "0"))) kept.push_back(&d);
    // A stable sort keeps input order for names NaturalLess calls equal, such as ttyACM01 and
    // ttyACM1.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const TtyDevice* a, const TtyDevice* b) { return NaturalLess(a->sysname, b->sysname); });
    // Checked before the loop, since ports and kept are indexed together.
    FUZZ_CHECK(ports.size() == kept.size(), std::to_string(ports.size()) + " ports of " + std::to_string(kept.size()));
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const TtyDevice& d = *kept[i];
        const PortDescription& p = ports[i];
        const std::string what =
            "port " + std::to_string(i) + ": " + Describe(p) + ", device " + fuzzrig::Printable(d.sysname);
        FUZZ_CHECK(p.node == d.sysname, what + "; out of order");
        FUZZ_CHECK(p.driver == (d.onUsb ? d.usbDriver : d.parentDriver), what + "; driver");
        if (d.onUsb) {
            std::uint16_t v = 0;
            // Ids are compared only when their text is four hex digits; for other texts any value
            // passes.
            if (FourHex(d.idVendor, v)) FUZZ_CHECK(p.vendorId == v, what + "; vendor id");
            if (FourHex(d.idProduct, v)) FUZZ_CHECK(p.productId == v, what + "; product id");
            FUZZ_CHECK(p.serial == d.serial, what + "; serial");
        } else {
            FUZZ_CHECK(p.vendorId == 0 && p.productId == 0 && p.serial.empty(), what + "; USB data on a hardware port");
        }
    }

    // The keys.
    const std::unique_ptr<platform::MemoryRegistry> registry = platform::BuildPortRegistry(ports);
    std::unique_ptr<platform::Registry> reg = registry->Create();
    reg->SetRootKey(platform::RootKey::HKEY_LOCAL_MACHINE);
    // Per-driver counters give each port's expected value name, in port-list order.
    std::size_t cdc = 0, ftdi = 0, other = 0;
    std::set<std::string> instances;
    for (const auto& p : ports) {
        const std::string what = Describe(p);
        if (p.driver == "cdc_acm") {
            const std::string ids =
                "USB\\VID_" + platform::Hex4(p.vendorId) + "&PID_" + platform::Hex4(p.productId) + "\\";
            FUZZ_CHECK(reg->OpenKeyReadOnly(u"\\SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum"), what);
            std::u16string instance;
            // usbser's Enum holds one string per cdc_acm port under the value names "0", "1" and
            // so on.
            FUZZ_CHECK(reg->ReadString(Wide(std::to_string(cdc)), instance), what + "; no usbser entry");
            const std::string narrow = platform::NarrowUtf16(instance);
            FUZZ_CHECK(narrow.rfind(ids, 0) == 0 && PlainPathPart(narrow.substr(ids.size())),
                       what + "; instance " + fuzzrig::Printable(narrow));
            // Upper makes two serials differing only in case a collision.
            FUZZ_CHECK(instances.insert(Upper(narrow)).second,
                       what + "; instance " + fuzzrig::Printable(narrow) + " twice");
            FUZZ_CHECK(reg->OpenKeyReadOnly(u"\\SYSTEM\\CurrentControlSet\\Enum\\" + instance + u"\\Device Parameters"),
                       what);
            std::u16string node;
            FUZZ_CHECK(reg->ReadString(u"PortName", node) && node == Wide(p.node), what + "; PortName");
            ++cdc;
        } else if (p.driver == "ftdi_sio") {
            FUZZ_CHECK(reg->OpenKeyReadOnly(u"\\HARDWARE\\DEVICEMAP\\SERIALCOMM"), what);
            std::u16string node;
            // Converters are named \Device\VCP0, VCP1 and so on in the SERIALCOMM map.
            FUZZ_CHECK(reg->ReadString(u"\\Device\\VCP" + Wide(std::to_string(ftdi)), node) && node == Wide(p.node),
                       what + "; SERIALCOMM");
            ++ftdi;
        } else {
            FUZZ_CHECK(reg->OpenKeyReadOnly(u"\\HARDWARE\\DEVICEMAP\\SERIALCOMM"), what);
            std::u16string node;
            // Every other driver, "CDC_ACM" and the empty one included, is named \Device\Serial0,
            // Serial1 and so on.
            FUZZ_CHECK(reg->ReadString(u"\\Device\\Serial" + Wide(std::to_string(other)), node) && node == Wide(p.node),
                       what + "; SERIALCOMM");
            ++other;
        }
    }
    // The Count value is required only when at least one cdc_acm port exists.
    if (cdc > 0) {
        FUZZ_CHECK(reg->OpenKeyReadOnly(u"\\SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum"), "usbser");
        std::int32_t count = -1;
        FUZZ_CHECK(reg->ReadInteger(u"Count", count) && count == static_cast<std::int32_t>(cdc), "Count");
    }
    // Each converter: one FTDIBUS subkey with its ids, a path-safe serial and a port letter,
    // naming its node.
    std::vector<std::u16string> subkeys;
    // With no FTDIBUS key the list stays empty, which passes only when there are no converters.
    if (reg->OpenKeyReadOnly(u"\\SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS")) reg->GetKeyNames(subkeys);
    // This also guards subkeys[k++] below, which pairs subkeys with converters in port order.
    FUZZ_CHECK(subkeys.size() == ftdi,
               std::to_string(subkeys.size()) + " FTDIBUS subkeys for " + std::to_string(ftdi) + " converters");
    std::size_t k = 0;
    for (const auto& p : ports) {
        if (p.driver != "ftdi_sio") continue;
        const std::string name = platform::NarrowUtf16(subkeys[k++]);
        const std::string ids = "VID_" + platform::Hex4(p.vendorId) + "+PID_" + platform::Hex4(p.productId) + "+";
        // The name must carry a non-empty plain part after the ids and end in an upper-case
        // letter.
        FUZZ_CHECK(name.rfind(ids, 0) == 0 && PlainPathPart(name.substr(ids.size())) && name.size() > ids.size() &&
                       name.back() >= 'A' && name.back() <= 'Z',
                   Describe(p) + "; subkey " + fuzzrig::Printable(name));
        // The FTDIBUS prefix keeps these entries apart from the usbser instances in the same set.
        FUZZ_CHECK(instances.insert("FTDIBUS\\" + Upper(name)).second, Describe(p) + "; subkey twice");
        FUZZ_CHECK(reg->OpenKeyReadOnly(u"\\SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\" + Wide(name) +
                                        u"\\0000\\Device Parameters"),
                   Describe(p));
        std::u16string node;
        FUZZ_CHECK(reg->ReadString(u"PortName", node) && node == Wide(p.node), Describe(p) + "; PortName");
    }

    // The port search over the host view.
    std::u16string want;
    bool wantFtdi = false;
    for (const auto& p : ports) {
        // The first cdc_acm port with ids 04D8:C9B5 wins over any converter, whatever its
        // position.
        if (p.driver == "cdc_acm" && p.vendorId == 0x04D8 && p.productId == 0xC9B5) {
            want = Wide(p.node);
            break;
        }
    }
    // Only when no such unit exists does the first FTDI 0403:6001 converter count, and it sets the
    // FTDI flag.
    if (want.empty()) {
        for (const auto& p : ports) {
            if (p.driver == "ftdi_sio" && p.vendorId == 0x0403 && p.productId == 0x6001) {
                want = Wide(p.node);
                wantFtdi = true;
                break;
            }
        }
    }
    fuzzrig::Line line;
    // The search runs over the registry built above, with the line's simulated serial, WMI, clock
    // and message pump.
    const platform::Platform platform{line.serial, *registry, line.wmi, line.clock, line.pump};
    Zelcom port(platform);
    const bool found = port.FindPort();
    // With nothing wanted, FindPort must fail, leave PortName empty and not report FTDI.
    FUZZ_CHECK(found == !want.empty() && port.PortName == want && port.IsFtdi == wantFtdi,
               "FindPort gave \"" + fuzzrig::Utf8(port.PortName) + "\"" + (port.IsFtdi ? " FTDI" : "") + ", want \"" +
                   fuzzrig::Utf8(want) + "\"" + (wantFtdi ? " FTDI" : ""));
    return 0;
}
