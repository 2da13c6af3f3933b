// <windows.h> and the COM and WMI headers, for a translation unit that also needs the seam.
//
// Several Win32 macros share a name with a constant of the seam (GENERIC_READ, S_OK, FAILED,
// HKEY_LOCAL_MACHINE, ...), and a macro would rewrite the seam's own declaration. So this header
// comes first: it keeps the value of each such macro under a name of its own, takes the macro
// back, then includes the seam, and checks that each seam constant equals the Win32 value it
// stands for. The backends pass the seam's values to Windows unchanged, which is what those checks
// make safe. Include it in place of <windows.h> wherever a seam header is also needed.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemcli.h>

#include <cstdint>

namespace platform::win {

// The values of the macros taken back below.
inline HANDLE InvalidHandleValue() { return INVALID_HANDLE_VALUE; }
inline HKEY LocalMachineKey() { return HKEY_LOCAL_MACHINE; }

namespace sdk {
constexpr DWORD kGenericRead = GENERIC_READ;
constexpr DWORD kGenericWrite = GENERIC_WRITE;
constexpr DWORD kOpenExisting = OPEN_EXISTING;
constexpr DWORD kDtrControlDisable = DTR_CONTROL_DISABLE;
constexpr DWORD kDtrControlEnable = DTR_CONTROL_ENABLE;
constexpr DWORD kDtrControlHandshake = DTR_CONTROL_HANDSHAKE;
constexpr DWORD kRtsControlDisable = RTS_CONTROL_DISABLE;
constexpr DWORD kRtsControlEnable = RTS_CONTROL_ENABLE;
constexpr DWORD kRtsControlHandshake = RTS_CONTROL_HANDSHAKE;
constexpr DWORD kRtsControlToggle = RTS_CONTROL_TOGGLE;
constexpr BYTE kNoParity = NOPARITY;
constexpr BYTE kOddParity = ODDPARITY;
constexpr BYTE kEvenParity = EVENPARITY;
constexpr BYTE kOneStopBit = ONESTOPBIT;
constexpr BYTE kTwoStopBits = TWOSTOPBITS;
constexpr DWORD kPurgeTxAbort = PURGE_TXABORT;
constexpr DWORD kPurgeRxAbort = PURGE_RXABORT;
constexpr DWORD kPurgeTxClear = PURGE_TXCLEAR;
constexpr DWORD kPurgeRxClear = PURGE_RXCLEAR;
constexpr DWORD kSetRts = SETRTS;
constexpr DWORD kClrRts = CLRRTS;
constexpr DWORD kSetDtr = SETDTR;
constexpr DWORD kClrDtr = CLRDTR;
constexpr ::HRESULT kSOk = S_OK;
constexpr ::HRESULT kSFalse = S_FALSE;
constexpr ::HRESULT kEFail = E_FAIL;
constexpr ::HRESULT kENotImpl = E_NOTIMPL;
constexpr ::HRESULT kRpcEChangedMode = RPC_E_CHANGED_MODE;
constexpr ::HRESULT kRpcETooLate = RPC_E_TOO_LATE;
constexpr DWORD kRpcCAuthnLevelDefault = RPC_C_AUTHN_LEVEL_DEFAULT;
constexpr DWORD kRpcCAuthnLevelCall = RPC_C_AUTHN_LEVEL_CALL;
constexpr DWORD kRpcCImpLevelImpersonate = RPC_C_IMP_LEVEL_IMPERSONATE;
constexpr DWORD kRpcCAuthnWinNt = RPC_C_AUTHN_WINNT;
constexpr DWORD kRpcCAuthzNone = RPC_C_AUTHZ_NONE;
}  // namespace sdk

}  // namespace platform::win

#undef INVALID_HANDLE_VALUE
#undef GENERIC_READ
#undef GENERIC_WRITE
#undef OPEN_EXISTING
#undef DTR_CONTROL_DISABLE
#undef DTR_CONTROL_ENABLE
#undef DTR_CONTROL_HANDSHAKE
#undef RTS_CONTROL_DISABLE
#undef RTS_CONTROL_ENABLE
#undef RTS_CONTROL_HANDSHAKE
#undef RTS_CONTROL_TOGGLE
#undef NOPARITY
#undef ODDPARITY
#undef EVENPARITY
#undef ONESTOPBIT
#undef TWOSTOPBITS
#undef PURGE_TXABORT
#undef PURGE_RXABORT
#undef PURGE_TXCLEAR
#undef PURGE_RXCLEAR
#undef SETRTS
#undef CLRRTS
#undef SETDTR
#undef CLRDTR
#undef S_OK
#undef S_FALSE
#undef E_FAIL
#undef E_NOTIMPL
#undef RPC_E_CHANGED_MODE
#undef RPC_E_TOO_LATE
#undef RPC_C_AUTHN_LEVEL_DEFAULT
#undef RPC_C_AUTHN_LEVEL_CALL
#undef RPC_C_IMP_LEVEL_IMPERSONATE
#undef RPC_C_AUTHN_WINNT
#undef RPC_C_AUTHZ_NONE
#undef FAILED
#undef SUCCEEDED
#undef HKEY_LOCAL_MACHINE

#include "platform/Platform.h"

namespace platform::win::sdk {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 texts go to the wide calls as they are");
static_assert(sizeof(HANDLE) == sizeof(Handle));
static_assert(kGenericRead == platform::GENERIC_READ && kGenericWrite == platform::GENERIC_WRITE);
static_assert(kOpenExisting == platform::OPEN_EXISTING);
static_assert(kDtrControlDisable == platform::DTR_CONTROL_DISABLE && kDtrControlEnable == platform::DTR_CONTROL_ENABLE &&
              kDtrControlHandshake == platform::DTR_CONTROL_HANDSHAKE);
static_assert(kRtsControlDisable == platform::RTS_CONTROL_DISABLE && kRtsControlEnable == platform::RTS_CONTROL_ENABLE &&
              kRtsControlHandshake == platform::RTS_CONTROL_HANDSHAKE && kRtsControlToggle == platform::RTS_CONTROL_TOGGLE);
static_assert(kNoParity == platform::NOPARITY && kOddParity == platform::ODDPARITY && kEvenParity == platform::EVENPARITY);
static_assert(kOneStopBit == platform::ONESTOPBIT && kTwoStopBits == platform::TWOSTOPBITS);
static_assert(kPurgeTxAbort == platform::PURGE_TXABORT && kPurgeRxAbort == platform::PURGE_RXABORT &&
              kPurgeTxClear == platform::PURGE_TXCLEAR && kPurgeRxClear == platform::PURGE_RXCLEAR);
static_assert(kSetRts == platform::SETRTS && kClrRts == platform::CLRRTS && kSetDtr == platform::SETDTR &&
              kClrDtr == platform::CLRDTR);
static_assert(kSOk == platform::S_OK && kSFalse == platform::S_FALSE && kEFail == platform::E_FAIL &&
              kENotImpl == platform::E_NOTIMPL);
static_assert(kRpcEChangedMode == platform::RPC_E_CHANGED_MODE && kRpcETooLate == platform::RPC_E_TOO_LATE);
static_assert(kRpcCAuthnLevelDefault == platform::RPC_C_AUTHN_LEVEL_DEFAULT &&
              kRpcCAuthnLevelCall == platform::RPC_C_AUTHN_LEVEL_CALL &&
              kRpcCImpLevelImpersonate == platform::RPC_C_IMP_LEVEL_IMPERSONATE);
static_assert(kRpcCAuthnWinNt == platform::RPC_C_AUTHN_WINNT && kRpcCAuthzNone == platform::RPC_C_AUTHZ_NONE);
static_assert(::EOAC_NONE == platform::EOAC_NONE);
static_assert(::WBEM_S_NO_ERROR == platform::WBEM_S_NO_ERROR && ::WBEM_S_FALSE == platform::WBEM_S_FALSE);
static_assert(static_cast<::HRESULT>(::WBEM_E_FAILED) == platform::WBEM_E_FAILED &&
              static_cast<::HRESULT>(::WBEM_E_NOT_FOUND) == platform::WBEM_E_NOT_FOUND &&
              static_cast<::HRESULT>(::WBEM_E_INVALID_QUERY) == platform::WBEM_E_INVALID_QUERY);
static_assert(static_cast<std::int32_t>(::WBEM_INFINITE) == platform::WBEM_INFINITE);
static_assert(::WBEM_FLAG_FORWARD_ONLY == platform::WBEM_FLAG_FORWARD_ONLY &&
              ::WBEM_FLAG_RETURN_IMMEDIATELY == platform::WBEM_FLAG_RETURN_IMMEDIATELY);

}  // namespace platform::win::sdk
