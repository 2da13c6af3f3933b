// What the Windows serial tests share: the registry keys of an attached unit and converter, the
// Windows platform bundle, whether Wine runs the test, and what the simulated unit behind COM5
// reports (see wine-port-test.sh).
#pragma once

#include "platform/win/WinHeaders.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/MessagePump.h"
#include "platform/Platform.h"
#include "platform/Utf8.h"
#include "platform/win/WinClock.h"
#include "platform/win/WinRegistry.h"
#include "platform/win/WinSerialApi.h"
#include "platform/win/WinWmi.h"

namespace wintest {

inline std::string Utf8(const std::u16string& s) { return platform::NarrowUtf16(s); }

// True under Wine, which differs from Windows in the places the tests say.
inline bool UnderWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The registry of a machine with the unit attached by USB (usbser, 04D8:C9B5) as cdcPort and an
// FTDI converter (0403:6001) as ftdiPort, which the FTDI driver lists in SERIALCOMM. The unit's
// instance path is stored in mixed case, as Windows may store it: the search upper-cases the
// entry and relies on the registry ignoring case.
inline std::string UnitKeys(const std::string& cdcPort, const std::string& ftdiPort) {
    return "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum]\n"
           "\"Count\"=dword:00000001\n"
           "\"0\"=\"USB\\\\VID_04D8&PID_C9B5\\\\6&2f3a1b0c&0&1\"\n\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\Vid_04d8&Pid_c9b5\\6&2f3a1b0c&0&1\\Device Parameters]\n"
           "\"PortName\"=\"" + cdcPort + "\"\n\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000\\Device Parameters]\n"
           "\"PortName\"=\"" + ftdiPort + "\"\n\n"
           "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\n"
           "\"\\\\Device\\\\VCP0\"=\"" + ftdiPort + "\"\n";
}
inline const std::u16string kUsbserEnum = u"SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum";
inline const std::u16string kSerialComm = u"HARDWARE\\DEVICEMAP\\SERIALCOMM";

// COM that never starts: for tests that need no host identity, whose reads then fail at once.
class NoCom : public platform::ComApi {
public:
    platform::HRESULT CoInitialize() override { return platform::E_FAIL; }
    platform::HRESULT CoInitializeSecurity(std::int32_t, std::int32_t, std::int32_t, std::int32_t) override {
        return platform::E_FAIL;
    }
    platform::HRESULT CoCreateInstanceWbemLocator(platform::WbemLocator** locator) override {
        *locator = nullptr;
        return platform::E_FAIL;
    }
    platform::HRESULT CoSetProxyBlanket(platform::WbemServices*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                        std::int32_t) override {
        return platform::E_FAIL;
    }
    void CoUninitialize() override {}
};

class CountingPump : public platform::MessagePump {
public:
    void ProcessMessages() override { ++calls; }
    int calls = 0;
};

// The Windows services themselves, but for COM/WMI, which the caller chooses.
struct WinBed {
    platform::WinSerialApi serial;
    platform::WinRegistry registry;
    platform::WinClock clock;
    CountingPump pump;
    platform::Platform Bundle(platform::ComApi& com) { return platform::Platform{serial, registry, com, clock, pump}; }
};

// The lines the simulated unit has written so far: "open N", "close", "rate N", ...
inline std::vector<std::string> UnitEvents() {
    std::vector<std::string> lines;
    std::ifstream in(Env("CORVANE_WIN_UNIT_EVENTS"));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Waits (up to two seconds) until the unit has noted an event, counted from index `from`: a
// line equal to `event` or starting with it and a blank ("open" matches "open 300").
inline bool UnitSaw(const std::string& event, std::size_t from = 0) {
    for (int i = 0; i < 100; ++i) {
        const std::vector<std::string> events = UnitEvents();
        for (std::size_t k = from; k < events.size(); ++k) {
            if (events[k] == event || events[k].rfind(event + " ", 0) == 0) return true;
        }
        ::Sleep(20);
    }
    return false;
}

// The line ran at the rate: the unit saw it set, or in force when it saw the open.
inline bool UnitSawRate(std::uint32_t rate, std::size_t from = 0) {
    for (int i = 0; i < 100; ++i) {
        const std::vector<std::string> events = UnitEvents();
        for (std::size_t k = from; k < events.size(); ++k) {
            if (events[k] == "rate " + std::to_string(rate) || events[k] == "open " + std::to_string(rate)) return true;
        }
        ::Sleep(20);
    }
    return false;
}

}  // namespace wintest
