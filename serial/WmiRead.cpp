// One property of a WMI class on the local computer, read over a COM/WMI connection that the
// object builds on first use and keeps for its later reads.
#include <exception>
#include <string>

#include "serial/Zelcom.h"

namespace {

using platform::HRESULT;

constexpr char16_t kNamespace[] = u"root\\CIMV2";
// Two backslashes in each pattern: WQL's escape for one.
constexpr char16_t kUnitClause[] = u" Where PNPDeviceID Like \"USB\\\\VID_04D8&PID_C9B5%\"";
constexpr char16_t kFtdiClause[] = u" Where PNPDeviceID Like \"FTDIBUS\\\\VID_0403+PID_6001%\"";

// Walks the rows up to the first value that reads and converts. A failed Get records getError
// and the walk goes on; a value the conversion refuses is passed over without a code.
bool Walk(platform::WbemEnumerator* rows, const std::u16string& propertyName, std::int32_t getError,
          std::int32_t& wmiError, std::u16string& result) {
    if (rows == nullptr) return false;
    for (;;) {
        platform::WbemClassObject* row = nullptr;
        std::uint32_t returned = 0;
        const HRESULT next = rows->Next(platform::WBEM_INFINITE, 1, &row, &returned);
        // The end of the rows and an error reported through the enumerator end the walk alike.
        if (next != platform::WBEM_S_NO_ERROR || returned == 0 || row == nullptr) {
            if (row != nullptr) row->Release();
            return false;
        }
        platform::Variant value{};
        const HRESULT got = row->Get(propertyName, 0, value);
        row->Release();
        if (got != platform::WBEM_S_NO_ERROR) {
            wmiError = getError;
            continue;
        }
        try {
            result = platform::VariantToText(value);
            return true;
        } catch (const std::exception&) {
            // Not convertible to text: try the next row.
        }
    }
}

}  // namespace

std::u16string Zelcom::ReadWmiProperty(const std::u16string& wmiClass, const std::u16string& propertyName,
                                       bool pnpFilter, bool ftdiFallback) {
    platform::ComApi& com = platform_.com;
    WmiError = 0;
    LastHresult = 0;
    std::u16string result;

    // The clean-ups of the failure codes, each taking down what the one before it does and more.
    const auto undoCom = [&] {
        if (ComInitialized) com.CoUninitialize();
        ComInitialized = false;
    };
    const auto undoSecurity = [&] {
        undoCom();
        ComSecurityInitialized = false;
    };
    const auto undoLocator = [&] {
        if (WmiLocator != nullptr) WmiLocator->Release();
        WmiLocator = nullptr;
        undoSecurity();
    };
    const auto undoServices = [&] {
        if (WmiServices != nullptr) WmiServices->Release();
        WmiServices = nullptr;
        undoLocator();
    };
    const auto undoAll = [&] {
        undoServices();
        ProxyBlanketSet = false;
    };
    const auto failWith = [&](std::int32_t code, auto undo) {
        WmiError = code;
        undo();
        return std::u16string();
    };

    if (!ComInitialized) {
        LastHresult = com.CoInitialize();
        if (platform::SUCCEEDED(LastHresult)) {
            ComInitialized = true;
        } else if (LastHresult != platform::RPC_E_CHANGED_MODE) {
            // The thread already in COM under another model goes on as it is, owing no
            // CoUninitialize; anything else stops here.
            return failWith(-1, [] {});
        }
    }

    if (!ComSecurityInitialized) {
        LastHresult = com.CoInitializeSecurity(-1, platform::RPC_C_AUTHN_LEVEL_DEFAULT,
                                               platform::RPC_C_IMP_LEVEL_IMPERSONATE, platform::EOAC_NONE);
        if (platform::SUCCEEDED(LastHresult) || LastHresult == platform::RPC_E_TOO_LATE)
            ComSecurityInitialized = true;
        else
            return failWith(-2, undoCom);
    }

    if (WmiLocator == nullptr) {
        platform::WbemLocator* locator = nullptr;
        LastHresult = com.CoCreateInstanceWbemLocator(&locator);
        if (platform::FAILED(LastHresult) || locator == nullptr) return failWith(-3, undoSecurity);
        WmiLocator = locator;
    }

    // Only another Zelcom taking the shared connection down can leave the flag without its
    // interface; the new connection then needs its authentication set again.
    if (WmiServices == nullptr) ProxyBlanketSet = false;

    if (WmiServices == nullptr) {
        platform::WbemServices* services = nullptr;
        LastHresult = WmiLocator->ConnectServer(kNamespace, &services);
        // A missing WMI service (0x80070424) gives no namespace to go on with either: it ends
        // here like any other refusal.
        if (platform::FAILED(LastHresult) || services == nullptr) {
            if (services != nullptr) services->Release();
            return failWith(-4, undoLocator);
        }
        WmiServices = services;
    }

    if (!ProxyBlanketSet) {
        LastHresult = com.CoSetProxyBlanket(WmiServices, platform::RPC_C_AUTHN_WINNT, platform::RPC_C_AUTHZ_NONE,
                                            platform::RPC_C_AUTHN_LEVEL_CALL, platform::RPC_C_IMP_LEVEL_IMPERSONATE,
                                            platform::EOAC_NONE);
        if (platform::FAILED(LastHresult)) return failWith(-5, undoServices);
        ProxyBlanketSet = true;
    }

    std::u16string mainQuery = u"Select * From " + wmiClass;
    std::u16string ftdiQuery;
    if (pnpFilter) {
        IsFtdi = false;
        ftdiQuery = mainQuery + kFtdiClause;
        mainQuery += kUnitClause;
    }

    constexpr std::int32_t kQueryFlags = platform::WBEM_FLAG_FORWARD_ONLY | platform::WBEM_FLAG_RETURN_IMMEDIATELY;
    platform::WbemEnumerator* rows = nullptr;
    LastHresult = WmiServices->ExecQuery(u"WQL", mainQuery, kQueryFlags, &rows);
    if (platform::FAILED(LastHresult)) {
        if (rows != nullptr) rows->Release();
        return failWith(-6, undoAll);
    }
    bool found = Walk(rows, propertyName, -8, WmiError, result);
    if (rows != nullptr) rows->Release();
    rows = nullptr;

    if (!found) {
        if (ftdiFallback) {
            LastHresult = WmiServices->ExecQuery(u"WQL", ftdiQuery, kQueryFlags, &rows);
            if (platform::FAILED(LastHresult)) {
                if (rows != nullptr) rows->Release();
                return failWith(-10, undoAll);
            }
            found = Walk(rows, propertyName, -11, WmiError, result);
            if (rows != nullptr) rows->Release();
            if (found)
                IsFtdi = true;
            else
                WmiError = -12;
        } else {
            WmiError = -9;
        }
    }
    return result;
}
