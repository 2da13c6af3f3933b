/*
 * Turns what udev tells of the tty devices into port descriptions, then into the registry keys and
 * values that a Windows host would hold for those ports. DescribePorts filters and orders the
 * devices. AddPortKeys walks that list once, picks a key layout by driver, and writes into a
 * MemoryRegistry that is passed in or made by BuildPortRegistry. Within one call, a set of claimed
 * instance paths keeps each device instance distinct.
 */
#include "platform/PortKeys.h"
#include "platform/Utf8.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace platform {

namespace {

const std::u16string kUsbserEnum = u"SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum";
const std::u16string kEnum = u"SYSTEM\\CurrentControlSet\\Enum\\";
const std::u16string kSerialComm = u"HARDWARE\\DEVICEMAP\\SERIALCOMM";

// True only for a non-empty serial made of bytes 0x21 to 0x7E other than backslash, slash and
// comma; blanks, controls and every byte of a multi-byte character fail it.
bool PlainSerial(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7F || c == '\\' || c == '/' || c == ',') return false;
    }
    return true;
}

std::string GeneratedId(const std::string& seed) {
    // FNV-1a: a stable stand-in for the ids Windows makes up for devices without a serial.
    std::uint32_t h = 2166136261u;
    for (unsigned char c : seed) {
        h ^= c;
        h *= 16777619u;
    }
    // The hash is always printed as eight upper-case hex digits, so the result is 14 characters
    // long and fits the buffer.
    char buf[24];
    std::snprintf(buf, sizeof buf, "6&%08X&0&1", h);
    return buf;
}

std::u16string Decimal(std::size_t n) { return WidenUtf8(std::to_string(n)); }

// A sysfs id such as "04d8"; 0 when it is no 16-bit hex number.
std::uint16_t HexId(const std::string& s) {
    if (s.empty()) return 0;
    char* end = nullptr;
    // Base 16 in either case, so "04d8" gives 0x04D8; text with no leading hex digit, or a value
    // above 0xFFFF such as "10000", gives 0.
    const unsigned long v = std::strtoul(s.c_str(), &end, 16);
    return (end != s.c_str() && v <= 0xFFFF) ? static_cast<std::uint16_t>(v) : 0;
}

// Natural order, so ttyACM2 comes before ttyACM10.
bool NodeLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // Digit runs compare by value: leading zeros are dropped, then the longer run is larger,
        // then runs of equal length compare as text. For ttyACM2 against ttyACM10, the runs "2"
        // and "10" differ in length, so ttyACM2 is less.
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            const std::string na = a.substr(i, ie - i), nb = b.substr(j, je - j);
            const std::size_t za = na.find_first_not_of('0'), zb = nb.find_first_not_of('0');
            const std::string ta = za == std::string::npos ? "" : na.substr(za);
            const std::string tb = zb == std::string::npos ? "" : nb.substr(zb);
            if (ta.size() != tb.size()) return ta.size() < tb.size();
            if (ta != tb) return ta < tb;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // One name has run out: the one with less left over is less, so "ttyS" sorts before "ttyS0",
    // and two equal names give false.
    return a.size() - i < b.size() - j;
}

}  // namespace

std::vector<PortDescription> DescribePorts(const std::vector<TtyDevice>& devices) {
    std::vector<PortDescription> ports;
    for (const auto& d : devices) {
        if (!d.hasNode || d.sysname.empty()) continue;  // nothing to open
        PortDescription p;
        p.node = d.sysname;
        if (d.onUsb) {
            p.driver = d.usbDriver;
            p.vendorId = HexId(d.idVendor);
            p.productId = HexId(d.idProduct);
            p.serial = d.serial;
        } else if (d.hasParent && d.type != "0") {
            // Hardware ports only: the serial core lists every possible 8250 port, with type 0
            // where none is there.
            p.driver = d.parentDriver;
        } else {
            // Neither on USB nor a hardware port with a real type: nothing the search should list.
            continue;
        }
        ports.push_back(std::move(p));
    }
    // Stable, so names that compare equal keep udev's order and the same input always gives the
    // same keys.
    std::stable_sort(ports.begin(), ports.end(),
                     [](const PortDescription& a, const PortDescription& b) { return NodeLess(a.node, b.node); });
    return ports;
}

std::string InstanceSerial(const std::string& serial, const std::string& seed) {
    return PlainSerial(serial) ? serial : GeneratedId(seed);
}

std::string Hex4(std::uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(v));
    return buf;
}

void AddPortKeys(const std::vector<PortDescription>& ports, MemoryRegistry& registry) {
    // Each counter numbers its own values from 0: cdc numbers the usbser Enum list and gives its
    // Count, vcp the "\Device\VCP<n>" values, other the "\Device\Serial<n>" values.
    std::size_t cdc = 0, vcp = 0, other = 0;
    std::set<std::string> instances;  // upper-cased, as instance paths ignore case
    auto claim = [&](std::string path) {
        std::string key;
        // Only ASCII letters are folded, so "...\ab1" and "...\AB1" are one instance.
        for (char c : path) key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
        return instances.insert(key).second;
    };
    // A made-up id that no instance holds yet: a device's serial number may read like one.
    auto fresh = [&](const std::string& claimHead, const std::string& head, const std::string& tail,
                     const std::string& seed) {
        for (unsigned n = 0;; ++n) {
            // The first try hashes the node name, later tries hash the name with "#1", "#2" and so
            // on. claimHead is put in front only for the claim, so FTDI ids are checked against
            // the same FTDIBUS-prefixed entries as the lettered ones.
            const std::string path = head + GeneratedId(n == 0 ? seed : seed + "#" + std::to_string(n)) + tail;
            if (claim(claimHead + path)) return path;
        }
    };
    for (const auto& p : ports) {
        const std::u16string node = WidenUtf8(p.node);
        if (p.driver == "cdc_acm") {
            const std::string ids = "VID_" + Hex4(p.vendorId) + "&PID_" + Hex4(p.productId);
            // The seed is the node name, so a port with no usable serial gets the same instance on
            // every run.
            std::string instance = "USB\\" + ids + "\\" + InstanceSerial(p.serial, p.node);
            // Two functions of one device share its serial; each gets an instance of its own.
            if (!claim(instance)) instance = fresh("", "USB\\" + ids + "\\", "", p.node);
            const std::u16string wide = WidenUtf8(instance);
            registry.SetString(kUsbserEnum, Decimal(cdc++), wide);
            registry.SetString(kEnum + wide + u"\\Device Parameters", u"PortName", node);
        } else if (p.driver == "ftdi_sio") {
            const std::string base = "VID_" + Hex4(p.vendorId) + "+PID_" + Hex4(p.productId) + "+" +
                                     InstanceSerial(p.serial, p.node);
            // The ports of a multi-port chip are A, B, C, ..
            std::string subkey;
            // The first letter that no earlier port claimed; the second port of a chip with serial
            // "X1" gets "...+X1B".
            for (char letter = 'A'; letter <= 'Z'; ++letter) {
                subkey = base + letter;
                if (claim("FTDIBUS\\" + subkey)) break;
                subkey.clear();
            }
            // All 26 letters are taken: a made-up serial with letter A, checked against the same
            // FTDIBUS claims.
            if (subkey.empty())
                subkey = fresh("FTDIBUS\\", "VID_" + Hex4(p.vendorId) + "+PID_" + Hex4(p.productId) + "+", "A", p.node);
            registry.SetString(kEnum + u"FTDIBUS\\" + WidenUtf8(subkey) + u"\\0000\\Device Parameters", u"PortName",
                               node);
            registry.SetString(kSerialComm, u"\\Device\\VCP" + Decimal(vcp++), node);
        } else {
            registry.SetString(kSerialComm, u"\\Device\\Serial" + Decimal(other++), node);
        }
    }
    // Count, a DWORD equal to the number of Enum values, is written only when a cdc_acm port was
    // seen.
    if (cdc > 0) registry.SetDword(kUsbserEnum, u"Count", static_cast<std::uint32_t>(cdc));
}

std::unique_ptr<MemoryRegistry> BuildPortRegistry(const std::vector<PortDescription>& ports) {
    auto registry = std::make_unique<MemoryRegistry>();
    AddPortKeys(ports, *registry);
    return registry;
}

}  // namespace platform
