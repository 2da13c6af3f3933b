// The registry port search over fixtures written as registry export text.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "SerialTestKit.h"
#include "serial/Zelcom.h"

namespace {

using serial_test::TestBed;

// One registry fixture with its expected outcome. found, portName and isFtdi are what FindPort
// must return and leave in the object.
struct SearchCase {
    const char* name;
    const char* reg;                          // export text, without its header line
    // Paths under HKEY_LOCAL_MACHINE that the test bed refuses to open even though the fixture
    // writes them.
    std::vector<std::u16string> unopenable;   // keys that exist but refuse to open
    bool found;
    std::u16string portName;
    bool isFtdi;
};
// Lets gtest show a failing parameter by its case name instead of dumping the structure's bytes.
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

// Pieces that several fixtures share.
#define USBSER "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum]\n"
// These prefixes leave the key bracket open; each use appends the rest of the path and the closing
// bracket.
#define ENUM "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\"
#define FTDIBUS "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\"
#define SERIALCOMM "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\n"
#define FTDI_COM7                                                           \
    FTDIBUS "VID_0403+PID_6001+A50285BIA\\0000\\Device Parameters]\n"       \
            "\"PortName\"=\"COM7\"\n"
// SERIALCOMM lists COM7 under a VCP device name, which is what makes FTDI_COM7 count as a present
// converter.
#define VCP_COM7 SERIALCOMM "\"\\\\Device\\\\VCP0\"=\"COM7\"\n"

// The cases show the rules. A usbser entry matching VID_04D8&PID_C9B5 case-insensitively, anywhere
// after a leading USB\, wins over any FTDI converter, even without a PortName. Only entries below
// Count are read, by plain decimal names, and a Count of dword:ffffffff reads none. An FTDI key
// counts only when its PortName equals, case included, a SERIALCOMM value under a VCP device name,
// those names being trimmed. The first such key in registry order wins. Values of the wrong type
// read as missing.
const SearchCase kCases[] = {
    {"NoUnit", "", {}, false, u"", false},
    {"OtherUsbSerialDevicesOnly",
     USBSER R"("Count"=dword:00000001
"0"="USB\\VID_2341&PID_0043\\85736323838351F0E1C1"
)" ENUM R"(USB\VID_2341&PID_0043\85736323838351F0E1C1\Device Parameters]
"PortName"="COM3"
)" SERIALCOMM R"("\\Device\\Serial0"="COM1"
)",
     {}, false, u"", false},
    {"CdcUnit",
     USBSER R"("Count"=dword:00000001
"0"="USB\\VID_04D8&PID_C9B5\\6&2F3A1B0C&0&1"
)" ENUM R"(USB\VID_04D8&PID_C9B5\6&2F3A1B0C&0&1\Device Parameters]
"PortName"="COM4"
)",
     {}, true, u"COM4", false},
    {"CdcWinsOverFtdi",
     USBSER R"("Count"=dword:00000001
"0"="USB\\VID_04D8&PID_C9B5\\6&2F3A1B0C&0&1"
)" ENUM R"(USB\VID_04D8&PID_C9B5\6&2F3A1B0C&0&1\Device Parameters]
"PortName"="COM4"
)" FTDI_COM7 VCP_COM7,
     {}, true, u"COM4", false},
    {"CdcLowerCaseWithTrailingText",
     USBSER R"("Count"=dword:00000002
"0"="USB\\VID_2341&PID_0043\\1"
"1"="usb\\Vid_04d8&pid_c9b5&MI_00\\7&1a2b3c4d&0&0000"
)" ENUM R"(USB\VID_04D8&PID_C9B5&MI_00\7&1A2B3C4D&0&0000\Device Parameters]
"PortName"="COM12"
)",
     {}, true, u"COM12", false},
    {"CdcIdsNotAtTheStart",
     USBSER R"("Count"=dword:00000001
"0"="XUSB\\VID_04D8&PID_C9B5\\1"
)" ENUM R"(XUSB\VID_04D8&PID_C9B5\1\Device Parameters]
"PortName"="COM4"
)",
     {}, false, u"", false},
    {"CdcUnopenableEntryPassedOver",
     USBSER R"("Count"=dword:00000002
"0"="USB\\VID_04D8&PID_C9B5\\OLD"
"1"="USB\\VID_04D8&PID_C9B5\\NEW"
)" ENUM R"(USB\VID_04D8&PID_C9B5\OLD\Device Parameters]
"PortName"="COM5"
)" ENUM R"(USB\VID_04D8&PID_C9B5\NEW\Device Parameters]
"PortName"="COM6"
)",
     {u"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_04D8&PID_C9B5\\OLD\\Device Parameters"},
     true, u"COM6", false},
    {"CdcWithoutPortNameIsFoundEmpty",
     USBSER R"("Count"=dword:00000001
"0"="USB\\VID_04D8&PID_C9B5\\1"
)" ENUM R"(USB\VID_04D8&PID_C9B5\1\Device Parameters]
"FriendlyName"="Tovrel"
)",
     {}, true, u"", false},
    {"CdcEntryBeyondCountIsNotRead",
     USBSER R"("Count"=dword:00000001
"0"="USB\\VID_2341&PID_0043\\1"
"1"="USB\\VID_04D8&PID_C9B5\\1"
)" ENUM R"(USB\VID_04D8&PID_C9B5\1\Device Parameters]
"PortName"="COM4"
)",
     {}, false, u"", false},
    {"FtdiUnit", FTDI_COM7 VCP_COM7, {}, true, u"COM7", true},
    {"FtdiNotInSerialComm", FTDI_COM7 SERIALCOMM R"("\\Device\\VCP0"="COM8"
)",
     {}, false, u"", false},
    {"FtdiPortListedWithoutVcp", FTDI_COM7 SERIALCOMM R"("\\Device\\Serial0"="COM7"
"\\Device\\vcp1"="COM7"
)",
     {}, false, u"", false},
    {"FtdiPlusNotNinthComparedUnchanged",
     FTDIBUS R"(VID_0403X+PID_6001+A1\0000\Device Parameters]
"PortName"="COM7"
)" FTDIBUS R"(vid_0403+pid_6001+A2\0000\Device Parameters]
"PortName"="COM7"
)" VCP_COM7,
     {}, false, u"", false},
    {"FtdiAmpersandAlreadyNinth",
     FTDIBUS R"(VID_0403&PID_6001+A1\0000\Device Parameters]
"PortName"="COM7"
)" VCP_COM7,
     {}, true, u"COM7", true},
    {"FtdiUnopenableSubkeyPassedOver",
     FTDIBUS R"(VID_0403+PID_6001+OLDA\0000\Device Parameters]
"PortName"="COM7"
)" FTDIBUS R"(VID_0403+PID_6001+NEWA\0000\Device Parameters]
"PortName"="COM7"
)" VCP_COM7,
     {u"SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+OLDA\\0000\\Device Parameters"},
     true, u"COM7", true},
    {"SerialCommNamesTrimmedAndReadUnderTrimmedName",
     FTDIBUS R"(VID_0403+PID_6001+A1\0000\Device Parameters]
"PortName"="COM9"
)" FTDIBUS R"(VID_0403+PID_6001+A2\0000\Device Parameters]
"PortName"="COM7"
)" SERIALCOMM R"("  \\Device\\VCP1 "="COM9"
" \\Device\\VCP0"="COM8"
"\\Device\\VCP0"="COM7"
)",
     {}, true, u"COM7", true},
    {"TwoFtdiConvertersFirstInRegistryOrder",
     FTDIBUS R"(VID_0403+PID_6001+BBBBA\0000\Device Parameters]
"PortName"="COM11"
)" FTDIBUS R"(VID_0403+PID_6001+AAAAA\0000\Device Parameters]
"PortName"="COM10"
)" SERIALCOMM R"("\\Device\\VCP0"="COM10"
"\\Device\\VCP1"="COM11"
)",
     {}, true, u"COM11", true},
    {"FtdiPortNameComparedExactly",
     FTDIBUS R"(VID_0403+PID_6001+A1\0000\Device Parameters]
"PortName"="com7"
)" VCP_COM7,
     {}, false, u"", false},
    {"WrongTypesReadAsMissing",
     USBSER R"("Count"="1"
"0"="USB\\VID_04D8&PID_C9B5\\1"
)" ENUM R"(USB\VID_04D8&PID_C9B5\1\Device Parameters]
"PortName"="COM4"
)" FTDIBUS R"(VID_0403+PID_6001+A1\0000\Device Parameters]
"PortName"=dword:00000007
)" FTDIBUS R"(VID_0403+PID_6001+A2\0000\Device Parameters]
"PortName"="COM7"
)" SERIALCOMM R"("\\Device\\VCP0"=dword:00000007
"\\Device\\VCP1"="COM7"
)",
     {}, true, u"COM7", true},
    {"WrongTypeEntryPassedOver",
     USBSER R"("Count"=dword:00000002
"0"=dword:00000000
"1"="USB\\VID_04D8&PID_C9B5\\1"
)" ENUM R"(USB\VID_04D8&PID_C9B5\1\Device Parameters]
"PortName"=hex:43,00,4f,00
)",
     {}, true, u"", false},
    {"HugeCountWithGapsStillFindsTheUnit",
     USBSER R"("Count"=dword:7fffffff
"NextInstance"=dword:00000006
"0"="USB\\VID_2341&PID_0043\\1"
"00005"="USB\\VID_04D8&PID_C9B5\\WRONGNAME"
"5"="USB\\VID_04D8&PID_C9B5\\1"
)" ENUM R"(USB\VID_04D8&PID_C9B5\1\Device Parameters]
"PortName"="COM4"
)",
     {}, true, u"COM4", false},
    {"HugeCountWithoutMatchGoesOnToFtdi",
     USBSER R"("Count"=dword:7fffffff
"0"="USB\\VID_2341&PID_0043\\1"
)" FTDI_COM7 VCP_COM7,
     {}, true, u"COM7", true},
    {"CountAboveInt32IsNegative",
     USBSER R"("Count"=dword:ffffffff
"0"="USB\\VID_04D8&PID_C9B5\\1"
)" ENUM R"(USB\VID_04D8&PID_C9B5\1\Device Parameters]
"PortName"="COM4"
)",
     {}, false, u"", false},
};

class FindPortTest : public ::testing::TestWithParam<SearchCase> {};

// PortName and IsFtdi are preset to values no case expects, so the checks prove that FindPort
// writes both on every outcome, a miss included.
TEST_P(FindPortTest, FindsThePortTheRulesName) {
    const SearchCase& c = GetParam();
    TestBed bed;
    std::string error;
    // The header is added here, so fixtures hold only keys. A parse failure stops the case with
    // the loader's message.
    ASSERT_TRUE(bed.registry.LoadRegText(std::string("Windows Registry Editor Version 5.00\n\n") + c.reg, &error))
        << error;
    // Marked after loading, since the fixture is what creates these keys.
    for (const auto& key : c.unopenable) bed.registry.SetUnopenable(key);

    Zelcom z(bed.Bundle());
    z.PortName = u"STALE";
    z.IsFtdi = !c.isFtdi;
    EXPECT_EQ(z.FindPort(), c.found);
    EXPECT_EQ(z.PortName, c.portName);
    EXPECT_EQ(z.IsFtdi, c.isFtdi);
}

// The name lambda gives each instance its case name, which gtest accepts only as letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Registry, FindPortTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A search reads the registry afresh and keeps nothing: the same object finds a port that
// appears, and forgets it once it is gone.
TEST(FindPort, SearchesAfreshEachTime) {
    TestBed bed;
    Zelcom z(bed.Bundle());
    EXPECT_FALSE(z.FindPort());
    serial_test::AddCdcUnit(bed.registry, u"COM4");
    EXPECT_TRUE(z.FindPort());
    EXPECT_EQ(z.PortName, u"COM4");
    // A key name with a leading minus deletes that key and its subkeys, removing the usbser
    // listing that AddCdcUnit wrote.
    ASSERT_TRUE(bed.registry.LoadRegText("REGEDIT4\n\n[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\usbser]\n"));
    EXPECT_FALSE(z.FindPort());
    // A miss clears PortName instead of keeping the COM4 found before.
    EXPECT_EQ(z.PortName, u"");
}

}  // namespace
