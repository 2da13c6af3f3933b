// The WMI reads of the port object against the in-memory COM runtime and WMI provider.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "SerialTestKit.h"
#include "serial/Zelcom.h"

namespace {

using platform::HRESULT;
using platform::MemoryWmi;
using platform::Variant;
using platform::VariantNull;
using Step = MemoryWmi::Step;

// Well-known Windows HRESULT values, used below as injected failures for the security and locator
// steps.
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);

// kTest names a class that exists only through the rows or class a case adds.
const std::u16string kPnp = u"Win32_PnPEntity";
const std::u16string kTest = u"Win32_Test";

// Provides rows for the five reads the constructor makes: name and user from Win32_ComputerSystem,
// then caption, architecture and service pack from Win32_OperatingSystem. The defaults give
// "Debian GNU/Linux 12 (bookworm), 64-bit, " and Is64Bit true.
void AddHost(MemoryWmi& wmi, Variant caption = std::u16string(u"Debian GNU/Linux 12 (bookworm)"),
             Variant architecture = std::u16string(u"64-bit"), Variant servicePack = VariantNull{}) {
    wmi.AddRow(u"Win32_ComputerSystem", {{u"Name", std::u16string(u"bench-pc")}, {u"UserName", std::u16string(u"BENCH\\ada")}});
    wmi.AddRow(u"Win32_OperatingSystem",
               {{u"Caption", caption}, {u"OSArchitecture", architecture}, {u"CSDVersion", servicePack}});
}

// The unit's row matches the filter on its vendor and product prefix, the FTDI row matches only
// the fallback's FTDIBUS prefix, and the mouse matches neither.
void AddUnitDevice(MemoryWmi& wmi) {
    wmi.AddRow(kPnp, {{u"PNPDeviceID", std::u16string(u"USB\\VID_04D8&PID_C9B5\\0001")}, {u"Name", std::u16string(u"Tovrel")}});
}
void AddFtdiDevice(MemoryWmi& wmi) {
    wmi.AddRow(kPnp, {{u"PNPDeviceID", std::u16string(u"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000")},
                      {u"Name", std::u16string(u"USB Serial Port")}});
}
void AddOtherDevice(MemoryWmi& wmi) {
    wmi.AddRow(kPnp, {{u"PNPDeviceID", std::u16string(u"USB\\VID_046D&PID_C52B\\5&1")}, {u"Name", std::u16string(u"Mouse")}});
}

// What of the connection stands: COM, security, proxy blanket, locator, services.
std::string Connection(const Zelcom& z) {
    // Holds one letter per stage, in setup order, with a dash where that stage does not stand.
    // After a setup or query failure (codes -1 to -6 and -10) the cases expect "-----", so such a
    // failure takes every stage down.
    std::string s = "-----";
    if (z.ComInitialized) s[0] = 'C';
    if (z.ComSecurityInitialized) s[1] = 'S';
    if (z.ProxyBlanketSet) s[2] = 'B';
    // WmiLocator and WmiServices are names outside the object, so the test can still check them
    // after the object is destroyed, and overlapping objects share them.
    if (WmiLocator != nullptr) s[3] = 'L';
    if (WmiServices != nullptr) s[4] = 'V';
    return s;
}

// Each row describes one provider scenario: the inputs to ReadWmiProperty and the IsFtdi preset,
// then the expected value, WmiError, LastHresult, connection letters and IsFtdi afterwards.
struct WmiCase {
    const char* name;
    std::function<void(MemoryWmi&)> setUp;  // before the object is made
    std::u16string wmiClass, property;
    bool pnpFilter, ftdiFallback;
    // The preset shows whether a read sets, clears or keeps the flag. Unfiltered reads keep it,
    // and filtered reads clear it unless an FTDI row gives the value.
    bool isFtdiBefore;
    std::u16string result;
    std::int32_t wmiError;
    HRESULT lastHresult;
    std::string connection;
    bool isFtdiAfter;
    std::function<void(MemoryWmi&)> check = nullptr;  // on the provider, once the object is gone
};
// Lets gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const WmiCase& c, std::ostream* os) { *os << c.name; }

// These cases fix the codes: -1 CoInitialize, -2 security, -3 locator, -4 connect, -5 blanket, -6
// query, -8 a row's Get failed, -9 no row gave a value, -10 FTDI query failed, -11 an FTDI row's
// Get failed, -12 neither unit nor converter. LastHresult is nonzero only for -1 to -6 and -10.
const WmiCase kCases[] = {
    {"FirstRowDecides",
     [](MemoryWmi& w) { w.AddRow(kTest, {{u"Name", std::u16string(u"first")}}); w.AddRow(kTest, {{u"Name", std::u16string(u"second")}}); },
     kTest, u"Name", false, false, true, u"first", 0, 0, "CSBLV", true},
    {"NullValueIsEmptyWithoutCode", [](MemoryWmi& w) { w.AddRow(kTest, {{u"Name", VariantNull{}}}); },
     kTest, u"Name", false, false, false, u"", 0, 0, "CSBLV", false},
    {"NumberAsText", [](MemoryWmi& w) { w.AddRow(kTest, {{u"Name", std::int32_t{42}}}); },
     kTest, u"Name", false, false, false, u"42", 0, 0, "CSBLV", false},
    {"ClassWithoutRows", [](MemoryWmi& w) { w.AddClass(kTest); },
     kTest, u"Name", false, false, false, u"", -9, 0, "CSBLV", false},
    {"PropertyMissingOnEveryRow",
     [](MemoryWmi& w) { w.AddRow(kTest, {{u"Other", std::u16string(u"x")}}); w.AddRow(kTest, {{u"Other", std::u16string(u"y")}}); },
     kTest, u"Name", false, false, false, u"", -9, 0, "CSBLV", false},
    {"FailedGetLeavesItsCodeBesideTheValue",
     [](MemoryWmi& w) {
         // The first row's Get fails, so its -8 stays while the walk goes on to the second row and
         // returns "b".
         w.AddRowFailingGet(kTest, {{u"Name", std::u16string(u"a")}}, platform::WBEM_E_FAILED);
         w.AddRow(kTest, {{u"Name", std::u16string(u"b")}});
     },
     kTest, u"Name", false, false, false, u"b", -8, 0, "CSBLV", false},
    {"UnconvertibleValuePassedOverWithoutCode",
     [](MemoryWmi& w) {
         // A value that cannot become text is passed over silently: the next row answers and
         // WmiError stays 0.
         w.AddRow(kTest, {{u"Name", platform::VariantUnconvertible{}}});
         w.AddRow(kTest, {{u"Name", std::u16string(u"b")}});
     },
     kTest, u"Name", false, false, false, u"b", 0, 0, "CSBLV", false},
    {"EnumeratorErrorEndsTheWalkLikeTheEnd",
     [](MemoryWmi& w) {
         w.AddRow(kTest, {{u"Name", std::u16string(u"a")}});
         // The enumerator fails at index 0, before any row is returned. The read treats this as
         // the end, giving -9 with LastHresult 0 and the connection kept.
         w.SetNextError(kTest, 0, platform::WBEM_E_FAILED);
     },
     kTest, u"Name", false, false, false, u"", -9, 0, "CSBLV", false},
    {"EmptyPropertyNameGoesToGet",
     [](MemoryWmi& w) { w.AddRow(kTest, {{u"Name", std::u16string(u"n")}, {u"", std::u16string(u"anonymous")}}); },
     kTest, u"", false, false, false, u"anonymous", 0, 0, "CSBLV", false},
    {"CoInitializeFails", [](MemoryWmi& w) { AddHost(w); w.SetResult(Step::CoInitialize, platform::E_FAIL); },
     u"Win32_OperatingSystem", u"Caption", false, false, false, u"", -1, platform::E_FAIL, "-----", false,
     [](MemoryWmi& w) {
         // This check runs after the destructor, so the zero covers the destructor as well.
         EXPECT_EQ(w.Calls(Step::CoUninitialize), 0) << "nothing to undo, also in the destructor";
         EXPECT_EQ(w.Calls(Step::CoInitializeSecurity), 0);
     }},
    {"ChangedModeGoesOnOwingNothing",
     [](MemoryWmi& w) { AddHost(w); w.SetResult(Step::CoInitialize, platform::RPC_E_CHANGED_MODE); },
     u"Win32_OperatingSystem", u"Caption", false, false, false, u"Debian GNU/Linux 12 (bookworm)", 0, 0, "-SBLV", false,
     [](MemoryWmi& w) {
         // Six calls come from the constructor's five reads plus this case's one.
         // RPC_E_CHANGED_MODE leaves ComInitialized false (the leading dash), so each read tries
         // CoInitialize again and owes no CoUninitialize.
         EXPECT_EQ(w.Calls(Step::CoInitialize), 6) << "tried again on every call";
         EXPECT_EQ(w.Calls(Step::CoUninitialize), 0);
     }},
    {"ChangedModeThenSecurityFails",
     [](MemoryWmi& w) {
         // Security fails after a changed mode, so nothing was initialized and nothing is undone.
         AddHost(w);
         w.SetResult(Step::CoInitialize, platform::RPC_E_CHANGED_MODE);
         w.SetResult(Step::CoInitializeSecurity, E_ACCESSDENIED);
     },
     u"Win32_OperatingSystem", u"Caption", false, false, false, u"", -2, E_ACCESSDENIED, "-----", false,
     [](MemoryWmi& w) { EXPECT_EQ(w.Calls(Step::CoUninitialize), 0); }},
    {"SecurityFails", [](MemoryWmi& w) { AddHost(w); w.SetResult(Step::CoInitializeSecurity, E_ACCESSDENIED); },
     u"Win32_OperatingSystem", u"Caption", false, false, false, u"", -2, E_ACCESSDENIED, "-----", false,
     [](MemoryWmi& w) { EXPECT_EQ(w.Calls(Step::CoUninitialize), 6) << "each failed call undoes its own"; }},
    {"SecurityTooLateCountsAsDone",
     [](MemoryWmi& w) { AddHost(w); w.SetResult(Step::CoInitializeSecurity, platform::RPC_E_TOO_LATE); },
     u"Win32_OperatingSystem", u"Caption", false, false, false, u"Debian GNU/Linux 12 (bookworm)", 0, 0, "CSBLV", false,
     [](MemoryWmi& w) { EXPECT_EQ(w.Calls(Step::CoInitializeSecurity), 1); }},
    {"LocatorFails", [](MemoryWmi& w) { AddHost(w); w.SetResult(Step::CoCreateInstance, REGDB_E_CLASSNOTREG); },
     u"Win32_OperatingSystem", u"Caption", false, false, false, u"", -3, REGDB_E_CLASSNOTREG, "-----", false},
    {"ConnectFails",
     [](MemoryWmi& w) { AddHost(w); w.SetResult(Step::ConnectServer, platform::WBEM_E_INVALID_NAMESPACE); },
     u"Win32_OperatingSystem", u"Caption", false, false, false, u"", -4, platform::WBEM_E_INVALID_NAMESPACE, "-----",
     false},
    {"ConnectFindsNoWmiService",
     [](MemoryWmi& w) { AddHost(w); w.SetResult(Step::ConnectServer, platform::HRESULT_SERVICE_DOES_NOT_EXIST); },
     u"Win32_OperatingSystem", u"Caption", false, false, false, u"", -4, platform::HRESULT_SERVICE_DOES_NOT_EXIST,
     "-----", false,
     [](MemoryWmi& w) {
         // The connect fails, so neither the blanket nor any query runs on that attempt.
         EXPECT_EQ(w.Calls(Step::CoSetProxyBlanket), 0) << "no blanket on a namespace that is not there";
         EXPECT_EQ(w.Calls(Step::ExecQuery), 0);
     }},
    {"BlanketFails", [](MemoryWmi& w) { AddHost(w); w.SetResult(Step::CoSetProxyBlanket, E_ACCESSDENIED); },
     u"Win32_OperatingSystem", u"Caption", false, false, false, u"", -5, E_ACCESSDENIED, "-----", false},
    {"QueryRefused",
     [](MemoryWmi& w) { AddHost(w); w.SetQueryResult(u"Select * From Win32_Test", platform::WBEM_E_FAILED); },
     kTest, u"Name", false, false, false, u"", -6, platform::WBEM_E_FAILED, "-----", false},
    {"PnpUnitAttached", [](MemoryWmi& w) { AddFtdiDevice(w); AddUnitDevice(w); },
     kPnp, u"Name", true, true, true, u"Tovrel", 0, 0, "CSBLV", false},
    {"PnpOnlyFtdiAdapter", [](MemoryWmi& w) { AddOtherDevice(w); AddFtdiDevice(w); },
     kPnp, u"Name", true, true, false, u"USB Serial Port", 0, 0, "CSBLV", true},
    {"PnpNeither", [](MemoryWmi& w) { AddOtherDevice(w); },
     kPnp, u"Name", true, true, true, u"", -12, 0, "CSBLV", false},
    {"PnpWithoutFallback", [](MemoryWmi& w) { AddFtdiDevice(w); },
     kPnp, u"Name", true, false, true, u"", -9, 0, "CSBLV", false},
    {"MainGetFailureStaysWhenFtdiGivesTheValue",
     [](MemoryWmi& w) {
         // The unit's row fails its Get with -8, and the FTDI fallback then returns its name with
         // -8 still reported beside it.
         w.AddRowFailingGet(kPnp, {{u"PNPDeviceID", std::u16string(u"USB\\VID_04D8&PID_C9B5\\1")}}, platform::WBEM_E_FAILED);
         AddFtdiDevice(w);
     },
     kPnp, u"Name", true, true, false, u"USB Serial Port", -8, 0, "CSBLV", true},
    {"FtdiGetFailure",
     [](MemoryWmi& w) {
         // The first FTDI row fails its Get, giving -11, yet the second FTDI row still gives the
         // name and sets IsFtdi.
         w.AddRowFailingGet(kPnp, {{u"PNPDeviceID", std::u16string(u"FTDIBUS\\VID_0403+PID_6001+X\\0000")}},
                            platform::WBEM_E_FAILED);
         AddFtdiDevice(w);
     },
     kPnp, u"Name", true, true, false, u"USB Serial Port", -11, 0, "CSBLV", true},
    {"FallbackWithoutPnpSendsTheEmptyQuery", [](MemoryWmi& w) { AddHost(w); w.AddClass(kTest); },
     kTest, u"Name", false, true, false, u"", -10, platform::WBEM_E_INVALID_QUERY, "-----", false,
     [](MemoryWmi& w) { EXPECT_EQ(w.Queries().back().query, u""); }},
};

class WmiReadTest : public ::testing::TestWithParam<WmiCase> {};

TEST_P(WmiReadTest, ReadsAndReportsAsTheRulesSay) {
    const WmiCase& c = GetParam();
    serial_test::TestBed bed;
    // The provider rows are added before the object exists, because its constructor already runs
    // five reads.
    c.setUp(bed.wmi);
    {
        // The object lives in an inner block so the checks after it see what its destructor leaves
        // behind.
        Zelcom z(bed.Bundle());
        // IsFtdi is set after construction so only this read can change it.
        z.IsFtdi = c.isFtdiBefore;
        EXPECT_EQ(z.ReadWmiProperty(c.wmiClass, c.property, c.pnpFilter, c.ftdiFallback), c.result);
        EXPECT_EQ(z.WmiError, c.wmiError);
        EXPECT_EQ(z.LastHresult, c.lastHresult);
        EXPECT_EQ(Connection(z), c.connection);
        EXPECT_EQ(z.IsFtdi, c.isFtdiAfter);
    }
    // Whatever happened, the object leaves nothing behind.
    EXPECT_EQ(WmiLocator, nullptr);
    EXPECT_EQ(WmiServices, nullptr);
    // The provider's counts of live COM objects, COM initialization depth and unmatched
    // uninitialize calls must all be zero.
    EXPECT_EQ(bed.wmi.LiveObjects(), 0);
    EXPECT_EQ(bed.wmi.ComInitDepth(), 0);
    EXPECT_EQ(bed.wmi.UnbalancedUninitialize(), 0);
    // The case's own check runs last, against call counts that include the destructor's.
    if (c.check) c.check(bed.wmi);
}

// The third argument names each generated test after its case.
INSTANTIATE_TEST_SUITE_P(Provider, WmiReadTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct HostCase {
    const char* name;
    // These are Variants so a case can give null as well as text.
    Variant caption, architecture, servicePack;
    std::u16string osDescription;
    bool is64Bit;
};
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

// OsDescription joins caption, architecture and service pack with ", ", and a null service pack
// becomes empty text. Is64Bit is true only for exactly "64-bit", so "64 bits" and "64-Bit" give
// false.
const HostCase kHosts[] = {
    {"LinuxNullServicePack", std::u16string(u"Debian GNU/Linux 12 (bookworm)"), std::u16string(u"64-bit"),
     VariantNull{}, u"Debian GNU/Linux 12 (bookworm), 64-bit, ", true},
    {"WindowsWithServicePack", std::u16string(u"Microsoft Windows 7 Professional"), std::u16string(u"32-bit"),
     std::u16string(u"Service Pack 1"), u"Microsoft Windows 7 Professional, 32-bit, Service Pack 1", false},
    {"LocalisedArchitecture", std::u16string(u"Microsoft Windows 10 Pro"), std::u16string(u"64 bits"),
     std::u16string(u""), u"Microsoft Windows 10 Pro, 64 bits, ", false},
    {"ArchitectureInOtherCase", std::u16string(u"X"), std::u16string(u"64-Bit"), VariantNull{}, u"X, 64-Bit, ", false},
};

class WmiHostIdentity : public ::testing::TestWithParam<HostCase> {};

TEST_P(WmiHostIdentity, ConstructorJoinsTheTexts) {
    const HostCase& c = GetParam();
    serial_test::TestBed bed;
    AddHost(bed.wmi, c.caption, c.architecture, c.servicePack);
    Zelcom z(bed.Bundle());
    EXPECT_EQ(z.ComputerName, u"bench-pc");
    EXPECT_EQ(z.UserName, u"BENCH\\ada");
    EXPECT_EQ(z.OsDescription, c.osDescription);
    EXPECT_EQ(z.Is64Bit, c.is64Bit);
    EXPECT_EQ(z.WmiError, 0);
    // A newly made object has opened no port: it has no handle and no receive buffer.
    EXPECT_FALSE(z.IsOpen);
    EXPECT_EQ(z.RxBufferSize, 0u);
    EXPECT_EQ(z.PortHandle, platform::kNullHandle);
}

INSTANTIATE_TEST_SUITE_P(Hosts, WmiHostIdentity, ::testing::ValuesIn(kHosts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WmiHostIdentity, AllReadsFailingLeaveOnlyTheSeparators) {
    serial_test::TestBed bed;
    AddHost(bed.wmi);
    // Every connect fails, so each constructor read ends with -4 and empty text, and the joins
    // still add their two ", " separators.
    bed.wmi.SetResult(Step::ConnectServer, platform::WBEM_E_FAILED);
    Zelcom z(bed.Bundle());
    EXPECT_EQ(z.ComputerName, u"");
    EXPECT_EQ(z.UserName, u"");
    EXPECT_EQ(z.OsDescription, u", , ");
    EXPECT_FALSE(z.Is64Bit);
    EXPECT_EQ(z.WmiError, -4);
    // Five calls, because a failed read leaves no connection and each of the five reads connects
    // afresh.
    EXPECT_EQ(bed.wmi.Calls(Step::ConnectServer), 5) << "each read stands alone";
}

TEST(WmiConnection, IsSetUpOnceWithTheGivenArgumentsAndKept) {
    serial_test::TestBed bed;
    AddHost(bed.wmi);
    AddUnitDevice(bed.wmi);
    Zelcom z(bed.Bundle());
    // Every stage runs once in the constructor and is kept for all later queries.
    for (Step s : {Step::CoInitialize, Step::CoInitializeSecurity, Step::CoCreateInstance, Step::ConnectServer,
                   Step::CoSetProxyBlanket})
        EXPECT_EQ(bed.wmi.Calls(s), 1);
    EXPECT_EQ(bed.wmi.ConnectResources(), std::vector<std::u16string>{u"root\\CIMV2"});
    const auto sec = bed.wmi.LastSecurityArgs();
    // A count of -1 authentication services lets COM choose them.
    EXPECT_EQ(sec.authServiceCount, -1);
    EXPECT_EQ(sec.authnLevel, platform::RPC_C_AUTHN_LEVEL_DEFAULT);
    EXPECT_EQ(sec.impLevel, platform::RPC_C_IMP_LEVEL_IMPERSONATE);
    EXPECT_EQ(sec.capabilities, platform::EOAC_NONE);
    const auto blanket = bed.wmi.LastBlanketArgs();
    EXPECT_EQ(blanket.authnService, platform::RPC_C_AUTHN_WINNT);
    EXPECT_EQ(blanket.authzService, platform::RPC_C_AUTHZ_NONE);
    EXPECT_EQ(blanket.authnLevel, platform::RPC_C_AUTHN_LEVEL_CALL);
    EXPECT_EQ(blanket.impLevel, platform::RPC_C_IMP_LEVEL_IMPERSONATE);
    EXPECT_EQ(blanket.capabilities, platform::EOAC_NONE);

    EXPECT_EQ(z.ReadWmiProperty(kPnp, u"Name", true, true), u"Tovrel");
    // Still one CoInitialize after the sixth query: the connection kept from the constructor
    // serves it.
    EXPECT_EQ(bed.wmi.Calls(Step::CoInitialize), 1) << "a later call only queries";
    EXPECT_EQ(bed.wmi.Calls(Step::CoSetProxyBlanket), 1);

    const auto& q = bed.wmi.Queries();
    const std::vector<std::u16string> expected = {
        u"Select * From Win32_ComputerSystem", u"Select * From Win32_ComputerSystem",
        u"Select * From Win32_OperatingSystem", u"Select * From Win32_OperatingSystem",
        u"Select * From Win32_OperatingSystem",
        u"Select * From Win32_PnPEntity Where PNPDeviceID Like \"USB\\\\VID_04D8&PID_C9B5%\""};
    ASSERT_EQ(q.size(), expected.size());
    for (std::size_t i = 0; i < q.size(); ++i) {
        EXPECT_EQ(q[i].query, expected[i]);
        EXPECT_EQ(q[i].language, u"WQL");
        // 0x30 is WBEM_FLAG_RETURN_IMMEDIATELY combined with WBEM_FLAG_FORWARD_ONLY, expected on
        // every query.
        EXPECT_EQ(q[i].flags, 0x30);
    }

    // No unit: the FTDI query follows, built on the plain query of the class.
    serial_test::TestBed other;
    AddFtdiDevice(other.wmi);
    Zelcom y(other.Bundle());
    // With no unit row, the fallback's FTDI row gives the name.
    EXPECT_EQ(y.ReadWmiProperty(kPnp, u"Name", true, true), u"USB Serial Port");
    EXPECT_EQ(other.wmi.Queries().back().query,
              u"Select * From Win32_PnPEntity Where PNPDeviceID Like \"FTDIBUS\\\\VID_0403+PID_6001%\"");
}

TEST(WmiConnection, QueryFailureTakesAllDownAndTheNextCallReconnects) {
    serial_test::TestBed bed;
    AddHost(bed.wmi);
    // The sixth ExecQuery is the first after the constructor's five, so only the test's first read
    // fails.
    bed.wmi.SetResultForCall(Step::ExecQuery, 6, platform::WBEM_E_FAILED);
    Zelcom z(bed.Bundle());
    EXPECT_EQ(z.ReadWmiProperty(u"Win32_ComputerSystem", u"Name", false, false), u"");
    EXPECT_EQ(z.WmiError, -6);
    // The failed query leaves no stage standing and no COM object alive.
    EXPECT_EQ(Connection(z), "-----");
    EXPECT_EQ(bed.wmi.LiveObjects(), 0);
    EXPECT_EQ(bed.wmi.ComInitDepth(), 0);

    EXPECT_EQ(z.ReadWmiProperty(u"Win32_ComputerSystem", u"Name", false, false), u"bench-pc");
    EXPECT_EQ(z.WmiError, 0);
    EXPECT_EQ(z.LastHresult, 0);
    // The process's security stays set: the second try answers "too late", which counts as done.
    EXPECT_EQ(Connection(z), "CSBLV");
    // Two of each: one setup serving the constructor and the failed read, and one for the
    // reconnect.
    for (Step s : {Step::CoInitialize, Step::CoInitializeSecurity, Step::CoCreateInstance, Step::ConnectServer,
                   Step::CoSetProxyBlanket})
        EXPECT_EQ(bed.wmi.Calls(s), 2);
}

// Our choice for objects that overlap: they share one connection, and the last one to go
// releases it.
TEST(WmiConnection, OverlappingObjectsShareTheConnection) {
    serial_test::TestBed bed;
    AddHost(bed.wmi);
    auto first = std::make_unique<Zelcom>(bed.Bundle());
    auto second = std::make_unique<Zelcom>(bed.Bundle());
    EXPECT_EQ(second->ComputerName, u"bench-pc");
    // One connect serves both objects, because the second reuses the connection the first set up.
    EXPECT_EQ(bed.wmi.Calls(Step::ConnectServer), 1);
    first.reset();
    // After the first object is gone, the second still reads through the shared connection without
    // reconnecting.
    EXPECT_EQ(second->ReadWmiProperty(u"Win32_ComputerSystem", u"UserName", false, false), u"BENCH\\ada");
    second.reset();
    // Only once the last sharer is gone is everything released.
    EXPECT_EQ(bed.wmi.LiveObjects(), 0);
    EXPECT_EQ(bed.wmi.ComInitDepth(), 0);
    EXPECT_EQ(bed.wmi.UnbalancedUninitialize(), 0);
}

}  // namespace
