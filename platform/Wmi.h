// COM and WMI services for the host identity reads, each call answering an HRESULT.
// Interfaces are released with Release(), which deletes the object.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

namespace platform {

using HRESULT = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT WBEM_S_NO_ERROR = 0;
inline constexpr HRESULT WBEM_S_FALSE = 1;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
inline constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119u);
inline constexpr HRESULT HRESULT_SERVICE_DOES_NOT_EXIST = static_cast<HRESULT>(0x80070424u);
inline constexpr HRESULT WBEM_E_FAILED = static_cast<HRESULT>(0x80041001u);
inline constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002u);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017u);

inline constexpr std::int32_t WBEM_INFINITE = -1;
inline constexpr std::int32_t WBEM_FLAG_FORWARD_ONLY = 0x20;
inline constexpr std::int32_t WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;

inline constexpr std::int32_t RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr std::int32_t RPC_C_AUTHN_LEVEL_CALL = 3;
inline constexpr std::int32_t RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr std::int32_t RPC_C_AUTHN_WINNT = 10;
inline constexpr std::int32_t RPC_C_AUTHZ_NONE = 0;
inline constexpr std::int32_t EOAC_NONE = 0;

inline bool FAILED(HRESULT hr) { return hr < 0; }
inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }

// A property value. Unconvertible stands for a value the text conversion refuses.
struct VariantNull {};
struct VariantUnconvertible {};
using Variant = std::variant<std::monostate, VariantNull, std::u16string, std::int32_t, bool, VariantUnconvertible>;

class VariantConversionError : public std::runtime_error {
public:
    VariantConversionError() : std::runtime_error("variant cannot be converted to text") {}
};

// The run-time library's variant-to-text conversion: null (and empty) give the empty text;
// an unconvertible value throws VariantConversionError.
std::u16string VariantToText(const Variant& value);

class WbemClassObject {
public:
    virtual ~WbemClassObject() = default;
    virtual HRESULT Get(const std::u16string& name, std::int32_t flags, Variant& value) = 0;
    void Release() { delete this; }
};

class WbemEnumerator {
public:
    virtual ~WbemEnumerator() = default;
    // One row at a time; WBEM_S_FALSE at the end, an error for a failure of the provider.
    virtual HRESULT Next(std::int32_t timeout, std::uint32_t count, WbemClassObject** object,
                         std::uint32_t* returned) = 0;
    void Release() { delete this; }
};

class WbemServices {
public:
    virtual ~WbemServices() = default;
    virtual HRESULT ExecQuery(const std::u16string& language, const std::u16string& query, std::int32_t flags,
                              WbemEnumerator** enumerator) = 0;
    void Release() { delete this; }
};

class WbemLocator {
public:
    virtual ~WbemLocator() = default;
    virtual HRESULT ConnectServer(const std::u16string& networkResource, WbemServices** services) = 0;
    void Release() { delete this; }
};

// The COM runtime of the process. Arguments the callers always pass as null are left out.
class ComApi {
public:
    virtual ~ComApi() = default;
    virtual HRESULT CoInitialize() = 0;
    virtual HRESULT CoInitializeSecurity(std::int32_t authServiceCount, std::int32_t authnLevel,
                                         std::int32_t impLevel, std::int32_t capabilities) = 0;
    virtual HRESULT CoCreateInstanceWbemLocator(WbemLocator** locator) = 0;
    virtual HRESULT CoSetProxyBlanket(WbemServices* proxy, std::int32_t authnService, std::int32_t authzService,
                                      std::int32_t authnLevel, std::int32_t impLevel, std::int32_t capabilities) = 0;
    virtual void CoUninitialize() = 0;
};

}  // namespace platform
