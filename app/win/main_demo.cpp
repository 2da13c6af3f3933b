// corvane-demo.exe: the window and the upgrade against a simulated Tovrel and GNSS module, with
// the stand-in images. Windows has no pty: the program reaches the simulated unit through the
// simulation serial backend, run in real time, so the upgrade takes as long as on a line.
// A console program, so that --headless prints where it was started.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/Demo.h"
#include "app/EntryPoint.h"
#include "app/win/Utf8Console.h"
#include "framework/Utf.h"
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
    const std::string program =
        argc > 0 && argv[0] && *argv[0] ? std::filesystem::path(argv[0]).filename().string() : "corvane-demo.exe";
    app::DemoOptions options;
    std::string error;
    if (!app::ParseDemoOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), options, error)) {
        std::fprintf(stderr, "%s: %s\n\n%s", program.c_str(), error.c_str(), app::DemoUsage(program).c_str());
        return app::kExitUsage;
    }
    if (options.help) {
        std::fputs(app::DemoUsage(program).c_str(), stdout);
        return app::kExitCompleted;
    }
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
    // Headless, stdout carries the log lines alone; the progress goes to stderr.
    std::string lastLine;
    app::MemoEcho echo([&lastLine](const std::string& line) {
        lastLine = line;
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    });
    app::ProgressEcho progress(
        [&](int percent) {
            std::fprintf(stderr, "%s: progress %d%% (%s)\n", program.c_str(), percent, lastLine.c_str());
            std::fflush(stderr);
        },
        [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        });

    framework::HeadlessBackend headless;
    framework::WinBackend window;
    if (options.headless) {
        headless.OnException = [&program](const std::u16string& message) {
            std::fprintf(stderr, "%s: exception: %s\n", program.c_str(), framework::ToUtf8(message).c_str());
        };
    }
    framework::ApplicationBackend& backend = options.headless ? static_cast<framework::ApplicationBackend&>(headless)
                                                              : static_cast<framework::ApplicationBackend&>(window);
    framework::TApplication Application(backend);
    platform::Platform bundle{driver.Serial(), registry, wmi, driver.Clock(), Application};
    const UpgradeTargets targets(imageSet);

    TForm1* form = nullptr;
    app::WinMain(
        Application, [&] { return std::make_unique<TForm1>(bundle, targets); },
        [&](TForm1& created) {
            form = &created;
            if (!options.headless) return;  // the user presses the button
            echo.Attach(created.Memo1);
            progress.Attach(created.ProgressBar1);
            // Once the loop runs: the click, then the close.
            headless.Post([&created] {
                created.Button1.Click();
                created.Close();
            });
        });
    if (!options.headless) {
        // The loop ends with the window closed; a window that never came up leaves it open.
        if (form && !form->Closed()) {
            std::fprintf(stderr, "%s: the window could not be shown; --headless runs without one\n", program.c_str());
            return app::kExitNoDisplay;
        }
        return app::kExitCompleted;
    }

    std::string why;
    const bool ok = form != nullptr && app::DemoSucceeded(form->Memo1.Lines.All(), module.WrittenFlash(), image, &why);
    if (!ok) std::fprintf(stderr, "%s: %s\n", program.c_str(), form ? why.c_str() : "the window was not created");
    return ok ? app::kExitCompleted : app::kExitFailed;
}
