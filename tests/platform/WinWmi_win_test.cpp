// The COM and WMI backend against the system's own COM runtime and WMI provider (Wine's, here):
// answers passed through as the raw calls give them, the interfaces released, and the VARIANT
// conversion.
#include "platform/win/WinHeaders.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <variant>

#include "platform/win/WinVariant.h"
#include "platform/win/WinWmi.h"

namespace {

using platform::Variant;
using platform::WinWmi;

// The namespace that both the raw and the seam connections open, so their answers come from the
// same provider.
const std::u16string kNamespace = u"root\\CIMV2";

// A Variant as a short text, to compare and to show.
std::string Show(const Variant& v) {
    // Each alternative gets its own tag prefix, so two kinds that print alike, such as int:1 and
    // bool:true, never compare equal.
    struct Visitor {
        std::string operator()(std::monostate) const { return "empty"; }
        std::string operator()(platform::VariantNull) const { return "null"; }
        std::string operator()(const std::u16string& s) const {
            std::string out = "text:";
            for (char16_t c : s) {
                if (c >= 0x20 && c < 0x7F) {
                    out += static_cast<char>(c);
                } else {
                    char hex[12];
                    // Four hex digits are enough because a char16_t is at most 0xFFFF, and the
                    // 12-byte buffer holds the six characters and the NUL. A surrogate pair shows
                    // as two escapes.
                    std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(c));
                    out += hex;
                }
            }
            return out;
        }
        std::string operator()(std::int32_t i) const { return "int:" + std::to_string(i); }
        std::string operator()(bool b) const { return b ? "bool:true" : "bool:false"; }
        std::string operator()(platform::VariantUnconvertible) const { return "unconvertible"; }
    };
    return std::visit(Visitor{}, v);
}

// What the seam's Variant must show for the VARIANT kinds WMI gives for these classes' properties;
// empty for another kind.
std::string RawShow(const VARIANT& v) {
    // Turns the raw VARIANT into the text that Show gives for the Variant the seam should produce,
    // so each property is compared text against text.
    switch (V_VT(&v)) {
        case VT_EMPTY: return "empty";
        case VT_NULL: return "null";
        case VT_BSTR: {
            std::u16string s;
            // A null BSTR stays the empty string, the same as the seam's text: for one.
            // SysStringLen keeps any embedded NUL that a NUL-terminated read would stop at.
            if (V_BSTR(&v)) s.assign(reinterpret_cast<const char16_t*>(V_BSTR(&v)), ::SysStringLen(V_BSTR(&v)));
            return Show(Variant{s});
        }
        // Any nonzero VARIANT_BOOL counts as true, matching VARIANT_TRUE being nonzero.
        case VT_BOOL: return V_BOOL(&v) ? "bool:true" : "bool:false";
        case VT_I4: return "int:" + std::to_string(V_I4(&v));
        // VT_I2 and VT_UI1 widen into the same int text as VT_I4, since the seam gives all three
        // as int32_t.
        case VT_I2: return "int:" + std::to_string(V_I2(&v));
        case VT_UI1: return "int:" + std::to_string(V_UI1(&v));
        // The empty text tells the caller there is no expectation, so a property of another kind
        // is checked only on its HRESULT.
        default: return "";
    }
}

// The caller owns the returned BSTR and frees it with SysFreeString. c_str keeps the text
// NUL-terminated for SysAllocString.
BSTR Bstr(const std::u16string& s) { return ::SysAllocString(reinterpret_cast<const wchar_t*>(s.c_str())); }

// The raw interfaces, for answers to compare with.
struct RawWmi {
    // Both pointers stay null when a step of the constructor fails, and the destructor releases
    // only the ones that are set.
    IWbemLocator* locator = nullptr;
    IWbemServices* services = nullptr;
    // Reaches the services by direct COM calls. If the locator cannot be created, services stays
    // null, and the tests' ASSERT_NE on it stops them.
    RawWmi() {
        ::CoInitialize(nullptr);
        if (::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<void**>(&locator)) < 0)
            return;
        BSTR ns = Bstr(kNamespace);
        // A failed ConnectServer leaves services null, so the refusal shows up as a null pointer
        // rather than as a stored HRESULT.
        locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
        ::SysFreeString(ns);
    }
    // Releases in the reverse order of acquisition, then balances the constructor's CoInitialize.
    ~RawWmi() {
        if (services) services->Release();
        if (locator) locator->Release();
        ::CoUninitialize();
    }
    ::HRESULT Connect(const std::u16string& resource) {
        // Opens a second connection only to learn its HRESULT. Any services it gets are released
        // at once, so it leaves no interface behind.
        BSTR r = Bstr(resource);
        IWbemServices* s = nullptr;
        const ::HRESULT hr = locator->ConnectServer(r, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &s);
        ::SysFreeString(r);
        if (s) s->Release();
        return hr;
    }
    // The answer of ExecQuery, and of Next on its first row.
    ::HRESULT Query(const std::u16string& query, ::HRESULT* next = nullptr, IWbemClassObject** row = nullptr) {
        BSTR lang = Bstr(u"WQL");
        BSTR q = Bstr(query);
        IEnumWbemClassObject* rows = nullptr;
        // Passes the same flags as the seam's ExecQuery calls, so both enumerators run under the
        // same options and their answers can be compared.
        const ::HRESULT hr = services->ExecQuery(lang, q, 0x30, nullptr, &rows);
        ::SysFreeString(lang);
        ::SysFreeString(q);
        if (rows) {
            IWbemClassObject* first = nullptr;
            ULONG got = 0;
            // Fetches one row with no time limit. The answer of Next is reported separately
            // because some refusals come only from Next, not from ExecQuery.
            const ::HRESULT n = rows->Next(static_cast<long>(WBEM_INFINITE), 1, &first, &got);
            if (next) *next = n;
            // When row is given, ownership of the first row passes to the caller; otherwise the
            // row is released here.
            if (row)
                *row = first;
            else if (first)
                first->Release();
            // The enumerator is released in every case, so only a row handed to the caller
            // outlives the call.
            rows->Release();
        }
        return hr;
    }
};

// The seam's own walk up to the first row of a query.
struct SeamWmi {
    // Locator and services are created through this WinWmi, so they count in
    // WinWmi::LiveInterfaces while RawWmi's do not.
    WinWmi com;
    platform::WbemLocator* locator = nullptr;
    platform::WbemServices* services = nullptr;
    // Takes the same steps as RawWmi, through the seam's types. A failed step leaves the later
    // pointers null.
    SeamWmi() {
        com.CoInitialize();
        com.CoCreateInstanceWbemLocator(&locator);
        if (locator) locator->ConnectServer(kNamespace, &services);
    }
    // Reverse order again: services, then locator, then the apartment.
    ~SeamWmi() {
        if (services) services->Release();
        if (locator) locator->Release();
        com.CoUninitialize();
    }
};

TEST(WinWmi, CoInitializeAnswersAsCom) {
    WinWmi com;
    // The first answer may be S_OK or S_FALSE, depending on whether this thread is already in an
    // apartment.
    const platform::HRESULT first = com.CoInitialize();
    EXPECT_TRUE(first == platform::S_OK || first == platform::S_FALSE) << std::hex << first;
    EXPECT_EQ(com.CoInitialize(), platform::S_FALSE);  // this thread is in its apartment already
    // Two CoUninitialize calls balance the two CoInitialize calls, because an S_FALSE answer also
    // needs one.
    com.CoUninitialize();
    com.CoUninitialize();

    // A thread in the multithreaded apartment answers RPC_E_CHANGED_MODE.
    platform::HRESULT other = 0;
    // The new thread enters the multithreaded apartment first, so the seam's CoInitialize asks for
    // a different apartment kind and must be refused as COM refuses it.
    std::thread mta([&] {
        ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        other = com.CoInitialize();
        ::CoUninitialize();
    });
    // Joined before other is read, since the thread writes other through the capture.
    mta.join();
    EXPECT_EQ(other, platform::RPC_E_CHANGED_MODE);
}

// Windows answers RPC_E_TOO_LATE once the process's security is set; Wine answers S_OK every
// time. Either way the answer is the system's: the same as a raw call's in the same state.
TEST(WinWmi, SecurityAnswersAsCom) {
    WinWmi com;
    com.CoInitialize();
    // The first answer depends on whether security was already set for this process, so either
    // documented outcome is accepted.
    const platform::HRESULT first = com.CoInitializeSecurity(-1, platform::RPC_C_AUTHN_LEVEL_DEFAULT,
                                                             platform::RPC_C_IMP_LEVEL_IMPERSONATE, platform::EOAC_NONE);
    EXPECT_TRUE(first == platform::S_OK || first == platform::RPC_E_TOO_LATE) << std::hex << first;
    // Made right after the seam's call, so the raw call sees the state that call left behind.
    const ::HRESULT raw = ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0 /* RPC_C_AUTHN_LEVEL_DEFAULT */,
                                                 3 /* RPC_C_IMP_LEVEL_IMPERSONATE */, nullptr, EOAC_NONE, nullptr);
    EXPECT_TRUE(raw == platform::S_OK || raw == platform::RPC_E_TOO_LATE) << std::hex << raw;
    // The seam's call is repeated in the same state as the raw call and must give that exact
    // HRESULT, whichever answer the system gives.
    EXPECT_EQ(com.CoInitializeSecurity(-1, platform::RPC_C_AUTHN_LEVEL_DEFAULT, platform::RPC_C_IMP_LEVEL_IMPERSONATE,
                                       platform::EOAC_NONE),
              raw);
    com.CoUninitialize();
}

TEST(WinWmi, QueriesWalkAndReleaseEveryInterface) {
    // Counts are taken relative to this baseline, so interfaces held elsewhere in the process do
    // not affect the checks.
    const int before = WinWmi::LiveInterfaces();
    {
        SeamWmi seam;
        RawWmi raw;
        ASSERT_NE(seam.services, nullptr);
        ASSERT_NE(raw.services, nullptr);
        EXPECT_EQ(seam.com.CoSetProxyBlanket(seam.services, platform::RPC_C_AUTHN_WINNT, platform::RPC_C_AUTHZ_NONE,
                                             platform::RPC_C_AUTHN_LEVEL_CALL, platform::RPC_C_IMP_LEVEL_IMPERSONATE,
                                             platform::EOAC_NONE),
                  platform::S_OK);
        // Only the seam's locator and services are counted here: two more than the baseline, and
        // CoSetProxyBlanket adds none.
        EXPECT_EQ(WinWmi::LiveInterfaces(), before + 2);

        platform::WbemEnumerator* rows = nullptr;
        ASSERT_EQ(seam.services->ExecQuery(u"WQL", u"Select * From Win32_OperatingSystem", 0x30, &rows), platform::S_OK);
        ASSERT_NE(rows, nullptr);
        platform::WbemClassObject* row = nullptr;
        std::uint32_t got = 0;
        ASSERT_EQ(rows->Next(platform::WBEM_INFINITE, 1, &row, &got), platform::WBEM_S_NO_ERROR);
        ASSERT_EQ(got, 1u);
        ASSERT_NE(row, nullptr);
        // The enumerator and the row bring the count to four above the baseline.
        EXPECT_EQ(WinWmi::LiveInterfaces(), before + 4);

        IWbemClassObject* rawRow = nullptr;
        ASSERT_EQ(raw.Query(u"Select * From Win32_OperatingSystem", nullptr, &rawRow), 0);
        ASSERT_NE(rawRow, nullptr);
        // Each property as the raw VARIANT has it; a text property stays text.
        for (const std::u16string name : {u"Caption", u"OSArchitecture", u"CSDVersion", u"Primary", u"OSType",
                                          u"Version", u"BuildNumber", u"ServicePackMajorVersion"}) {
            SCOPED_TRACE(std::string(name.begin(), name.end()));
            VARIANT v;
            ::VariantInit(&v);
            const ::HRESULT rawHr = rawRow->Get(reinterpret_cast<const wchar_t*>(name.c_str()), 0, &v, nullptr, nullptr);
            Variant value;
            // The seam's Get must give back exactly the raw Get's HRESULT, success or failure.
            EXPECT_EQ(row->Get(name, 0, value), rawHr);
            if (rawHr >= 0) {
                const std::string expected = RawShow(v);
                // Values are compared only for the kinds RawShow maps.
                if (!expected.empty()) {
                    EXPECT_EQ(Show(value), expected);
                }
            }
            ::VariantClear(&v);
        }
        Variant value;
        // An unknown name must give the provider's not-found code, not a generic failure.
        EXPECT_EQ(row->Get(u"NoSuchProperty", 0, value), platform::WBEM_E_NOT_FOUND);
        rawRow->Release();
        row->Release();

        // Win32_OperatingSystem has one row.
        row = nullptr;
        // got starts nonzero, so the check below proves that Next writes 0 when the rows run out.
        got = 7;
        // WBEM_S_FALSE is a success code that means fewer rows than asked for, here none.
        EXPECT_EQ(rows->Next(platform::WBEM_INFINITE, 1, &row, &got), platform::WBEM_S_FALSE);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(row, nullptr);
        rows->Release();
        // With the row and the enumerator released, only the locator and services remain counted.
        EXPECT_EQ(WinWmi::LiveInterfaces(), before + 2);
    }
    // SeamWmi's destructor released the last two, so the count is back to the baseline.
    EXPECT_EQ(WinWmi::LiveInterfaces(), before);
}

TEST(WinWmi, RefusalsPassThroughUnchanged) {
    SeamWmi seam;
    RawWmi raw;
    ASSERT_NE(seam.services, nullptr);
    ASSERT_NE(raw.services, nullptr);
    // The baseline is taken after SeamWmi is built, so its locator and services are not part of
    // what the loop must release.
    const int before = WinWmi::LiveInterfaces();

    platform::WbemServices* none = nullptr;
    const platform::HRESULT connect = seam.locator->ConnectServer(u"root\\NoSuchNamespace", &none);
    // The namespace does not exist, so the seam must return a failure, and the same one as a raw
    // connection, while leaving its out pointer null.
    EXPECT_LT(connect, 0);
    EXPECT_EQ(connect, raw.Connect(u"root\\NoSuchNamespace"));
    EXPECT_EQ(none, nullptr);

    // Queries WMI refuses, from ExecQuery or through the enumerator (Wine: WBEM_E_INVALID_QUERY,
    // an end of rows for the unknown class, WBEM_E_INVALID_PARAMETER), as the raw calls answer.
    for (const std::u16string query : {u"Select", u"Select * From Win32_NoSuchClass", u""}) {
        // A missing FROM clause, an unknown class and an empty query. Each may be refused by
        // ExecQuery itself or only later by Next.
        SCOPED_TRACE(std::string(query.begin(), query.end()));
        ::HRESULT rawNext = 0;
        const ::HRESULT rawHr = raw.Query(query, &rawNext);
        platform::WbemEnumerator* rows = nullptr;
        EXPECT_EQ(seam.services->ExecQuery(u"WQL", query, 0x30, &rows), rawHr);
        // When the seam gives back an enumerator, its Next must answer as the raw Next did. When
        // it gives none, only the ExecQuery answer is compared.
        if (rows != nullptr) {
            platform::WbemClassObject* row = nullptr;
            std::uint32_t got = 0;
            EXPECT_EQ(rows->Next(platform::WBEM_INFINITE, 1, &row, &got), rawNext);
            if (row) row->Release();
            rows->Release();
        }
    }
    // Every enumerator and row opened in the loop was released.
    EXPECT_EQ(WinWmi::LiveInterfaces(), before);
}

// VariantInit sets VT_EMPTY and the type is then set by hand. The caller fills the matching member
// before VariantClear reads it.
VARIANT Make(VARTYPE vt) {
    VARIANT v;
    ::VariantInit(&v);
    V_VT(&v) = vt;
    return v;
}

TEST(WinWmi, VariantsBecomeTheSeamsVariants) {
    // The VARIANT is taken by value, a shallow copy, so clearing it frees the BSTR or SAFEARRAY
    // the caller's variable points to. Each such variable is used only once afterwards.
    const auto convert = [](VARIANT v) {
        const std::string out = Show(platform::win::FromWinVariant(v));
        ::VariantClear(&v);
        return out;
    };
    EXPECT_EQ(convert(Make(VT_EMPTY)), "empty");
    EXPECT_EQ(convert(Make(VT_NULL)), "null");

    VARIANT s = Make(VT_BSTR);
    const wchar_t withNul[] = L"AB\0CD";
    // A length of 5 keeps the NUL inside the BSTR, and the expected text shows all five units
    // survive rather than stopping at AB.
    V_BSTR(&s) = ::SysAllocStringLen(withNul, 5);
    EXPECT_EQ(convert(s), "text:AB\\u0000CD");
    VARIANT nullText = Make(VT_BSTR);
    V_BSTR(&nullText) = nullptr;
    // A null BSTR converts to empty text, not to null or empty.
    EXPECT_EQ(convert(nullText), "text:");

    VARIANT b = Make(VT_BOOL);
    V_BOOL(&b) = VARIANT_TRUE;
    EXPECT_EQ(convert(b), "bool:true");
    V_BOOL(&b) = VARIANT_FALSE;
    EXPECT_EQ(convert(b), "bool:false");

    VARIANT i2 = Make(VT_I2);
    V_I2(&i2) = -5;
    EXPECT_EQ(convert(i2), "int:-5");
    VARIANT ui1 = Make(VT_UI1);
    V_UI1(&ui1) = 200;
    EXPECT_EQ(convert(ui1), "int:200");
    VARIANT i4 = Make(VT_I4);
    // Written as -2147483647 - 1 because the literal 2147483648 does not fit in int. It is the
    // smallest value the int alternative must carry.
    V_I4(&i4) = -2147483647 - 1;
    EXPECT_EQ(convert(i4), "int:-2147483648");
    VARIANT ui4 = Make(VT_UI4);
    V_UI4(&ui4) = 0xFFFFFFFFu;
    // A VT_UI4 above INT32_MAX, such as 4294967295, does not fit the int32_t alternative, so it
    // becomes decimal text. 0x7FFFFFFF still fits and stays int.
    EXPECT_EQ(convert(ui4), "text:4294967295");
    V_UI4(&ui4) = 0x7FFFFFFFu;
    EXPECT_EQ(convert(ui4), "int:2147483647");
    VARIANT i8 = Make(VT_I8);
    V_I8(&i8) = -12345678901LL;
    // Both 64-bit values are outside the int32_t range and come out as decimal text.
    EXPECT_EQ(convert(i8), "text:-12345678901");
    VARIANT ui8 = Make(VT_UI8);
    V_UI8(&ui8) = 18446744073709551615ULL;
    EXPECT_EQ(convert(ui8), "text:18446744073709551615");

    VARIANT r8 = Make(VT_R8);
    V_R8(&r8) = 2.5;
    // A real is turned into text with the user's locale, so the decimal separator may be a point
    // or a comma.
    const std::string real = convert(r8);  // in the user's locale
    EXPECT_TRUE(real == "text:2.5" || real == "text:2,5") << real;

    SAFEARRAY* array = ::SafeArrayCreateVector(VT_BSTR, 0, 2);
    VARIANT a = Make(VT_ARRAY | VT_BSTR);
    V_ARRAY(&a) = array;
    // Arrays, interface pointers and error codes have no Variant alternative and come out as
    // unconvertible. VariantClear in convert destroys the array.
    EXPECT_EQ(convert(a), "unconvertible");
    VARIANT unknown = Make(VT_UNKNOWN);
    V_UNKNOWN(&unknown) = nullptr;
    EXPECT_EQ(convert(unknown), "unconvertible");
    VARIANT error = Make(VT_ERROR);
    V_ERROR(&error) = DISP_E_PARAMNOTFOUND;
    EXPECT_EQ(convert(error), "unconvertible");
}

}  // namespace
