#include "platform/PortKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using platform::PortDescription;

namespace {

std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// Every key and value of the registry as "path | name = data" lines, in the registry's order.
void Dump(platform::Registry& r, const std::u16string& path, std::vector<std::string>& out) {
    if (!r.OpenKeyReadOnly(u"\\" + path)) return;
    std::vector<std::u16string> values, keys;
    r.GetValueNames(values);
    r.GetKeyNames(keys);
    for (const auto& v : values) {
        std::u16string s;
        std::int32_t n = 0;
        std::string data = r.ReadString(v, s) ? "\"" + Narrow(s) + "\""
                           : r.ReadInteger(v, n) ? "dword:" + std::to_string(n)
                                                 : "?";
        out.push_back(Narrow(path) + " | " + Narrow(v) + " = " + data);
    }
    for (const auto& k : keys) Dump(r, path.empty() ? k : path + u"\\" + k, out);
}

std::vector<std::string> Keys(const std::vector<PortDescription>& ports) {
    auto reg = platform::BuildPortRegistry(ports);
    auto r = reg->Create();
    std::vector<std::string> out;
    Dump(*r, u"", out);
    return out;
}

const std::string kUsbser = "SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum";
const std::string kEnum = "SYSTEM\\CurrentControlSet\\Enum\\";
const std::string kSerialComm = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

}  // namespace

TEST(PortKeys, MapsEachDriverToItsKeys) {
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

TEST(PortKeys, GeneratedIdsAreStableAndPlain) {
    EXPECT_EQ(platform::InstanceSerial("", "ttyACM0"), platform::InstanceSerial("", "ttyACM0"));
    EXPECT_NE(platform::InstanceSerial("", "ttyACM0"), platform::InstanceSerial("", "ttyACM1"));
    EXPECT_EQ(platform::InstanceSerial("ABC-123_x", "ttyACM0"), "ABC-123_x");
    for (const char* bad : {"", "a/b", "a\\b", "a,b", " ", "\x01", "\xC3\xA5"}) {
        const std::string id = platform::InstanceSerial(bad, "ttyACM0");
        EXPECT_EQ(id.find_first_of("\\/, "), std::string::npos) << bad;
        EXPECT_NE(id, bad);
    }
    EXPECT_EQ(platform::Hex4(0x4d8), "04D8");
    EXPECT_EQ(platform::WidenUtf8("p\xC3\xA5\xFF"), u"p\u00e5\uFFFD");
}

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
    r->GetValueNames(names);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"0", u"1", u"Count"}));
}
