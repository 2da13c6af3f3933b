// corvane-demo: the window and the upgrade against a simulated Tovrel and GNSS module behind a
// pty, through the host serial backend, in real time, with the stand-in images.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QTimer>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/Demo.h"
#include "app/DemoRunner.h"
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

// What the signal handler removes, innermost first: the link, the /dev stand-in, Qt's runtime
// folder, the demo's folder. Filled before the handler is installed; a handler may only use
// calls that are safe in it, so the paths wait here ready-made.
enum { kLink, kDevDir, kRunDir, kBaseDir, kPathCount };
char gPaths[kPathCount][PATH_MAX];

extern "C" void RemoveFolderAndDie(int sig) {
    ::unlink(gPaths[kLink]);
    for (int i = kDevDir; i < kPathCount; ++i) ::rmdir(gPaths[i]);
    // The default action ends the process as the signal would have, once this handler returns.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// The signals that end a run early: Ctrl-C, kill, a closed terminal, and Qt's abort when its
// platform cannot start.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT};

// The demo's private folder in $TMPDIR (else /tmp): dev/ stands in for /dev, with one link in it
// to the pty; run/ is Qt's runtime folder when the session names none. Removed however the
// demo ends: by the destructor, or by the handler of an ending signal.
class DemoFolder {
public:
    // Call while this is the process's only thread: an ending signal waits until the handler
    // knows what to remove.
    bool Make(const std::string& portName) {
        sigset_t ending, before;
        sigemptyset(&ending);
        for (int s : kEndingSignals) sigaddset(&ending, s);
        ::sigprocmask(SIG_BLOCK, &ending, &before);
        const bool made = MakeBlocked(portName);
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return made && ::mkdir(Dev().c_str(), 0700) == 0 && ::mkdir(Run().c_str(), 0700) == 0;
    }
    ~DemoFolder() {
        std::error_code ec;
        if (!base_.empty()) fs::remove_all(base_, ec);
    }
    DemoFolder() = default;
    DemoFolder(const DemoFolder&) = delete;
    DemoFolder& operator=(const DemoFolder&) = delete;
    fs::path Dev() const { return base_ / "dev"; }
    fs::path Run() const { return base_ / "run"; }

private:
    bool MakeBlocked(const std::string& portName) {
        std::error_code ec;
        fs::path tmp = fs::temp_directory_path(ec);
        if (ec) tmp = "/tmp";
        std::string pattern = (tmp / "corvane-demo-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return false;
        base_ = pattern;
        const fs::path parts[kPathCount] = {Dev() / portName, Dev(), Run(), base_};
        for (int i = 0; i < kPathCount; ++i) {
            const std::string p = parts[i].string();
            if (p.size() >= sizeof gPaths[i]) return false;
            std::memcpy(gPaths[i], p.c_str(), p.size() + 1);
        }
        InstallHandlers();
        return true;
    }
    static void InstallHandlers() {
        struct sigaction action {};
        action.sa_handler = RemoveFolderAndDie;
        sigemptyset(&action.sa_mask);
        for (int s : kEndingSignals) sigaddset(&action.sa_mask, s);
        for (int s : kEndingSignals) {
            struct sigaction old {};
            // A signal the caller chose to ignore (nohup, a background job) stays ignored.
            if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
            ::sigaction(s, &action, nullptr);
        }
    }
    fs::path base_;
};

bool XDisplayAnswers(const std::string& name) {
    xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
    const bool ok = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);  // also for a connection that failed
    return ok;
}

// A Wayland display is a socket: a path, or a name in the session's runtime folder.
bool WaylandAnswers(const std::string& name) {
    if (name.empty()) return false;
    std::string path = name;
    if (name.front() != '/') {
        const char* runtime = ::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || *runtime == '\0') return false;
        path = std::string(runtime) + "/" + name;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string Quoted(const char* v) { return v ? "\"" + std::string(v) + "\"" : std::string("unset"); }

}  // namespace

int main(int argc, char** argv) {
    app::DemoRunner runner("corvane-demo");
    if (const auto ended = runner.ReadCommandLine(argc, argv)) return *ended;
    const app::DemoOptions& options = runner.Options();
    const char* display = ::getenv("DISPLAY");
    const char* waylandDisplay = ::getenv("WAYLAND_DISPLAY");
    const bool headless = options.headless || app::NoDisplayFound(display, waylandDisplay);
    // Qt aborts on a display it cannot open; find out first.
    const std::string qtPlatform =
        app::DemoQtPlatform(headless, ::getenv("QT_QPA_PLATFORM"), display, waylandDisplay, XDisplayAnswers, WaylandAnswers);
    if (qtPlatform.empty()) {
        runner.Say("no display could be opened (DISPLAY is " + Quoted(display) + ", WAYLAND_DISPLAY is " +
                   Quoted(waylandDisplay) + "); --headless runs without one");
        return app::kExitNoDisplay;
    }
    // Qt reads this when the QApplication is made.
    ::setenv("QT_QPA_PLATFORM", qtPlatform.c_str(), 1);

    const images::ImageSet& imageSet = images::BuiltIn();
    const images::Image image = imageSet.FirmwareImages[static_cast<std::size_t>(options.row - 1)];

    // The far end of the wire.
    sim::SimGnssModule module(app::DemoModule(options));
    sim::SimTovrel unit(app::DemoUnit(options));
    unit.AttachModule(module);
    sim::PtyDriver driver(unit);
    DemoFolder folder;
    const std::string portName = framework::ToUtf8(app::kDemoPortName);
    std::error_code ec;
    bool linked = folder.Make(portName);
    if (linked) {
        fs::create_symlink(driver.SlavePath(), folder.Dev() / portName, ec);
        linked = !ec;
    }
    if (!linked) {
        runner.Say("cannot link the pty " + driver.SlavePath() + " into a temporary folder");
        return app::kExitFailed;
    }
    if (!driver.Start()) {
        runner.Say("cannot start the simulated unit's pty");
        return app::kExitFailed;
    }
    // Without a session's runtime folder Qt warns and makes one of its own in /tmp.
    const char* runtime = ::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') ::setenv("XDG_RUNTIME_DIR", folder.Run().c_str(), 1);

    // The program's side, as the hardware tool has it, but for the registry and the images.
    platform::HostSerialApi serial(folder.Dev().string());
    platform::MemoryRegistry registry;
    if (options.fault != app::DemoFault::NoUnit) app::ListDemoUnit(registry, app::kDemoPortName);
    platform::HostWmi wmi;
    platform::HostClock clock;
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    framework::QtBackend backend(qtArgc, qtArgv);
    if (headless) {
        backend.ModalExceptions = false;
        backend.OnException = [&runner](const std::u16string& message) { runner.ReportException(message); };
    }
    framework::TApplication Application(backend);
    platform::Platform bundle{serial, registry, wmi, clock, Application};
    const UpgradeTargets targets(imageSet);

    return runner.Run({
        .application = Application,
        .createForm = [&] { return std::make_unique<TForm1>(bundle, targets); },
        .headless = headless,
        .post = [](std::function<void()> work) { QTimer::singleShot(0, std::move(work)); },
        .flash =
            [&] {
                std::vector<std::uint8_t> flash;
                driver.RunOnDriverThread([&] { flash = module.WrittenFlash(); });
                driver.Stop();
                return flash;
            },
        .image = image,
    });
}
