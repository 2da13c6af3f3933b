// corvane.exe: the hardware tool. The Win32 serial ports, the registry, WMI, the performance
// counter, native controls, and the real images.
#include <cstdio>
#include <memory>
#include <string>

#include "app/EntryPoint.h"
#include "framework/Utf.h"
#include "framework/win/WinBackend.h"
#include "images/Images.h"
#include "platform/Platform.h"
#include "platform/win/WinClock.h"
#include "platform/win/WinRegistry.h"
#include "platform/win/WinSerialApi.h"
#include "platform/win/WinWmi.h"
#include "upgrader/UpgradeTargets.h"

// Called by WinMain (WinMainEntry.cpp).
int CorvaneMain() {
    framework::WinBackend backend;
    // The build links only the real images into this program; should that ever break, stand-ins
    // must still never reach a real module.
    if (images::BuiltIn().StandIns) {
        const std::u16string refusal = u"corvane: built with stand-in images; refusing to run against real hardware";
        // A program without a console: the message box is what the user sees.
        std::fprintf(stderr, "%s\n", framework::ToUtf8(refusal).c_str());
        backend.ShowException(framework::Exception(refusal));
        return 1;
    }
    platform::WinSerialApi serial;
    platform::WinRegistry registry;
    platform::WinWmi wmi;
    platform::WinClock clock;
    framework::TApplication Application(backend);
    platform::Platform bundle{serial, registry, wmi, clock, Application};
    const UpgradeTargets targets(images::BuiltIn());
    return app::WinMain(Application, [&] { return std::make_unique<TForm1>(bundle, targets); });
}
