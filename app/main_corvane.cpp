// corvane: the hardware tool. The host's serial ports, its udev view as the registry, its
// identity over the WMI stand-in, the monotonic clock, Qt, and the real images.
#include <cstdio>
#include <memory>

#include "app/EntryPoint.h"
#include "framework/qt/QtBackend.h"
#include "images/Images.h"
#include "platform/HostClock.h"
#include "platform/HostRegistry.h"
#include "platform/HostSerialApi.h"
#include "platform/HostWmi.h"
#include "platform/Platform.h"
#include "upgrader/UpgradeTargets.h"

int main(int argc, char** argv) {
    // The build links only the real images into this program; should that ever break, stand-ins
    // must still never reach a real module.
    if (images::BuiltIn().StandIns) {
        std::fprintf(stderr, "corvane: built with stand-in images; refusing to run against real hardware\n");
        return 1;
    }
    platform::HostSerialApi serial("/dev");
    platform::HostRegistryFactory registry;
    platform::HostWmi wmi;
    platform::HostClock clock;
    framework::QtBackend backend(argc, argv);
    framework::TApplication Application(backend);
    platform::Platform bundle{serial, registry, wmi, clock, Application};
    const UpgradeTargets targets(images::BuiltIn());
    return app::WinMain(Application, [&] { return std::make_unique<TForm1>(bundle, targets); });
}
