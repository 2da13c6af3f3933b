// The testable parts of corvane-demo: its options, the simulated unit and module it runs
// against, the registry that lists the unit's port, the echo of the log and the verdict.
// Nothing here touches the OS; main_demo.cpp wires the host backends and the pty.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/Framework.h"
#include "platform/MemoryRegistry.h"
#include "sim/ModuleScenario.h"
#include "sim/TovrelScenario.h"

namespace app {

// The faults the demo can inject, one at a time.
enum class DemoFault {
    NoUnit,            // the registry lists no unit
    UnitTooOld,        // the unit runs firmware 1.7 alpha 1
    NoModuleAnswer,    // the module ignores "$PMTK605"
    NoHandshake,       // the boot ROM never answers 0xA0
    WrongEcho,         // the boot ROM spoils the echo of the first agent block
    BadAgentChecksum,  // the boot ROM reports a wrong agent checksum
    NoContChar,        // the agent withholds CONT_CHAR once; the retry path recovers
};

struct DemoFaultInfo {
    DemoFault fault;
    const char* name;
    const char* help;
};
const std::vector<DemoFaultInfo>& DemoFaults();

struct DemoOptions {
    int row = 2;  // the image-table row the module matches; 2 has the smallest image
    std::optional<DemoFault> fault;
    bool headless = false;
    bool help = false;
};

// Parses the arguments after the program name. False with a message on anything unknown.
bool ParseDemoOptions(const std::vector<std::string>& args, DemoOptions& options, std::string& error);
std::string DemoUsage(const std::string& program);

// The demo's exit codes.
inline constexpr int kExitCompleted = 0;  // headless: "Operation completed" and the flash equals the image;
                                          // with a window: the window was closed
inline constexpr int kExitFailed = 1;     // the run failed, the window was not created, or the simulated
                                          // unit could not be set up
inline constexpr int kExitUsage = 2;      // an unknown or malformed option
inline constexpr int kExitNoDisplay = 3;  // a display is named but none could be opened

// No display to draw on: neither variable names one.
bool NoDisplayFound(const char* display, const char* waylandDisplay);

// Whether a display answers, given its name (DISPLAY's or WAYLAND_DISPLAY's value).
using DisplayProbe = std::function<bool(const std::string&)>;
// The Qt platform the demo starts on: "offscreen" when headless; a platform the user chose in
// QT_QPA_PLATFORM as it is; else "xcb" when the X display answers, "wayland" when the Wayland
// one does. Empty when a display is named and none answers: Qt would abort on it.
std::string DemoQtPlatform(bool headless, const char* qtPlatform, const char* display, const char* waylandDisplay,
                           const DisplayProbe& xAnswers, const DisplayProbe& waylandAnswers);

// The port name the unit is listed under, and the device serial of its registry entry.
inline constexpr char16_t kDemoPortName[] = u"COM3";
// Lists a USB CDC Tovrel on the port, as the usbser driver would.
void ListDemoUnit(platform::MemoryRegistry& registry, const std::u16string& portName);

sim::TovrelScenario DemoUnit(const DemoOptions& options);
// The module reports the chosen row's release, build id and model; a pty carries no DTR, so
// "$PMTK180" alone takes it into its boot ROM.
sim::ModuleScenario DemoModule(const DemoOptions& options);

// Hands every line added to the memo to the sink, in UTF-8, as it is added.
class MemoEcho {
public:
    explicit MemoEcho(std::function<void(const std::string&)> sink) : sink_(std::move(sink)) {}
    // Chains onto the memo's change tracking (the window's own handler still runs first).
    void Attach(framework::TMemo& memo);

private:
    void Changed(const framework::TMemo& memo);
    std::function<void(const std::string&)> sink_;
    int echoed_ = 0;
};

// Hands the progress bar's position to the sink as a whole percentage while it climbs: only a
// new value above 0, and at most once per interval (a run without a window otherwise shows
// nothing for the minutes of the flash write). nowMs is a monotonic clock in milliseconds.
class ProgressEcho {
public:
    ProgressEcho(std::function<void(int percent)> sink, std::function<std::int64_t()> nowMs,
                 std::int64_t intervalMs = 5000)
        : sink_(std::move(sink)), nowMs_(std::move(nowMs)), intervalMs_(intervalMs) {}
    // Chains onto the bar's change notice (an earlier handler still runs first).
    void Attach(framework::TProgressBar& bar);

private:
    void Changed(const framework::TProgressBar& bar);
    std::function<void(int)> sink_;
    std::function<std::int64_t()> nowMs_;
    std::int64_t intervalMs_;
    int shown_ = 0;
    std::optional<std::int64_t> shownAt_;
};

// The demo's verdict: the run ended with "Operation completed" and the module's flash holds
// exactly the image. A run that ended otherwise names its last log line in the reason.
bool DemoSucceeded(const std::vector<std::u16string>& lines, std::span<const std::uint8_t> flash,
                   std::span<const std::uint8_t> image, std::string* why = nullptr);

}  // namespace app
