// corvane-demo.exe: the window and the upgrade against a simulated Tovrel and GNSS module, with
// the stand-in images. Windows has no pty: the program reaches the simulated unit through the
// simulation serial backend, run in real time, so the upgrade takes as long as on a line.
// A console program, so that --headless prints where it was started.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/Demo.h"
#include "app/DemoRunner.h"
#include "app/win/Utf8Console.h"
#include "framework/headless/HeadlessBackend.h"
#include "framework/win/WinBackend.h"
#include "images/Images.h"
#include "platform/MemoryRegistry.h"
#include "platform/Platform.h"
#include "platform/win/WinWmi.h"
#include "sim/RealTimeDriver.h"
#include "sim/SimGnssModule.h"
#include "sim/SimSerialApi.h"
#include "sim/SimTovrel.h"
#include "sim/VirtualClock.h"
#include "upgrader/UpgradeTargets.h"

int main(int argc, char** argv) {
    app::DemoRunner runner("corvane-demo.exe");
    if (const auto ended = runner.ReadCommandLine(argc, argv)) return *ended;
    const app::DemoOptions& options = runner.Options();
    app::UseUtf8Console();

    const images::ImageSet& imageSet = images::BuiltIn();
    const images::Image image = imageSet.FirmwareImages[static_cast<std::size_t>(options.row - 1)];

    // The far end of the wire, on a virtual clock that the driver keeps in step with real time.
    sim::VirtualClock simClock;
    sim::SimGnssModule module(app::DemoModule(options));
    sim::SimTovrel unit(app::DemoUnit(options));
    unit.AttachModule(module);
    sim::SimSerialApi simSerial(simClock);
    simSerial.AddPort(app::kDemoPortName, unit);
    sim::RealTimeDriver driver(simClock, simSerial);

    // The program's side, as the hardware tool has it, but for the port, the registry and the
    // images.
    platform::MemoryRegistry registry;
    if (options.fault != app::DemoFault::NoUnit) app::ListDemoUnit(registry, app::kDemoPortName);
    platform::WinWmi wmi;
    framework::HeadlessBackend headless;
    framework::WinBackend window;
    if (options.headless) headless.OnException = [&runner](const std::u16string& message) { runner.ReportException(message); };
    framework::ApplicationBackend& backend = options.headless ? static_cast<framework::ApplicationBackend&>(headless)
                                                              : static_cast<framework::ApplicationBackend&>(window);
    framework::TApplication Application(backend);
    platform::Platform bundle{driver.Serial(), registry, wmi, driver.Clock(), Application};
    const UpgradeTargets targets(imageSet);

    return runner.Run({
        .application = Application,
        .createForm = [&] { return std::make_unique<TForm1>(bundle, targets); },
        .headless = options.headless,
        .post = [&headless](std::function<void()> work) { headless.Post(std::move(work)); },
        .flash = [&module] { return module.WrittenFlash(); },
        .image = image,
    });
}
