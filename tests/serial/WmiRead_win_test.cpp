// The host identity reads over the system's own COM and WMI (Wine's WMI provider here), compared
// with what the system reports through other calls.
#include "platform/win/WinHeaders.h"

#include <gtest/gtest.h>

#include <string>

#include "serial/Zelcom.h"
#include "tests/win/WinTestKit.h"

namespace {

using wintest::Utf8;

std::string ComputerName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(name, &n)) return "";
    return Utf8(std::u16string(reinterpret_cast<const char16_t*>(name), n));
}

std::string UserName() {
    wchar_t name[257];
    DWORD n = 257;
    if (!::GetUserNameW(name, &n) || n == 0) return "";
    return Utf8(std::u16string(reinterpret_cast<const char16_t*>(name), n - 1));
}

std::string ServicePack() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!::GetVersionExW(&info)) return "?";
    return Utf8(reinterpret_cast<const char16_t*>(info.szCSDVersion));
}

bool NativeIs64Bit() {
    SYSTEM_INFO info{};
    ::GetNativeSystemInfo(&info);
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
           info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64;
}

TEST(WmiReadWin, TheFiveReadsGiveWhatTheSystemReports) {
    wintest::WinBed bed;
    platform::WinWmi wmi;
    const int interfacesBefore = platform::WinWmi::LiveInterfaces();
    {
        Zelcom z(bed.Bundle(wmi));
        EXPECT_EQ(z.WmiError, 0);
        EXPECT_EQ(z.LastHresult, platform::S_OK);
        EXPECT_TRUE(z.ComInitialized);
        EXPECT_TRUE(z.ComSecurityInitialized);
        EXPECT_TRUE(z.ProxyBlanketSet);

        const std::string name = ComputerName();
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(Utf8(z.ComputerName), name);
        // The account, possibly behind its domain or computer ("DOMAIN\user").
        const std::string user = UserName();
        ASSERT_FALSE(user.empty());
        const std::string wmiUser = Utf8(z.UserName);
        EXPECT_TRUE(wmiUser == user || (wmiUser.size() > user.size() + 1 &&
                                        wmiUser.compare(wmiUser.size() - user.size() - 1, std::string::npos, "\\" + user) == 0))
            << wmiUser << " for " << user;

        const std::string architecture = NativeIs64Bit() ? "64-bit" : "32-bit";
        EXPECT_EQ(z.Is64Bit, NativeIs64Bit());
        const std::string description = Utf8(z.OsDescription);
        const std::string tail = ", " + architecture + ", " + ServicePack();
        ASSERT_GT(description.size(), tail.size());
        EXPECT_EQ(description.substr(description.size() - tail.size()), tail) << description;
        const std::string caption = description.substr(0, description.size() - tail.size());
        EXPECT_EQ(caption.rfind("Microsoft Windows", 0), 0u) << caption;
        std::printf("Identity: %s / %s / %s\n", Utf8(z.ComputerName).c_str(), wmiUser.c_str(), description.c_str());
    }
    EXPECT_EQ(platform::WinWmi::LiveInterfaces(), interfacesBefore);
}

// With the unit's filter: Windows has a PNPDeviceID on every Plug and Play row, and with no unit
// nor converter the reads end with -12. Wine's Win32_PnPEntity has no PNPDeviceID, and it
// refuses a query that filters on one (WBEM_E_FAILED): -6, and the connection goes down. Either
// way the next read works, building the connection again where it went down.
TEST(WmiReadWin, TheUnitsQueryOnTheRealProviderAndTheReadAfterIt) {
    wintest::WinBed bed;
    platform::WinWmi wmi;
    const int interfacesBefore = platform::WinWmi::LiveInterfaces();
    Zelcom z(bed.Bundle(wmi));
    ASSERT_EQ(z.WmiError, 0);
    z.IsFtdi = true;
    EXPECT_EQ(z.ReadWmiProperty(u"Win32_PnPEntity", u"Name", true, true), u"");
    EXPECT_FALSE(z.IsFtdi);
    if (wintest::UnderWine()) {
        EXPECT_EQ(z.WmiError, -6);
        EXPECT_EQ(z.LastHresult, platform::WBEM_E_FAILED);
        EXPECT_FALSE(z.ComInitialized);
        EXPECT_FALSE(z.ComSecurityInitialized);
        EXPECT_FALSE(z.ProxyBlanketSet);
        EXPECT_EQ(WmiLocator, nullptr);
        EXPECT_EQ(WmiServices, nullptr);
        EXPECT_EQ(platform::WinWmi::LiveInterfaces(), interfacesBefore);
    } else {
        EXPECT_EQ(z.WmiError, -12);
        EXPECT_EQ(z.LastHresult, platform::S_OK);
    }

    EXPECT_EQ(Utf8(z.ReadWmiProperty(u"Win32_ComputerSystem", u"Name", false, false)), ComputerName());
    EXPECT_EQ(z.WmiError, 0);
    EXPECT_TRUE(z.ComInitialized);
    EXPECT_TRUE(z.ProxyBlanketSet);

    // A property the rows lack: -8 on each row, then -9.
    EXPECT_EQ(z.ReadWmiProperty(u"Win32_PnPEntity", u"NoSuchProperty", false, false), u"");
    EXPECT_EQ(z.WmiError, -9);
    EXPECT_TRUE(z.ProxyBlanketSet);
}

}  // namespace
