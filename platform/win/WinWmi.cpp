/*
 * Implements the WMI seam over COM. Each interface pointer COM hands back is wrapped in an object
 * that holds that one reference and releases it when the seam's Release deletes the wrapper;
 * liveInterfaces counts the wrappers still alive. A caller goes through CoInitialize,
 * CoInitializeSecurity and CoCreateInstanceWbemLocator, then ConnectServer and CoSetProxyBlanket
 * on the services. It then calls ExecQuery, Next row by row, and Get per property, and
 * FromWinVariant turns each VARIANT into the seam's Variant. HRESULTs come back unchanged through
 * Pass, and texts reach COM as BSTRs through Bstr.
 */
#include "platform/win/WinHeaders.h"
#include "platform/win/WinVariant.h"
#include "platform/win/WinWmi.h"

#include <atomic>
#include <limits>
#include <string>
#include <vector>

namespace platform {

namespace {

// Raised in each wrapper's constructor and lowered in its destructor; atomic so wrappers made and
// deleted on different threads keep a true count.
std::atomic<int> liveInterfaces{0};

// Not a seam constant, so its value is taken from wbemcli.h.
constexpr HRESULT kInvalidParameter = static_cast<HRESULT>(::WBEM_E_INVALID_PARAMETER);

HRESULT Pass(::HRESULT hr) { return static_cast<HRESULT>(hr); }
const wchar_t* Wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
bool HasNul(const std::u16string& s) { return s.find(u'\0') != std::u16string::npos; }

// A BSTR of a text, freed with the object.
class Bstr {
public:
    // If the allocation fails, b_ stays null; ExecQuery and ConnectServer check that against a
    // non-empty text and answer E_OUTOFMEMORY.
    explicit Bstr(const std::u16string& s) : b_(::SysAllocStringLen(Wide(s), static_cast<UINT>(s.size()))) {}
    ~Bstr() { ::SysFreeString(b_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return b_; }

private:
    BSTR b_;
};

// to_string gives ASCII only, so widening each char is exact.
std::u16string Decimal(long long v) {
    const std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}
std::u16string Decimal(unsigned long long v) {
    const std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

// Inside the int32 range the value stays an integer; outside it becomes decimal text, so
// 5000000000 reads as u"5000000000" rather than wrapping.
Variant Signed(long long v) {
    if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max())
        return static_cast<std::int32_t>(v);
    return Decimal(v);
}
Variant Unsigned(unsigned long long v) {
    // Up to 2147483647 stays an integer; 3000000000 becomes u"3000000000", so no unsigned value
    // turns negative.
    if (v <= static_cast<unsigned long long>(std::numeric_limits<std::int32_t>::max())) return static_cast<std::int32_t>(v);
    return Decimal(v);
}

// A null BSTR reads as empty text; otherwise SysStringLen gives the length in code units, so the
// text is not cut at a NUL.
std::u16string BstrText(BSTR b) {
    if (b == nullptr) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(b), ::SysStringLen(b));
}

}  // namespace

Variant win::FromWinVariant(const VARIANT& v) {
    switch (V_VT(&v)) {
        case VT_EMPTY: return std::monostate{};
        case VT_NULL: return VariantNull{};
        case VT_BSTR: return BstrText(V_BSTR(&v));
        // Any non-zero VARIANT_BOOL counts as true.
        case VT_BOOL: return V_BOOL(&v) != VARIANT_FALSE;
        case VT_I1: return static_cast<std::int32_t>(V_I1(&v));
        case VT_I2: return static_cast<std::int32_t>(V_I2(&v));
        case VT_I4: return static_cast<std::int32_t>(V_I4(&v));
        case VT_INT: return static_cast<std::int32_t>(V_INT(&v));
        // One- and two-byte unsigned values always fit in int32 unchanged.
        case VT_UI1: return static_cast<std::int32_t>(V_UI1(&v));
        case VT_UI2: return static_cast<std::int32_t>(V_UI2(&v));
        case VT_UI4: return Unsigned(V_UI4(&v));
        case VT_UINT: return Unsigned(V_UINT(&v));
        case VT_I8: return Signed(V_I8(&v));
        case VT_UI8: return Unsigned(V_UI8(&v));
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        // Floating, currency, date and decimal values are turned into text by COM. If that fails,
        // they stay VariantUnconvertible, on which VariantToText throws.
        case VT_DECIMAL: {
            VARIANT text;
            ::VariantInit(&text);
            Variant result = VariantUnconvertible{};
            // The source is only read; the declaration just lacks its const.
            if (::VariantChangeType(&text, const_cast<VARIANT*>(&v), 0, VT_BSTR) >= 0 && V_VT(&text) == VT_BSTR)
                result = BstrText(V_BSTR(&text));
            ::VariantClear(&text);
            return result;
        }
        // Any other type, arrays and objects among them, reads as unconvertible.
        default: return VariantUnconvertible{};
    }
}

namespace {

// Each wrapper holds one reference to its interface and gives it back when deleted.
template <class Interface, class Base>
class Wrapper : public Base {
public:
    explicit Wrapper(Interface* p) : p_(p) { ++liveInterfaces; }
    ~Wrapper() override {
        p_->Release();
        --liveInterfaces;
    }
    Wrapper(const Wrapper&) = delete;
    Wrapper& operator=(const Wrapper&) = delete;
    Interface* Raw() const { return p_; }

protected:
    Interface* p_;
};

class WinClassObject : public Wrapper<IWbemClassObject, WbemClassObject> {
public:
    using Wrapper::Wrapper;
    HRESULT Get(const std::u16string& name, std::int32_t flags, Variant& value) override {
        if (HasNul(name)) return kInvalidParameter;  // it would reach WMI as another name
        // Initialized first so that VariantClear below is valid whatever Get did to it.
        VARIANT v;
        ::VariantInit(&v);
        const ::HRESULT hr = p_->Get(Wide(name), flags, &v, nullptr, nullptr);
        // On a failure, value is left as the caller had it.
        if (hr >= 0) value = win::FromWinVariant(v);
        ::VariantClear(&v);
        return Pass(hr);
    }
};

class WinEnumerator : public Wrapper<IEnumWbemClassObject, WbemEnumerator> {
public:
    using Wrapper::Wrapper;
    HRESULT Next(std::int32_t timeout, std::uint32_t count, WbemClassObject** object, std::uint32_t* returned) override {
        if (object == nullptr || returned == nullptr) return kInvalidParameter;
        *returned = 0;
        // Null-filled so that slots Next left unfilled read as null below.
        std::vector<IWbemClassObject*> rows(count, nullptr);
        ULONG got = 0;
        const ::HRESULT hr = p_->Next(timeout, count, rows.data(), &got);
        // Every row handed out is wrapped, whatever the answer; none beyond the count asked for.
        std::uint32_t n = 0;
        for (ULONG i = 0; i < count; ++i) {
            if (rows[i] == nullptr) continue;
            // With count 3 and got 2, slots 0 and 1 go to object[0] and object[1], and a pointer
            // in slot 2 is released; null slots are skipped, so object stays packed.
            if (i < got) {
                object[n++] = new WinClassObject(rows[i]);
            } else {
                rows[i]->Release();
            }
        }
        *returned = n;
        // The end-of-rows answer comes back together with any rows already wrapped in object.
        return Pass(hr);
    }
};

class WinServices : public Wrapper<IWbemServices, WbemServices> {
public:
    using Wrapper::Wrapper;
    HRESULT ExecQuery(const std::u16string& language, const std::u16string& query, std::int32_t flags,
                      WbemEnumerator** enumerator) override {
        if (enumerator == nullptr) return kInvalidParameter;
        *enumerator = nullptr;
        const Bstr lang(language);
        const Bstr text(query);
        // A null BSTR is an allocation failure only for a non-empty text.
        if ((lang.get() == nullptr && !language.empty()) || (text.get() == nullptr && !query.empty()))
            return Pass(E_OUTOFMEMORY);
        IEnumWbemClassObject* rows = nullptr;
        const ::HRESULT hr = p_->ExecQuery(lang.get(), text.get(), flags, nullptr, &rows);
        // Wrapped whenever one came back, even with a failing HRESULT, so its reference is always
        // given back.
        if (rows != nullptr) *enumerator = new WinEnumerator(rows);
        return Pass(hr);
    }
};

class WinLocator : public Wrapper<IWbemLocator, WbemLocator> {
public:
    using Wrapper::Wrapper;
    HRESULT ConnectServer(const std::u16string& networkResource, WbemServices** services) override {
        if (services == nullptr) return kInvalidParameter;
        *services = nullptr;
        const Bstr resource(networkResource);
        if (resource.get() == nullptr && !networkResource.empty()) return Pass(E_OUTOFMEMORY);
        IWbemServices* s = nullptr;
        // No user, password, locale, authority or context: the connection runs as the current
        // user.
        const ::HRESULT hr = p_->ConnectServer(resource.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, &s);
        // Wrapped whenever one came back, whatever hr says, so the reference is always released.
        if (s != nullptr) *services = new WinServices(s);
        return Pass(hr);
    }
};

}  // namespace

HRESULT WinWmi::CoInitialize() { return Pass(::CoInitialize(nullptr)); }

HRESULT WinWmi::CoInitializeSecurity(std::int32_t authServiceCount, std::int32_t authnLevel, std::int32_t impLevel,
                                     std::int32_t capabilities) {
    return Pass(::CoInitializeSecurity(nullptr, authServiceCount, nullptr, nullptr, static_cast<DWORD>(authnLevel),
                                       static_cast<DWORD>(impLevel), nullptr, static_cast<DWORD>(capabilities), nullptr));
}

HRESULT WinWmi::CoCreateInstanceWbemLocator(WbemLocator** locator) {
    // With no place to put the locator, the call fails with E_POINTER before COM is asked for
    // anything.
    if (locator == nullptr) return Pass(E_POINTER);
    *locator = nullptr;
    IWbemLocator* l = nullptr;
    const ::HRESULT hr =
        ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, reinterpret_cast<void**>(&l));
    if (l != nullptr) *locator = new WinLocator(l);
    return Pass(hr);
}

HRESULT WinWmi::CoSetProxyBlanket(WbemServices* proxy, std::int32_t authnService, std::int32_t authzService,
                                  std::int32_t authnLevel, std::int32_t impLevel, std::int32_t capabilities) {
    // Only a WinServices holds a raw IWbemServices; any other WbemServices implementation is
    // refused with E_INVALIDARG.
    auto* services = dynamic_cast<WinServices*>(proxy);
    if (services == nullptr) return Pass(E_INVALIDARG);
    return Pass(::CoSetProxyBlanket(services->Raw(), static_cast<DWORD>(authnService), static_cast<DWORD>(authzService),
                                    nullptr, static_cast<DWORD>(authnLevel), static_cast<DWORD>(impLevel), nullptr,
                                    static_cast<DWORD>(capabilities)));
}

void WinWmi::CoUninitialize() { ::CoUninitialize(); }

// The number of wrappers not yet deleted; it reads zero once every interface handed out has been
// released.
int WinWmi::LiveInterfaces() { return liveInterfaces.load(); }

}  // namespace platform
