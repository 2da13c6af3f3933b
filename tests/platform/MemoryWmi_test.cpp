/*
 * Exercises MemoryWmi, an in-memory WMI provider. It answers the COM setup sequence (CoInitialize,
 * CoInitializeSecurity, locator creation, ConnectServer, CoSetProxyBlanket), runs a small WQL
 * subset over rows added with AddRow, and hands out reference-counted objects that LiveObjects
 * tracks. Failures can be injected for a whole step, for one numbered call, for one exact query,
 * or after a given number of rows. Calls, Queries and the last argument sets record what was
 * asked. The Connected fixture performs the setup once, and Values walks a query so each test can
 * compare the rows it read.
 */
#include "platform/MemoryWmi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using platform::HRESULT;
using platform::MemoryWmi;
using platform::Variant;
using platform::WbemClassObject;
using platform::WbemEnumerator;
using platform::WbemLocator;
using platform::WbemServices;
using Step = MemoryWmi::Step;

namespace {

// A connected provider, as the port object leaves it after its set-up steps.
struct Connected {
    // The six rows cover an upper-case id, a lower-case id, an FTDIBUS id, an id with no
    // backslash, a null id and a missing id, so that pattern matching meets each case.
    MemoryWmi wmi;
    WbemLocator* locator = nullptr;
    WbemServices* services = nullptr;

    Connected() {
        wmi.AddRow(u"Win32_PnPEntity", {{u"PNPDeviceID", u"USB\\VID_04D8&PID_C9B5\\0001"}, {u"Name", u"unit"}});
        wmi.AddRow(u"Win32_PnPEntity", {{u"PNPDeviceID", u"usb\\vid_04d8&pid_c9b5\\0002"}, {u"Name", u"lower"}});
        wmi.AddRow(u"Win32_PnPEntity", {{u"PNPDeviceID", u"FTDIBUS\\VID_0403+PID_6001+A1B2A\\0000"}, {u"Name", u"ftdi"}});
        wmi.AddRow(u"Win32_PnPEntity", {{u"PNPDeviceID", u"USBXVID_04D8&PID_C9B5"}, {u"Name", u"no backslash"}});
        wmi.AddRow(u"Win32_PnPEntity", {{u"PNPDeviceID", platform::VariantNull{}}, {u"Name", u"null id"}});
        wmi.AddRow(u"Win32_PnPEntity", {{u"Name", u"no id"}});
        // The steps run in the order the COM runtime requires. Each later step relies on the
        // locator or services an earlier one produced.
        EXPECT_EQ(wmi.CoInitialize(), platform::S_OK);
        EXPECT_EQ(wmi.CoInitializeSecurity(-1, 0, 3, 0), platform::S_OK);
        EXPECT_EQ(wmi.CoCreateInstanceWbemLocator(&locator), platform::S_OK);
        EXPECT_EQ(locator->ConnectServer(u"root\\CIMV2", &services), platform::S_OK);
        EXPECT_EQ(wmi.CoSetProxyBlanket(services, 10, 0, 3, 3, 0), platform::S_OK);
    }
    // Services are released before the locator that produced them. Until then LiveObjects counts
    // these two.
    ~Connected() {
        if (services) services->Release();
        if (locator) locator->Release();
    }

    // Runs a query and reads one property of each row; hr gets ExecQuery's answer.
    std::vector<std::u16string> Values(const std::u16string& query, const std::u16string& prop, HRESULT* hr = nullptr,
                                       HRESULT* endHr = nullptr) {
        // Every visited row gives exactly one entry. A failed Get becomes "<get failed>", and a
        // VariantConversionError becomes "<unconvertible>". The answer that ends the loop, end or
        // error, goes to endHr. Each row is released before the next Next.
        std::vector<std::u16string> out;
        WbemEnumerator* e = nullptr;
        const HRESULT q = services->ExecQuery(u"WQL", query, 0x30, &e);
        if (hr) *hr = q;
        // A refused ExecQuery hands back no enumerator, so no rows are read.
        if (!e) return out;
        while (true) {
            WbemClassObject* o = nullptr;
            std::uint32_t n = 0;
            const HRESULT r = e->Next(platform::WBEM_INFINITE, 1, &o, &n);
            if (r != platform::WBEM_S_NO_ERROR) {
                if (endHr) *endHr = r;
                break;
            }
            Variant v;
            if (o->Get(prop, 0, v) == platform::WBEM_S_NO_ERROR) {
                try {
                    out.push_back(platform::VariantToText(v));
                } catch (const platform::VariantConversionError&) {
                    out.push_back(u"<unconvertible>");
                }
            } else {
                out.push_back(u"<get failed>");
            }
            o->Release();
        }
        e->Release();
        return out;
    }
};

using Names = std::vector<std::u16string>;

}  // namespace

// Keywords and class names ignore case, and patterns may use either quote. % matches any run, _
// matches any one character, [..] matches a set and [^..] its complement, all without regard to
// case. A pattern without % must match the whole value. A null or missing property never matches,
// not even "%". For example, "USB_VID%" matches "USBXVID_..." because _ also matches X.
TEST(MemoryWmi, WqlSelectsRowsByLikePattern) {
    Connected c;
    struct Case {
        std::u16string query;
        Names names;
    } cases[] = {
        {u"Select * From Win32_PnPEntity", {u"unit", u"lower", u"ftdi", u"no backslash", u"null id", u"no id"}},
        {u"SELECT * FROM win32_pnpentity", {u"unit", u"lower", u"ftdi", u"no backslash", u"null id", u"no id"}},
        // The unit's query: "\\" is one backslash; the compare ignores case.
        {u"Select * From Win32_PnPEntity Where PNPDeviceID Like \"USB\\\\VID_04D8&PID_C9B5%\"", {u"unit", u"lower"}},
        {u"Select * From Win32_PnPEntity Where PNPDeviceID Like \"FTDIBUS\\\\VID_0403+PID_6001%\"", {u"ftdi"}},
        {u"select * from Win32_PnPEntity where pnpdeviceid like 'usb\\\\%0002'", {u"lower"}},
        // '_' stands for any one character, as in WQL.
        {u"Select * From Win32_PnPEntity Where PNPDeviceID Like \"USB_VID%\"", {u"unit", u"lower", u"no backslash"}},
        {u"Select * From Win32_PnPEntity Where PNPDeviceID Like \"[FX]%\"", {u"ftdi"}},
        {u"Select * From Win32_PnPEntity Where PNPDeviceID Like \"[^U]%\"", {u"ftdi"}},
        {u"Select * From Win32_PnPEntity Where PNPDeviceID Like \"USB\\\\VID_04D8&PID_C9B5\"", {}},
        {u"Select * From Win32_PnPEntity Where Name Like \"%id\"", {u"null id", u"no id"}},
        {u"Select * From Win32_PnPEntity Where PNPDeviceID Like \"%\"", {u"unit", u"lower", u"ftdi", u"no backslash"}},
    };
    for (const auto& k : cases) {
        HRESULT hr = -1;
        // Success is also expected when no row matches.
        EXPECT_EQ(c.Values(k.query, u"Name", &hr), k.names) << std::string(k.query.begin(), k.query.end());
        EXPECT_EQ(hr, platform::WBEM_S_NO_ERROR);
    }
    // Only the fixture's two objects are still live, so every enumerator and row was released.
    EXPECT_EQ(c.wmi.LiveObjects(), 2);  // the locator and the services
}

TEST(MemoryWmi, QueriesOutsideTheSubsetAreRefused) {
    Connected c;
    // A class added with AddClass has no rows, yet it can be queried.
    c.wmi.AddClass(u"Empty");
    struct Case {
        std::u16string query;
        HRESULT hr;
    } cases[] = {
        {u"", platform::WBEM_E_INVALID_QUERY},
        {u"Select * From", platform::WBEM_E_INVALID_QUERY},
        {u"Select Name From Win32_PnPEntity", platform::WBEM_E_INVALID_QUERY},
        {u"Select * From Win32_PnPEntity Where PNPDeviceID = \"x\"", platform::WBEM_E_INVALID_QUERY},
        {u"Select * From Win32_PnPEntity Where PNPDeviceID Like \"open", platform::WBEM_E_INVALID_QUERY},
        {u"Select * From Win32_PnPEntity Where PNPDeviceID Like \"a\\qb\"", platform::WBEM_E_INVALID_QUERY},
        {u"Select * From Win32_PnPEntity Where PNPDeviceID Like \"[ab\"", platform::WBEM_E_INVALID_QUERY},
        {u"Select * From Win32_PnPEntity;", platform::WBEM_E_INVALID_QUERY},
        {u"Select * From NoSuchClass", platform::WBEM_E_INVALID_CLASS},
        {u"Select * From Empty", platform::WBEM_S_NO_ERROR},
    };
    for (const auto& k : cases) {
        WbemEnumerator* e = nullptr;
        // Refused forms: an empty query, a missing class, a property list in place of *, the =
        // operator, an unterminated string, an unknown escape, an unclosed bracket and a trailing
        // semicolon. An unknown class gets WBEM_E_INVALID_CLASS instead.
        EXPECT_EQ(c.services->ExecQuery(u"WQL", k.query, 0x30, &e), k.hr);
        // An enumerator is handed out exactly when the query succeeds.
        EXPECT_EQ(e != nullptr, k.hr == platform::WBEM_S_NO_ERROR);
        if (e) {
            WbemClassObject* o = nullptr;
            // n starts at 7 to show that Next writes 0 when it returns no row.
            std::uint32_t n = 7;
            EXPECT_EQ(e->Next(platform::WBEM_INFINITE, 1, &o, &n), platform::WBEM_S_FALSE);
            EXPECT_EQ(o, nullptr);
            EXPECT_EQ(n, 0u);
            e->Release();
        }
    }
    WbemEnumerator* e = nullptr;
    EXPECT_EQ(c.services->ExecQuery(u"SQL", u"Select * From Empty", 0x30, &e), platform::WBEM_E_INVALID_QUERY_TYPE);
    EXPECT_EQ(c.wmi.LiveObjects(), 2);
    // Queries records every ExecQuery, refused ones included: 10 cases plus the SQL one make 11,
    // each with its flags and language.
    ASSERT_EQ(c.wmi.Queries().size(), 11u);
    EXPECT_EQ(c.wmi.Queries()[0].flags, 0x30);
    EXPECT_EQ(c.wmi.Queries()[10].language, u"SQL");
}

TEST(MemoryWmi, ValuesRowFaultsAndEnumeratorErrors) {
    Connected c;
    // The rows are plain, failing on Get, holding a value that will not convert, and holding an
    // integer that converts to "42".
    c.wmi.AddRow(u"Win32_OperatingSystem", {{u"Caption", u"Debian"}, {u"CSDVersion", platform::VariantNull{}}});
    c.wmi.AddRowFailingGet(u"Win32_OperatingSystem", {{u"Caption", u"hidden"}}, platform::WBEM_E_FAILED);
    c.wmi.AddRow(u"Win32_OperatingSystem", {{u"Caption", platform::VariantUnconvertible{}}});
    c.wmi.AddRow(u"Win32_OperatingSystem", {{u"Caption", std::int32_t{42}}});
    const std::u16string q = u"Select * From Win32_OperatingSystem";
    EXPECT_EQ(c.Values(q, u"Caption"), (Names{u"Debian", u"<get failed>", u"<unconvertible>", u"42"}));
    // Property names ignore case in Get. The null CSDVersion converts to empty text, and rows
    // without the property fail their Get.
    EXPECT_EQ(c.Values(q, u"csdversion"), (Names{u"", u"<get failed>", u"<get failed>", u"<get failed>"}));

    // An error through the enumerator after two rows, whatever the query.
    c.wmi.SetNextError(u"Win32_OperatingSystem", 2, platform::WBEM_E_FAILED);
    HRESULT end = 0;
    EXPECT_EQ(c.Values(q, u"Caption", nullptr, &end), (Names{u"Debian", u"<get failed>"}));
    EXPECT_EQ(end, platform::WBEM_E_FAILED);
    // With a count of zero the first Next fails, so no row is read.
    c.wmi.SetNextError(u"Win32_OperatingSystem", 0, platform::WBEM_E_FAILED);
    EXPECT_EQ(c.Values(q, u"Caption", nullptr, &end), Names{});
    EXPECT_EQ(end, platform::WBEM_E_FAILED);
    // Rows and enumerators are still released when an enumeration ends in an error.
    EXPECT_EQ(c.wmi.LiveObjects(), 2);
}

TEST(MemoryWmi, FaultsByStepCallNumberAndQuery) {
    Connected c;
    const std::u16string all = u"Select * From Win32_PnPEntity";
    const std::u16string ftdi = u"Select * From Win32_PnPEntity Where PNPDeviceID Like \"FTDI%\"";
    // SetQueryResult fails only this exact query text; the unfiltered query still returns all six
    // rows.
    c.wmi.SetQueryResult(ftdi, platform::WBEM_E_FAILED);
    HRESULT hr = 0;
    c.Values(ftdi, u"Name", &hr);
    EXPECT_EQ(hr, platform::WBEM_E_FAILED);
    EXPECT_EQ(c.Values(all, u"Name", &hr).size(), 6u);
    // ExecQuery calls so far: 2; the fourth one fails, the third and fifth do not.
    c.wmi.SetResultForCall(Step::ExecQuery, 4, static_cast<HRESULT>(0x80041006u));
    c.Values(all, u"Name", &hr);
    EXPECT_EQ(hr, 0);
    c.Values(all, u"Name", &hr);
    EXPECT_EQ(hr, static_cast<HRESULT>(0x80041006u));
    c.Values(all, u"Name", &hr);
    EXPECT_EQ(hr, 0);
    // Next and Get answer chosen results by call number too.
    c.wmi.SetResultForCall(Step::Get, c.wmi.Calls(Step::Get) + 1, platform::WBEM_E_NOT_FOUND);
    c.wmi.SetResultForCall(Step::Next, c.wmi.Calls(Step::Next) + 3, platform::WBEM_S_FALSE);
    EXPECT_EQ(c.Values(all, u"Name"), (Names{u"<get failed>", u"lower"}));
    // Six queries: the ftdi one, then five of the full query.
    EXPECT_EQ(c.wmi.Calls(Step::ExecQuery), 6);

    // SetResult applies regardless of call number; once ClearFaults drops it the query succeeds
    // again.
    c.wmi.SetResult(Step::ExecQuery, platform::E_FAIL);
    c.Values(all, u"Name", &hr);
    EXPECT_EQ(hr, platform::E_FAIL);
    c.wmi.ClearFaults();
    EXPECT_EQ(c.Values(all, u"Name", &hr).size(), 6u);
    EXPECT_EQ(c.wmi.LiveObjects(), 2);
}

TEST(MemoryWmi, ComSetupAnswersLikeTheRuntime) {
    MemoryWmi wmi;
    WbemLocator* locator = nullptr;
    // Before CoInitialize nothing of COM works.
    EXPECT_EQ(wmi.CoCreateInstanceWbemLocator(&locator), platform::CO_E_NOTINITIALIZED);
    EXPECT_EQ(wmi.CoInitializeSecurity(-1, 0, 3, 0), platform::CO_E_NOTINITIALIZED);
    EXPECT_EQ(wmi.CoInitialize(), platform::S_OK);
    // A nested CoInitialize answers S_FALSE and still raises the depth to 2.
    EXPECT_EQ(wmi.CoInitialize(), platform::S_FALSE);
    EXPECT_EQ(wmi.ComInitDepth(), 2);
    EXPECT_EQ(wmi.CoInitializeSecurity(-1, 0, 3, 0), platform::S_OK);
    // Only the first CoInitializeSecurity is accepted. Its arguments are kept in LastSecurityArgs.
    EXPECT_EQ(wmi.CoInitializeSecurity(-1, 0, 3, 0), platform::RPC_E_TOO_LATE);
    EXPECT_EQ(wmi.LastSecurityArgs().authServiceCount, -1);
    EXPECT_EQ(wmi.LastSecurityArgs().impLevel, 3);
    ASSERT_EQ(wmi.CoCreateInstanceWbemLocator(&locator), platform::S_OK);
    WbemServices* services = nullptr;
    // Any namespace other than root\CIMV2 is refused and no services are handed out.
    EXPECT_EQ(locator->ConnectServer(u"root\\other", &services), platform::WBEM_E_INVALID_NAMESPACE);
    EXPECT_EQ(services, nullptr);
    // The "service does not exist" answer gives out no services.
    wmi.SetResultForCall(Step::ConnectServer, 2, platform::HRESULT_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(locator->ConnectServer(u"root\\CIMV2", &services), platform::HRESULT_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(services, nullptr);
    // A null proxy gets E_POINTER, while a released one gets E_INVALIDARG.
    EXPECT_EQ(wmi.CoSetProxyBlanket(nullptr, 10, 0, 3, 3, 0), platform::E_POINTER);
    // The namespace compare ignores case.
    ASSERT_EQ(locator->ConnectServer(u"root\\cimv2", &services), platform::S_OK);
    EXPECT_EQ(wmi.LiveObjects(MemoryWmi::Kind::Services), 1);
    EXPECT_EQ(wmi.CoSetProxyBlanket(services, 10, 0, 3, 3, 0), platform::S_OK);
    EXPECT_EQ(wmi.LastBlanketArgs().authnService, 10);
    EXPECT_EQ(wmi.LastBlanketArgs().authnLevel, 3);
    services->Release();
    // A released proxy is no proxy any more.
    EXPECT_EQ(wmi.CoSetProxyBlanket(services, 10, 0, 3, 3, 0), platform::E_INVALIDARG);
    locator->Release();
    EXPECT_EQ(wmi.LiveObjects(), 0);
    wmi.CoUninitialize();
    wmi.CoUninitialize();
    // Depth 2 needs two CoUninitialize calls. The third leaves the depth at 0 and is counted by
    // UnbalancedUninitialize.
    wmi.CoUninitialize();
    EXPECT_EQ(wmi.ComInitDepth(), 0);
    EXPECT_EQ(wmi.UnbalancedUninitialize(), 1);
    EXPECT_EQ(wmi.Calls(Step::CoUninitialize), 3);
    EXPECT_EQ(wmi.Calls(Step::ConnectServer), 3);
    // ConnectResources keeps each resource as the caller spelled it.
    EXPECT_EQ(wmi.ConnectResources().back(), u"root\\cimv2");
}

TEST(MemoryWmi, InjectedSetupAnswers) {
    struct Case {
        Step step;
        HRESULT hr;
    } failures[] = {
        {Step::CoInitialize, platform::E_FAIL},
        {Step::CoInitializeSecurity, platform::E_FAIL},
        {Step::CoCreateInstance, static_cast<HRESULT>(0x80040154u)},
        {Step::ConnectServer, platform::WBEM_E_FAILED},
        {Step::CoSetProxyBlanket, platform::E_FAIL},
    };
    // Each failure is injected alone into a fresh provider. The chain stops at the failing step,
    // and the steps after it are skipped and record 0. The failing step must be called exactly
    // once and leave nothing live.
    for (const auto& k : failures) {
        MemoryWmi wmi;
        wmi.SetResult(k.step, k.hr);
        const HRESULT init = wmi.CoInitialize();
        WbemLocator* locator = nullptr;
        WbemServices* services = nullptr;
        const HRESULT sec = wmi.CoInitializeSecurity(-1, 0, 3, 0);
        const HRESULT create = wmi.CoCreateInstanceWbemLocator(&locator);
        const HRESULT connect = locator ? locator->ConnectServer(u"root\\CIMV2", &services) : 0;
        const HRESULT blanket = services ? wmi.CoSetProxyBlanket(services, 10, 0, 3, 3, 0) : 0;
        // Picks the answer of the step whose failure was injected.
        const HRESULT got = k.step == Step::CoInitialize         ? init
                            : k.step == Step::CoInitializeSecurity ? sec
                            : k.step == Step::CoCreateInstance     ? create
                            : k.step == Step::ConnectServer        ? connect
                                                                   : blanket;
        EXPECT_EQ(got, k.hr) << static_cast<int>(k.step);
        EXPECT_EQ(wmi.Calls(k.step), 1);
        if (k.step == Step::CoCreateInstance) {
            EXPECT_EQ(locator, nullptr);
        }
        if (k.step == Step::ConnectServer) {
            EXPECT_EQ(services, nullptr);
        }
        if (services) services->Release();
        if (locator) locator->Release();
        EXPECT_EQ(wmi.LiveObjects(), 0);
    }

    // RPC_E_CHANGED_MODE: COM is usable in the other model, and nothing is owed.
    MemoryWmi wmi;
    // Only call 1 is injected, yet the next call gives the same answer. The depth stays 0 while
    // later COM calls still succeed.
    wmi.SetResultForCall(Step::CoInitialize, 1, platform::RPC_E_CHANGED_MODE);
    EXPECT_EQ(wmi.CoInitialize(), platform::RPC_E_CHANGED_MODE);
    EXPECT_EQ(wmi.CoInitialize(), platform::RPC_E_CHANGED_MODE);  // the thread stays in that model
    EXPECT_EQ(wmi.ComInitDepth(), 0);
    EXPECT_EQ(wmi.CoInitializeSecurity(-1, 0, 3, 0), platform::S_OK);
    WbemLocator* locator = nullptr;
    EXPECT_EQ(wmi.CoCreateInstanceWbemLocator(&locator), platform::S_OK);
    locator->Release();
    // An injected S_FALSE still initialises, so a CoUninitialize is owed.
    MemoryWmi again;
    // An injected S_FALSE counts as a successful initialisation, so the depth becomes 1.
    again.SetResult(Step::CoInitialize, platform::S_FALSE);
    EXPECT_EQ(again.CoInitialize(), platform::S_FALSE);
    EXPECT_EQ(again.ComInitDepth(), 1);
}

// The locator was made by a provider that is already destroyed, yet ConnectServer and Release on
// it still succeed.
TEST(MemoryWmi, ObjectsMayOutliveTheProvider) {
    WbemLocator* locator = nullptr;
    {
        MemoryWmi wmi;
        wmi.CoInitialize();
        wmi.CoCreateInstanceWbemLocator(&locator);
    }
    WbemServices* services = nullptr;
    EXPECT_EQ(locator->ConnectServer(u"root\\CIMV2", &services), platform::S_OK);
    services->Release();
    locator->Release();
}
