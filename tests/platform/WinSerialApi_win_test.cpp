// The Win32 serial backend where no port is needed: our Dcb against the Win32 DCB's bit fields,
// which paths it lets through to CreateFileW, and the handle it never passes on.
#include "platform/win/WinHeaders.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win/WinDcb.h"
#include "platform/win/WinSerialApi.h"

namespace {

using platform::INVALID_HANDLE_VALUE;
using platform::WinSerialApi;

std::u16string WindowsFolder() {
    wchar_t buffer[MAX_PATH];
    const UINT n = ::GetWindowsDirectoryW(buffer, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::u16string(reinterpret_cast<const char16_t*>(buffer), n) : std::u16string();
}

// The flag fields of both structures, by name: each of ours set alone to all its bits must set
// the Win32 field of the same name, and only that one.
struct FlagField {
    const char* name;
    std::uint32_t platform::Dcb::*ours;
    std::uint32_t bits;
    DWORD (*theirs)(const DCB&);
};
#define FLAG(f, b) {#f, &platform::Dcb::f, b, [](const DCB& w) { return static_cast<DWORD>(w.f); }}
const FlagField kFlags[] = {
    FLAG(fBinary, 1), FLAG(fParity, 1), FLAG(fOutxCtsFlow, 1), FLAG(fOutxDsrFlow, 1), FLAG(fDtrControl, 3),
    FLAG(fDsrSensitivity, 1), FLAG(fTXContinueOnXoff, 1), FLAG(fOutX, 1), FLAG(fInX, 1), FLAG(fErrorChar, 1),
    FLAG(fNull, 1), FLAG(fRtsControl, 3), FLAG(fAbortOnError, 1), FLAG(fDummy2, 0x1FFFF),
};
#undef FLAG

TEST(WinSerialApi, EachDcbFlagIsItsWin32BitField) {
    for (const FlagField& f : kFlags) {
        SCOPED_TRACE(f.name);
        platform::Dcb d;
        d.*f.ours = 0xFFFFFFFFu;  // more bits than the field has: only the field's own go over
        const DCB w = platform::win::ToWinDcb(d);
        for (const FlagField& g : kFlags) EXPECT_EQ(g.theirs(w), &g == &f ? f.bits : 0u) << g.name;
        platform::Dcb back;
        platform::win::FromWinDcb(w, back);
        EXPECT_EQ(back.*f.ours, f.bits);
    }
}

TEST(WinSerialApi, TheOtherDcbFieldsGoAcrossAsTheyAre) {
    platform::Dcb d;
    d.DCBlength = 12345;  // not the size of a Win32 DCB
    d.BaudRate = 250000;
    d.fDtrControl = platform::DTR_CONTROL_ENABLE;
    d.fRtsControl = platform::RTS_CONTROL_TOGGLE;
    d.wReserved = 0x1234;
    d.XonLim = 512;
    d.XoffLim = 1024;
    d.ByteSize = 8;
    d.Parity = platform::EVENPARITY;
    d.StopBits = platform::TWOSTOPBITS;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    d.ErrorChar = '?';
    d.EofChar = 0x1A;
    d.EvtChar = '\n';
    d.wReserved1 = 0xBEEF;
    const DCB w = platform::win::ToWinDcb(d);
    EXPECT_EQ(w.DCBlength, sizeof(DCB));
    EXPECT_EQ(w.BaudRate, 250000u);
    EXPECT_EQ(w.fDtrControl, platform::win::sdk::kDtrControlEnable);
    EXPECT_EQ(w.fRtsControl, platform::win::sdk::kRtsControlToggle);
    EXPECT_EQ(w.wReserved, 0x1234);
    EXPECT_EQ(w.XonLim, 512);
    EXPECT_EQ(w.XoffLim, 1024);
    EXPECT_EQ(w.ByteSize, 8);
    EXPECT_EQ(w.Parity, platform::EVENPARITY);
    EXPECT_EQ(w.StopBits, platform::TWOSTOPBITS);
    EXPECT_EQ(w.XonChar, 0x11);
    EXPECT_EQ(w.XoffChar, 0x13);
    EXPECT_EQ(w.ErrorChar, '?');
    EXPECT_EQ(w.EofChar, 0x1A);
    EXPECT_EQ(w.EvtChar, '\n');
    EXPECT_EQ(w.wReserved1, 0xBEEF);

    platform::Dcb back;
    platform::win::FromWinDcb(w, back);
    EXPECT_EQ(back.DCBlength, sizeof(DCB));
    EXPECT_EQ(back.BaudRate, d.BaudRate);
    EXPECT_EQ(back.fDtrControl, d.fDtrControl);
    EXPECT_EQ(back.fRtsControl, d.fRtsControl);
    EXPECT_EQ(back.wReserved, d.wReserved);
    EXPECT_EQ(back.XonLim, d.XonLim);
    EXPECT_EQ(back.XoffLim, d.XoffLim);
    EXPECT_EQ(back.ByteSize, d.ByteSize);
    EXPECT_EQ(back.Parity, d.Parity);
    EXPECT_EQ(back.StopBits, d.StopBits);
    EXPECT_EQ(back.XonChar, d.XonChar);
    EXPECT_EQ(back.XoffChar, d.XoffChar);
    EXPECT_EQ(back.ErrorChar, d.ErrorChar);
    EXPECT_EQ(back.EofChar, d.EofChar);
    EXPECT_EQ(back.EvtChar, d.EvtChar);
    EXPECT_EQ(back.wReserved1, d.wReserved1);
}

constexpr std::uint32_t kReadWrite = platform::GENERIC_READ | platform::GENERIC_WRITE;

// A port name from the registry must not reach a file: each of these paths names one that
// exists when taken as Windows takes it.
TEST(WinSerialApi, PathsThatAreNoPlainPortNameDoNotOpen) {
    const std::u16string windows = WindowsFolder();  // such as C:\windows
    ASSERT_GE(windows.size(), 3u);
    const std::u16string file = windows + u"\\win.ini";
    ASSERT_NE(::GetFileAttributesW(reinterpret_cast<const wchar_t*>(file.c_str())), INVALID_FILE_ATTRIBUTES);
    std::u16string forward = file;
    for (auto& c : forward) c = c == u'\\' ? u'/' : c;

    const std::u16string paths[] = {
        u"\\\\.\\" + file,                                // \\.\C:\windows\win.ini
        u"\\\\.\\" + forward,                             // \\.\C:/windows/win.ini
        u"\\\\.\\" + windows.substr(0, 2),                // \\.\C: (the volume)
        u"\\\\.\\COM1\\..\\" + file,                      // climbs out of the device
        file,                                             // no device prefix at all
        u"\\\\?\\" + file,                                // another prefix
        u"\\\\.\\",  u"\\\\.\\.",  u"\\\\.\\..",
        u"\\\\.\\COM1" + std::u16string(1, u'\0') + u"x", // would reach Windows as \\.\COM1
    };
    WinSerialApi api;
    for (const auto& path : paths) {
        SCOPED_TRACE(std::string(path.begin(), path.end()));
        EXPECT_FALSE(WinSerialApi::IsPortPath(path));
        ::SetLastError(0);
        EXPECT_EQ(api.CreateFileW(path, kReadWrite, 0, platform::OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
    // The first of them is a file indeed.
    const HANDLE h = ::CreateFileW(reinterpret_cast<const wchar_t*>((u"\\\\.\\" + file).c_str()), platform::GENERIC_READ,
                                   FILE_SHARE_READ, nullptr, platform::OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, platform::win::InvalidHandleValue());
    if (h != platform::win::InvalidHandleValue()) ::CloseHandle(h);
}

TEST(WinSerialApi, AMissingPortFailsAsWindowsSays) {
    const std::u16string path = u"\\\\.\\COM250";
    ASSERT_TRUE(WinSerialApi::IsPortPath(path));
    const HANDLE raw = ::CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), kReadWrite, 0, nullptr,
                                     platform::OPEN_EXISTING, 0, nullptr);
    const DWORD rawError = ::GetLastError();
    ASSERT_EQ(raw, platform::win::InvalidHandleValue());
    WinSerialApi api;
    EXPECT_EQ(api.CreateFileW(path, kReadWrite, 0, platform::OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), rawError);
}

// Windows reads INVALID_HANDLE_VALUE as the process itself: closing it "succeeds".
TEST(WinSerialApi, TheInvalidHandleIsNeverPassedOn) {
    WinSerialApi api;
    const platform::Handle h = INVALID_HANDLE_VALUE;
    std::uint8_t buffer[4] = {};
    std::uint32_t count = 9;
    std::uint32_t errors = 9;
    platform::ComStat stat;
    stat.cbInQue = 9;
    platform::Dcb dcb;
    EXPECT_FALSE(api.CloseHandle(h));
    EXPECT_FALSE(api.FlushFileBuffers(h));
    EXPECT_FALSE(api.ReadFile(h, buffer, 4, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(api.WriteFile(h, buffer, 4, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(api.ClearCommError(h, &errors, &stat));
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(stat.cbInQue, 0u);
    EXPECT_FALSE(api.GetCommState(h, dcb));
    EXPECT_FALSE(api.SetupComm(h, 8192, 8192));
    EXPECT_FALSE(api.PurgeComm(h, 0x0F));
    EXPECT_FALSE(api.EscapeCommFunction(h, platform::SETDTR));
}

}  // namespace
