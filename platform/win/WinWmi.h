// The COM and WMI seam on the real COM runtime and WMI, for the Windows build.
//
// Each call goes to the COM call or interface method of the same name, and its HRESULT comes back
// unchanged. Every interface the calls hand out is wrapped in one object of the seam that holds
// one reference; Release() deletes the wrapper, and the wrapper releases its interface, once.
//
// A property's VARIANT becomes a Variant as follows: VT_EMPTY the empty variant, VT_NULL
// VariantNull, VT_BSTR its text (all of its characters), VT_BOOL a bool, the integer types an
// int32 when the value fits in one and otherwise its decimal text; the other scalars (VT_R4, VT_R8,
// VT_CY, VT_DATE, VT_DECIMAL) the text that OLE's conversion to VT_BSTR gives in the user's locale,
// as the run-time library's variant-to-text conversion gives a text for them; anything else
// (arrays, references, objects, errors) VariantUnconvertible, which that conversion refuses.
#pragma once

#include "platform/Wmi.h"

namespace platform {

class WinWmi : public ComApi {
public:
    HRESULT CoInitialize() override;
    HRESULT CoInitializeSecurity(std::int32_t authServiceCount, std::int32_t authnLevel, std::int32_t impLevel,
                                 std::int32_t capabilities) override;
    HRESULT CoCreateInstanceWbemLocator(WbemLocator** locator) override;
    HRESULT CoSetProxyBlanket(WbemServices* proxy, std::int32_t authnService, std::int32_t authzService,
                              std::int32_t authnLevel, std::int32_t impLevel, std::int32_t capabilities) override;
    void CoUninitialize() override;

    // Wrapped interfaces not yet released, over the whole process: for tests.
    static int LiveInterfaces();
};

}  // namespace platform
