// corvane-demo: the window and the upgrade against a simulated Tovrel and GNSS module behind a
// pty, through the host serial backend, in real time, with the stand-in images.
#include <stdlib.h>
#include <unistd.h>

#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/Demo.h"
#include "app/EntryPoint.h"
#include "framework/Utf.h"
#include "framework/qt/QtBackend.h"
#include "images/Images.h"
#include "platform/HostClock.h"
#include "platform/HostSerialApi.h"
#include "platform/HostWmi.h"
#include "platform/MemoryRegistry.h"
#include "platform/Platform.h"
#include "sim/PtyDriver.h"
#include "sim/SimGnssModule.h"
#include "sim/SimTovrel.h"
#include "upgrader/UpgradeTargets.h"

namespace fs = std::filesystem;

namespace {

// A private folder standing in for /dev: the only port in it is the unit's.
class DevDir {
public:
    DevDir() {
        std::string pattern = (fs::temp_directory_path() / "corvane-demo-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~DevDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    DevDir(const DevDir&) = delete;
    DevDir& operator=(const DevDir&) = delete;
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 0 ? fs::path(argv[0]).filename().string() : "corvane-demo";
    app::DemoOptions options;
    std::string error;
    if (!app::ParseDemoOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), options, error)) {
        std::fprintf(stderr, "%s: %s\n\n%s", program.c_str(), error.c_str(), app::DemoUsage(program).c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(app::DemoUsage(program).c_str(), stdout);
        return 0;
    }
    const bool headless = options.headless || app::NoDisplayFound(::getenv("DISPLAY"), ::getenv("WAYLAND_DISPLAY"));
    // Qt reads this when the QApplication is made.
    if (headless) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    const images::ImageSet& imageSet = images::BuiltIn();
    const images::Image image = imageSet.FirmwareImages[static_cast<std::size_t>(options.row - 1)];

    // The far end of the wire.
    sim::SimGnssModule module(app::DemoModule(options));
    sim::SimTovrel unit(app::DemoUnit(options));
    unit.AttachModule(module);
    sim::PtyDriver driver(unit);
    if (!driver.Start()) {
        std::fprintf(stderr, "%s: cannot start the simulated unit's pty\n", program.c_str());
        return 1;
    }
    DevDir devdir;
    const std::string portName = framework::ToUtf8(app::kDemoPortName);
    std::error_code ec;
    if (!devdir.Path().empty()) fs::create_symlink(driver.SlavePath(), devdir.Path() / portName, ec);
    if (devdir.Path().empty() || ec) {
        std::fprintf(stderr, "%s: cannot link the pty %s into a temporary folder\n", program.c_str(),
                     driver.SlavePath().c_str());
        return 1;
    }

    // The program's side, as the hardware tool has it, but for the registry and the images.
    platform::HostSerialApi serial(devdir.Path().string());
    platform::MemoryRegistry registry;
    if (options.fault != app::DemoFault::NoUnit) app::ListDemoUnit(registry, app::kDemoPortName);
    platform::HostWmi wmi;
    platform::HostClock clock;
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    framework::QtBackend backend(qtArgc, qtArgv);
    if (headless) {
        backend.ModalExceptions = false;
        backend.OnException = [&program](const std::u16string& message) {
            std::fprintf(stderr, "%s: exception: %s\n", program.c_str(), framework::ToUtf8(message).c_str());
        };
    }
    framework::TApplication Application(backend);
    platform::Platform bundle{serial, registry, wmi, clock, Application};
    const UpgradeTargets targets(imageSet);

    app::MemoEcho echo([](const std::string& line) {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    });
    TForm1* form = nullptr;
    app::WinMain(
        Application, [&] { return std::make_unique<TForm1>(bundle, targets); },
        [&](TForm1& created) {
            form = &created;
            if (!headless) return;  // the user presses the button
            echo.Attach(created.Memo1);
            // Once the loop runs and the window is shown: the click, then the close.
            QTimer::singleShot(0, [&created] {
                created.Button1.Click();
                created.Close();
            });
        });
    if (!headless) return 0;

    std::vector<std::uint8_t> flash;
    driver.RunOnDriverThread([&] { flash = module.WrittenFlash(); });
    driver.Stop();
    std::string why;
    const bool ok = form != nullptr && app::DemoSucceeded(form->Memo1.Lines.All(), flash, image, &why);
    if (!ok) std::fprintf(stderr, "%s: %s\n", program.c_str(), form ? why.c_str() : "the window was not created");
    return ok ? 0 : 1;
}
