/*
 * Checks two steps of port discovery. DescribePorts turns tty device records into a sorted list of
 * PortDescription. BuildPortRegistry turns such a list into a registry tree, and its Create gives
 * a read-only Registry over that tree. CDC ports get a numbered value under the usbser Enum key
 * and a PortName under their instance key; ftdi_sio ports get a PortName under an FTDIBUS instance
 * and a VCP entry in SERIALCOMM; other ttys get only a Serial entry. Keys and Dump flatten the
 * tree into text lines, and InstanceSerial supplies the ids expected where a serial number is
 * missing, repeated or unusable.
 */
#include "platform/PortKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using platform::PortDescription;

namespace {

// Each UTF-16 unit below 0x80 keeps its character and every other unit becomes '?', so a surrogate
// pair shows as two '?' in a dump line.
std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// Every key and value of the registry as "path | name = data" lines, in the registry's order.
void Dump(platform::Registry& r, const std::u16string& path, std::vector<std::string>& out) {
    // The leading backslash makes the path absolute from the root. A key that fails to open adds
    // no lines and is not descended into.
    if (!r.OpenKeyReadOnly(u"\\" + path)) return;
    std::vector<std::u16string> values, keys;
    // Both name lists are copied before the loops because the recursive calls below reopen other
    // keys and change the reader's current key.
    r.GetValueNames(values);
    r.GetKeyNames(keys);
    for (const auto& v : values) {
        std::u16string s;
        std::int32_t n = 0;
        // String is tried before integer, and anything that is neither shows as "?". For example,
        // Count holding 3 gives "dword:3".
        std::string data = r.ReadString(v, s) ? "\"" + Narrow(s) + "\""
                           : r.ReadInteger(v, n) ? "dword:" + std::to_string(n)
                                                 : "?";
        out.push_back(Narrow(path) + " | " + Narrow(v) + " = " + data);
    }
    // The root path is empty, so top-level children get no leading backslash: "SYSTEM", then
    // "SYSTEM\CurrentControlSet". This matches the constants below.
    for (const auto& k : keys) Dump(r, path.empty() ? k : path + u"\\" + k, out);
}

// The whole tree of the ports as lines: values of a key come before the lines of its subkeys.
std::vector<std::string> Keys(const std::vector<PortDescription>& ports) {
    auto reg = platform::BuildPortRegistry(ports);
    auto r = reg->Create();
    std::vector<std::string> out;
    Dump(*r, u"", out);
    return out;
}

// These paths are written as Dump prints them, without a leading backslash. kEnum ends in a
// backslash because an instance path follows it.
const std::string kUsbser = "SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum";
const std::string kEnum = "SYSTEM\\CurrentControlSet\\Enum\\";
const std::string kSerialComm = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

}  // namespace

// In the CDC case, ids 0x04D8:0xC9B5 with serial 0001 give usbser value 0 =
// USB\VID_04D8&PID_C9B5\0001 and Count 1. FTDI ids are upper-cased but the serial keeps its case
// ("a1b2A"). A dual-port chip sharing serial FT9 gets suffixes A and B. Counters run per kind:
// VCP0 and VCP1 sit beside Serial0. The CDC serial "x1" differs from "X1" only in case and still
// gets an id of its own.
TEST(PortKeys, MapsEachDriverToItsKeys) {
    // These are the ids expected for ttyACM2 and ttyUSB1 wherever their serial is repeated or
    // unusable. They are built from an empty serial and the node name.
    const std::string gen2 = platform::InstanceSerial("", "ttyACM2");
    const std::string genUsb1 = platform::InstanceSerial("", "ttyUSB1");
    struct Case {
        const char* what;
        std::vector<PortDescription> ports;
        std::vector<std::string> keys;
    } cases[] = {
        {"nothing attached", {}, {}},
        {"one CDC unit",
         {{"ttyACM0", "cdc_acm", 0x04D8, 0xC9B5, "0001"}},
         {kUsbser + " | 0 = \"USB\\VID_04D8&PID_C9B5\\0001\"", kUsbser + " | Count = dword:1",
          kEnum + "USB\\VID_04D8&PID_C9B5\\0001\\Device Parameters | PortName = \"ttyACM0\""}},
        {"one FTDI converter, ids in upper-case hex",
         {{"ttyUSB0", "ftdi_sio", 0x0403, 0x6001, "a1b2"}},
         {kEnum + "FTDIBUS\\VID_0403+PID_6001+a1b2A\\0000\\Device Parameters | PortName = \"ttyUSB0\"",
          kSerialComm + " | \\Device\\VCP0 = \"ttyUSB0\""}},
        {"other ttys are plain serial ports",
         {{"ttyS0", "serial8250", 0, 0, ""}, {"ttyAMA0", "", 0, 0, ""}},
         {kSerialComm + " | \\Device\\Serial0 = \"ttyS0\"", kSerialComm + " | \\Device\\Serial1 = \"ttyAMA0\""}},
        {"everything at once, numbered per kind; a dual-port chip gets A and B; a second CDC function "
         "of one device gets an instance of its own",
         {{"ttyACM0", "cdc_acm", 0x04d8, 0xc9b5, "X1"},
          {"ttyUSB0", "ftdi_sio", 0x0403, 0x6010, "FT9"},
          {"ttyS4", "8250_pci", 0, 0, ""},
          {"ttyACM1", "cdc_acm", 0x0abc, 0x0001, "Y2"},
          {"ttyUSB1", "ftdi_sio", 0x0403, 0x6010, "FT9"},
          {"ttyACM2", "cdc_acm", 0x04d8, 0xc9b5, "x1"}},
         {kUsbser + " | 0 = \"USB\\VID_04D8&PID_C9B5\\X1\"", kUsbser + " | Count = dword:3",
          kUsbser + " | 1 = \"USB\\VID_0ABC&PID_0001\\Y2\"",
          kUsbser + " | 2 = \"USB\\VID_04D8&PID_C9B5\\" + gen2 + "\"",
          kEnum + "USB\\VID_04D8&PID_C9B5\\X1\\Device Parameters | PortName = \"ttyACM0\"",
          kEnum + "USB\\VID_04D8&PID_C9B5\\" + gen2 + "\\Device Parameters | PortName = \"ttyACM2\"",
          kEnum + "USB\\VID_0ABC&PID_0001\\Y2\\Device Parameters | PortName = \"ttyACM1\"",
          kEnum + "FTDIBUS\\VID_0403+PID_6010+FT9A\\0000\\Device Parameters | PortName = \"ttyUSB0\"",
          kEnum + "FTDIBUS\\VID_0403+PID_6010+FT9B\\0000\\Device Parameters | PortName = \"ttyUSB1\"",
          kSerialComm + " | \\Device\\VCP0 = \"ttyUSB0\"", kSerialComm + " | \\Device\\Serial0 = \"ttyS4\"",
          kSerialComm + " | \\Device\\VCP1 = \"ttyUSB1\""}},
        {"serial numbers that cannot stand in a path are replaced",
         {{"ttyACM2", "cdc_acm", 0x04D8, 0xC9B5, "..\\..\\Services"}, {"ttyUSB1", "ftdi_sio", 0x0403, 0x6001, "a b"}},
         {kUsbser + " | 0 = \"USB\\VID_04D8&PID_C9B5\\" + gen2 + "\"", kUsbser + " | Count = dword:1",
          kEnum + "USB\\VID_04D8&PID_C9B5\\" + gen2 + "\\Device Parameters | PortName = \"ttyACM2\"",
          kEnum + "FTDIBUS\\VID_0403+PID_6001+" + genUsb1 + "A\\0000\\Device Parameters | PortName = \"ttyUSB1\"",
          kSerialComm + " | \\Device\\VCP0 = \"ttyUSB1\""}},
    };
    for (const auto& c : cases) {
        auto got = Keys(c.ports);
        // Compared as sets of lines; the order within a key has a test of its own.
        auto want = c.keys;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.what;
    }
}

// Same inputs give the same id, and different nodes give different ids. A serial of plain
// characters passes through unchanged. Each bad serial (empty, containing a path or list
// separator, a space, a control byte or non-ASCII bytes) is replaced by an id with no backslash,
// slash, comma or space.
TEST(PortKeys, GeneratedIdsAreStableAndPlain) {
    EXPECT_EQ(platform::InstanceSerial("", "ttyACM0"), platform::InstanceSerial("", "ttyACM0"));
    EXPECT_NE(platform::InstanceSerial("", "ttyACM0"), platform::InstanceSerial("", "ttyACM1"));
    EXPECT_EQ(platform::InstanceSerial("ABC-123_x", "ttyACM0"), "ABC-123_x");
    for (const char* bad : {"", "a/b", "a\\b", "a,b", " ", "\x01", "\xC3\xA5"}) {
        const std::string id = platform::InstanceSerial(bad, "ttyACM0");
        EXPECT_EQ(id.find_first_of("\\/, "), std::string::npos) << bad;
        EXPECT_NE(id, bad);
    }
    // Hex4 pads to four upper-case digits. In WidenUtf8, the byte 0xFF, which can never occur in
    // UTF-8, becomes U+FFFD while valid sequences decode.
    EXPECT_EQ(platform::Hex4(0x4d8), "04D8");
    EXPECT_EQ(platform::WidenUtf8("p\xC3\xA5\xFF"), u"p\u00e5\uFFFD");
}

// Value names follow the order the ports were given, with Count after the numbered usbser values.
TEST(PortKeys, NumberedValuesKeepTheirOrder) {
    auto reg = platform::BuildPortRegistry({{"ttyACM0", "cdc_acm", 1, 2, "a"},
                                            {"ttyACM1", "cdc_acm", 1, 2, "b"},
                                            {"ttyS0", "x", 0, 0, ""},
                                            {"ttyUSB0", "ftdi_sio", 0x403, 0x6001, "c"}});
    auto r = reg->Create();
    std::vector<std::u16string> names;
    ASSERT_TRUE(r->OpenKeyReadOnly(u"\\HARDWARE\\DEVICEMAP\\SERIALCOMM"));
    r->GetValueNames(names);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"\\Device\\Serial0", u"\\Device\\VCP0"}));
    ASSERT_TRUE(r->OpenKeyReadOnly(u"\\SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum"));
    // names is not cleared between the two reads, so the check below also shows that GetValueNames
    // replaces the vector's contents rather than appending.
    r->GetValueNames(names);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"0", u"1", u"Count"}));
}

namespace {

// A USB tty whose parent driver is its USB driver. The ids stay as hex text for DescribePorts to
// parse.
platform::TtyDevice UsbTty(std::string node, std::string driver, std::string vid, std::string pid, std::string serial) {
    platform::TtyDevice d;
    d.sysname = std::move(node);
    d.hasNode = d.hasParent = d.onUsb = true;
    d.usbDriver = std::move(driver);
    d.parentDriver = d.usbDriver;
    d.idVendor = std::move(vid);
    d.idProduct = std::move(pid);
    d.serial = std::move(serial);
    return d;
}

// A tty off USB. type is the serial core's port type, and "0" marks a slot with no port behind it.
platform::TtyDevice BoardTty(std::string node, std::string parentDriver, std::string type) {
    platform::TtyDevice d;
    d.sysname = std::move(node);
    d.hasNode = d.hasParent = true;
    d.parentDriver = std::move(parentDriver);
    d.type = std::move(type);
    return d;
}

std::string Line(const PortDescription& p) {
    char ids[16];
    // Each 16-bit id prints as four upper-case hex digits. "XXXX:XXXX" plus its NUL fits in 16
    // bytes.
    std::snprintf(ids, sizeof ids, "%04X:%04X", p.vendorId, p.productId);
    return p.node + " " + p.driver + " " + ids + " " + p.serial;
}

}  // namespace

// Dropped from the result are the console (no parent), ttyS1 (type "0") and noNode (no node). Ids
// that are not 16-bit hex become 0000:0000, but their port stays; lower-case hex "04d8" reads as
// 0x04D8. Names sort by their number, not as plain strings: ttyACM2, ttyACM3, ttyACM10.
TEST(PortKeys, UdevTtyDevicesBecomePortDescriptions) {
    platform::TtyDevice console;  // tty0, console, ptmx: a node, no parent device
    console.sysname = "tty0";
    console.hasNode = true;
    platform::TtyDevice noNode = BoardTty("ttyS9", "serial8250", "4");
    noNode.hasNode = false;
    const std::vector<platform::TtyDevice> devices = {
        UsbTty("ttyACM10", "cdc_acm", "2341", "0043", "A1"),
        UsbTty("ttyUSB0", "ftdi_sio", "0403", "6001", "A9XYZ"),
        console,
        UsbTty("ttyACM2", "cdc_acm", "04d8", "c9b5", "TV0001"),
        BoardTty("ttyS1", "serial8250", "0"),  // a slot the serial core lists with no port behind it
        BoardTty("ttyS0", "serial8250", "4"),
        noNode,
        UsbTty("ttyUSB1", "pl2303", "04D8", "C9B5", ""),  // the unit's ids under another driver
        UsbTty("ttyACM3", "cdc_acm", "zz", "12345", "x"),  // ids that are no 16-bit hex number
        BoardTty("ttyAMA0", "uart-pl011", ""),
    };
    std::vector<std::string> got;
    for (const auto& p : platform::DescribePorts(devices)) got.push_back(Line(p));
    EXPECT_EQ(got, (std::vector<std::string>{"ttyACM2 cdc_acm 04D8:C9B5 TV0001", "ttyACM3 cdc_acm 0000:0000 x",
                                             "ttyACM10 cdc_acm 2341:0043 A1", "ttyAMA0 uart-pl011 0000:0000 ",
                                             "ttyS0 serial8250 0000:0000 ", "ttyUSB0 ftdi_sio 0403:6001 A9XYZ",
                                             "ttyUSB1 pl2303 04D8:C9B5 "}));
}

// A serial number that reads like the id made up for another port must not make the two share an
// instance: each port keeps its own key, naming its own node.
TEST(PortKeys, MadeUpIdsNeverCollideWithASerialNumber) {
    // The id that ttyACM1 would be given is handed to ttyACM0 as its real serial.
    const std::string madeUp = platform::InstanceSerial("", "ttyACM1");
    const std::vector<platform::PortDescription> ports = {
        {"ttyACM0", "cdc_acm", 0x04D8, 0xC9B5, madeUp},
        {"ttyACM1", "cdc_acm", 0x04D8, 0xC9B5, ""},
    };
    auto registry = platform::BuildPortRegistry(ports);
    auto r = registry->Create();
    std::u16string first, second, port0, port1;
    ASSERT_TRUE(r->OpenKeyReadOnly(u"\\SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum"));
    ASSERT_TRUE(r->ReadString(u"0", first));
    ASSERT_TRUE(r->ReadString(u"1", second));
    // The two instance paths differ, and each Device Parameters key names its own node.
    EXPECT_NE(first, second);
    ASSERT_TRUE(r->OpenKeyReadOnly(u"\\SYSTEM\\CurrentControlSet\\Enum\\" + first + u"\\Device Parameters"));
    ASSERT_TRUE(r->ReadString(u"PortName", port0));
    ASSERT_TRUE(r->OpenKeyReadOnly(u"\\SYSTEM\\CurrentControlSet\\Enum\\" + second + u"\\Device Parameters"));
    ASSERT_TRUE(r->ReadString(u"PortName", port1));
    EXPECT_EQ(port0, u"ttyACM0");
    EXPECT_EQ(port1, u"ttyACM1");
}
