// An in-memory COM runtime and WMI provider: classes with rows of named properties, the WQL the
// port object sends, and a way to make any step answer a chosen HRESULT. Tests build set-ups
// with it; the host fills one from the OS (HostWmi).
//
// WQL understood: "Select * From <class>" with an optional " Where <property> Like "<pattern>"".
// Keywords, class and property names ignore case; in the quoted text "\\" stands for one
// backslash and "\"" for a quote; the pattern knows %, _ and [..] sets, and compares without
// regard to case, as WQL's LIKE does. Anything else answers WBEM_E_INVALID_QUERY, an unknown
// class WBEM_E_INVALID_CLASS, a language other than "WQL" WBEM_E_INVALID_QUERY_TYPE.
//
// COM is modelled as far as the port object can get it wrong: CoInitialize answers S_OK, then
// S_FALSE while the thread is initialised; CoInitializeSecurity answers RPC_E_TOO_LATE once it
// succeeded; both it and CoCreateInstance answer CO_E_NOTINITIALIZED before COM is initialised
// (a CoInitialize that answered RPC_E_CHANGED_MODE leaves COM usable, in the other model).
// Interface objects share the provider's state, so they may outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Wmi.h"

namespace platform {

inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
inline constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008u);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100Eu);
inline constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010u);
inline constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = static_cast<HRESULT>(0x80041018u);

class MemoryWmi : public ComApi {
public:
    enum class Step {
        CoInitialize,
        CoInitializeSecurity,
        CoCreateInstance,
        ConnectServer,
        CoSetProxyBlanket,
        ExecQuery,
        Next,
        Get,
        CoUninitialize,
    };
    enum class Kind { Locator, Services, Enumerator, Object };

    // A row: its properties in order. A property the row lacks answers WBEM_E_NOT_FOUND from
    // Get; getResult, when not WBEM_S_NO_ERROR, is what every Get on the row answers.
    struct Row {
        std::vector<std::pair<std::u16string, Variant>> properties;
        HRESULT getResult = WBEM_S_NO_ERROR;
    };

    struct SecurityArgs {
        std::int32_t authServiceCount = 0, authnLevel = 0, impLevel = 0, capabilities = 0;
    };
    struct BlanketArgs {
        std::int32_t authnService = 0, authzService = 0, authnLevel = 0, impLevel = 0, capabilities = 0;
    };
    struct QueryCall {
        std::u16string language;
        std::u16string query;
        std::int32_t flags = 0;
    };

    MemoryWmi();
    ~MemoryWmi() override;
    MemoryWmi(const MemoryWmi&) = delete;
    MemoryWmi& operator=(const MemoryWmi&) = delete;

    // ---- data ----
    void AddClass(const std::u16string& cls);  // a class with no rows
    // Adds the class when missing; returns the row's index within the class.
    std::size_t AddRow(const std::u16string& cls, std::vector<std::pair<std::u16string, Variant>> properties);
    // A row on which every Get answers hr.
    std::size_t AddRowFailingGet(const std::u16string& cls,
                                 std::vector<std::pair<std::u16string, Variant>> properties, HRESULT hr);
    // The enumerator of any query on cls answers hr from Next once it has given afterRows rows.
    void SetNextError(const std::u16string& cls, std::size_t afterRows, HRESULT hr);

    // ---- faults; the most specific one applies: call number, then query text, then step ----
    // Every call of the step answers hr. A failing answer gives out no interface.
    void SetResult(Step step, HRESULT hr);
    // The n-th call (1-based, counted over the provider's life) of the step answers hr.
    void SetResultForCall(Step step, int n, HRESULT hr);
    // ExecQuery of exactly this query text answers hr.
    void SetQueryResult(const std::u16string& query, HRESULT hr);
    void ClearFaults();

    // ---- what happened ----
    int Calls(Step step) const;
    int LiveObjects() const;  // interface objects not yet released
    int LiveObjects(Kind kind) const;
    int ComInitDepth() const;            // CoInitialize calls that succeeded, less CoUninitialize
    int UnbalancedUninitialize() const;  // CoUninitialize calls with nothing to undo
    const std::vector<QueryCall>& Queries() const;
    const std::vector<std::u16string>& ConnectResources() const;
    const SecurityArgs& LastSecurityArgs() const;
    const BlanketArgs& LastBlanketArgs() const;

    // ---- ComApi ----
    HRESULT CoInitialize() override;
    HRESULT CoInitializeSecurity(std::int32_t authServiceCount, std::int32_t authnLevel, std::int32_t impLevel,
                                 std::int32_t capabilities) override;
    HRESULT CoCreateInstanceWbemLocator(WbemLocator** locator) override;
    HRESULT CoSetProxyBlanket(WbemServices* proxy, std::int32_t authnService, std::int32_t authzService,
                              std::int32_t authnLevel, std::int32_t impLevel, std::int32_t capabilities) override;
    void CoUninitialize() override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
