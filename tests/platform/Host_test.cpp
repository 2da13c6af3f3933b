// The host's own services: the identity and PnP rows, the registry view, the clock.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/HostClock.h"
#include "platform/HostRegistry.h"
#include "platform/HostWmi.h"

using platform::MemoryWmi;
using platform::Variant;

namespace {

// Every value of one property over the rows a query gives (null as "<null>").
std::vector<std::u16string> Query(MemoryWmi& wmi, const std::u16string& query, const std::u16string& prop) {
    // Runs the whole COM chain on each call: CoInitialize, locator, connection to root\CIMV2 and
    // ExecQuery, then one row per Next. Objects are released in reverse order of creation and
    // CoUninitialize closes the call, so the provider is left as it was found.
    std::vector<std::u16string> out;
    wmi.CoInitialize();
    platform::WbemLocator* locator = nullptr;
    platform::WbemServices* services = nullptr;
    platform::WbemEnumerator* e = nullptr;
    EXPECT_EQ(wmi.CoCreateInstanceWbemLocator(&locator), platform::S_OK);
    EXPECT_EQ(locator->ConnectServer(u"root\\CIMV2", &services), platform::S_OK);
    EXPECT_EQ(services->ExecQuery(u"WQL", query, 0x30, &e), platform::S_OK);
    platform::WbemClassObject* o = nullptr;
    std::uint32_t n = 0;
    // The loop stops on any answer other than WBEM_S_NO_ERROR, which covers both the end of the
    // rows and an error. The check on e covers an ExecQuery that handed back no enumerator.
    while (e && e->Next(platform::WBEM_INFINITE, 1, &o, &n) == platform::WBEM_S_NO_ERROR) {
        Variant v;
        EXPECT_EQ(o->Get(prop, 0, v), platform::WBEM_S_NO_ERROR);
        // A null property is recorded as "<null>", so a test can tell it apart from an empty
        // string.
        out.push_back(std::holds_alternative<platform::VariantNull>(v) ? u"<null>" : platform::VariantToText(v));
        // Each row is released as soon as it is read; the LiveObjects checks later depend on this.
        o->Release();
    }
    if (e) e->Release();
    services->Release();
    locator->Release();
    wmi.CoUninitialize();
    return out;
}

}  // namespace

// OsCaption returns the PRETTY_NAME value of the text. Double or single quotes are removed, a
// trailing CR is dropped, and backslash escapes inside double quotes are resolved. The result
// falls back to "Linux" when the key is only in a comment, is empty, or the text is empty. UTF-8
// input comes out as the matching UTF-16 characters.
TEST(HostWmi, CaptionFromOsRelease) {
    struct Case {
        std::string text;
        std::u16string caption;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         u"Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Single quoted'\n", u"Single quoted"},
        {"PRETTY_NAME=Bare\r\n", u"Bare"},
        {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ \\$HOME\"\n", u"Say \"hi\" \\ $HOME"},
        {"# PRETTY_NAME=\"commented\"\nNAME=x\n", u"Linux"},
        {"PRETTY_NAME=\"\"\n", u"Linux"},
        {"", u"Linux"},
        {"PRETTY_NAME=\"Sm\xC3\xB6rg\xC3\xA5s\"\n", u"Sm\u00f6rg\u00e5s"},
    };
    // The source text is streamed on failure so the failing case can be named.
    for (const auto& c : cases) EXPECT_EQ(platform::OsCaption(c.text), c.caption) << c.text;
}

// The pointer size comes first. A size of 8 always gives 64-bit, whatever the machine name. With
// 4, a 64-bit machine name such as x86_64 or aarch64 still gives 64-bit, and other names give
// 32-bit.
TEST(HostWmi, ArchitectureText) {
    EXPECT_EQ(platform::ArchitectureText(8, "x86_64"), u"64-bit");
    EXPECT_EQ(platform::ArchitectureText(8, ""), u"64-bit");
    EXPECT_EQ(platform::ArchitectureText(4, "aarch64"), u"64-bit");  // a 32-bit build on a 64-bit kernel
    EXPECT_EQ(platform::ArchitectureText(4, "x86_64"), u"64-bit");
    EXPECT_EQ(platform::ArchitectureText(4, "armv7l"), u"32-bit");
    EXPECT_EQ(platform::ArchitectureText(4, "i686"), u"32-bit");
}

TEST(HostWmi, UsbDevicesBecomePnpRowsThePortObjectCanFind) {
    MemoryWmi wmi;
    // Each device gives a row whose id is USB\VID_xxxx&PID_yyyy\serial with upper-case hex. The
    // 0403/6001 device also gets an FTDIBUS row right after its own, with "A" added to the serial
    // and \0000 at the end. A device with no serial gets its instance part from InstanceSerial of
    // the empty serial and its bus path.
    platform::AddPnpRows({{0x04d8, 0xc9b5, "TV0001", "Tovrel", "1-1"},
                          {0x0403, 0x6001, "A9XYZ", "FT232R USB UART", "1-2"},
                          {0x1d6b, 0x0002, "", "", "usb1"}},
                         wmi);
    const std::u16string all = u"Select * From Win32_PnPEntity";
    const std::u16string gen = platform::WidenUtf8(platform::InstanceSerial("", "usb1"));
    EXPECT_EQ(Query(wmi, all, u"PNPDeviceID"),
              (std::vector<std::u16string>{u"USB\\VID_04D8&PID_C9B5\\TV0001", u"USB\\VID_0403&PID_6001\\A9XYZ",
                                           u"FTDIBUS\\VID_0403+PID_6001+A9XYZA\\0000",
                                           u"USB\\VID_1D6B&PID_0002\\" + gen}));
    // In C++ source "\\\\" is two backslashes, which WQL reads as one literal backslash.
    EXPECT_EQ(Query(wmi, all + u" Where PNPDeviceID Like \"USB\\\\VID_04D8&PID_C9B5%\"", u"Name"),
              std::vector<std::u16string>{u"Tovrel"});
    EXPECT_EQ(Query(wmi, all + u" Where PNPDeviceID Like \"FTDIBUS\\\\VID_0403+PID_6001%\"", u"Name"),
              std::vector<std::u16string>{u"FT232R USB UART"});
    // Zero live objects shows that Query released every enumerator, row, service and locator.
    EXPECT_EQ(wmi.LiveObjects(), 0);
}

TEST(HostWmi, IdentityOfThisHost) {
    platform::HostWmi wmi;
    char host[256] = {};
    // One byte is kept back so the zeroed buffer stays terminated even if a long name is cut
    // short.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(Query(wmi, u"Select * From Win32_ComputerSystem", u"Name"),
              std::vector<std::u16string>{platform::WidenUtf8(host)});
    const passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(Query(wmi, u"Select * From Win32_ComputerSystem", u"UserName"),
              std::vector<std::u16string>{platform::WidenUtf8(pw->pw_name)});
    const auto caption = Query(wmi, u"Select * From Win32_OperatingSystem", u"Caption");
    ASSERT_EQ(caption.size(), 1u);
    EXPECT_FALSE(caption[0].empty());
    EXPECT_EQ(Query(wmi, u"Select * From Win32_OperatingSystem", u"OSArchitecture"),
              std::vector<std::u16string>{sizeof(void*) == 8 ? u"64-bit" : u"32-bit"});
    EXPECT_EQ(Query(wmi, u"Select * From Win32_OperatingSystem", u"CSDVersion"),
              std::vector<std::u16string>{u"<null>"});
    // The class is there even on a host without USB devices.
    const auto rows = Query(wmi, u"Select * From Win32_PnPEntity", u"PNPDeviceID");
    // The real host may have any number of USB devices, including none, so only the id prefixes
    // are checked.
    for (const auto& id : rows) EXPECT_TRUE(id.starts_with(u"USB\\") || id.starts_with(u"FTDIBUS\\"));
}

// Each session lists the devices anew, and sessions are apart from each other.
TEST(HostRegistry, EachSessionIsAFreshViewOfTheHostsPorts) {
    std::vector<platform::TtyDevice> attached;
    int lists = 0;
    // The lister is called once per Create, so lists ends at 2. It captures attached by reference,
    // so a device added later shows only in sessions made afterwards.
    platform::HostRegistryFactory factory([&] {
        ++lists;
        return attached;
    });
    const std::u16string usbser = u"\\SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum";
    auto before = factory.Create();
    platform::TtyDevice unit;
    unit.sysname = "ttyACM0";
    unit.hasNode = unit.hasParent = unit.onUsb = true;
    unit.usbDriver = "cdc_acm";
    unit.idVendor = "04d8";
    unit.idProduct = "c9b5";
    unit.serial = "TV0001";
    // A cdc_acm tty on USB with a node and a parent is what the later session lists under
    // usbser\Enum.
    attached.push_back(unit);  // plugged in after the first session began
    auto after = factory.Create();
    EXPECT_EQ(lists, 2);
    // The first session listed an empty vector, so the usbser Enum key does not exist in it.
    EXPECT_FALSE(before->OpenKeyReadOnly(usbser));
    ASSERT_TRUE(after->OpenKeyReadOnly(usbser));
    std::u16string instance, port;
    // Value "0" holds the first instance id, built from the upper-cased vendor and product ids and
    // the serial.
    EXPECT_TRUE(after->ReadString(u"0", instance));
    EXPECT_EQ(instance, u"USB\\VID_04D8&PID_C9B5\\TV0001");
    ASSERT_TRUE(before->OpenKeyReadOnly(u"\\"));
    before->CloseKey();
    // Each session has its own current key, so CloseKey on one session does not touch the other.
    EXPECT_TRUE(after->ValueExists(u"Count")) << "closing one session's key leaves the other's current";
    ASSERT_TRUE(after->OpenKeyReadOnly(u"\\SYSTEM\\CurrentControlSet\\Enum\\" + instance + u"\\Device Parameters"));
    // The instance's Device Parameters key maps the instance id back to the tty sysname.
    EXPECT_TRUE(after->ReadString(u"PortName", port));
    EXPECT_EQ(port, u"ttyACM0");
}

// Through the real udev: only ports with plain node names, no consoles, no ptys.
TEST(HostRegistry, TheHostsOwnPortsHavePlainNodeNames) {
    // The default factory reads real udev. An empty list passes without any check.
    for (const auto& p : platform::HostRegistryFactory().EnumeratePorts()) {
        EXPECT_FALSE(p.node.empty());
        EXPECT_EQ(p.node.find('/'), std::string::npos) << p.node;
        EXPECT_FALSE(p.node.starts_with("pts")) << p.node;
        for (const char* virtualTty : {"tty", "tty0", "console", "ptmx"}) EXPECT_NE(p.node, virtualTty);
    }
}

TEST(HostClock, MonotonicAndSleeps) {
    platform::HostClock clock;
    const auto t0 = clock.Now();
    clock.Sleep(20);
    const auto t1 = clock.Now();
    // Sleep takes milliseconds and Now counts microseconds in us, so 20 ms must advance the stamp
    // by at least 20000.
    EXPECT_GE(t1.us - t0.us, 20000);
    // SecondSpan(later, earlier) gives the gap in seconds, here at least 0.02.
    EXPECT_GE(platform::SecondSpan(t1, t0), 0.02);
    EXPECT_GE(clock.Now(), t1);
}
