// What corvane-demo does the same on every platform: its command line, the window's run, the
// echo of the log and the progress, and the verdict with its exit code. Each platform's main
// wires the rest (the far end of the wire, the serial backend, the window backend) and hands it
// over; nothing here touches the OS but the two streams it is given.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/Demo.h"
#include "app/EntryPoint.h"

namespace app {

class DemoRunner {
public:
    // out carries the log lines alone; err everything else. fallbackName names the program
    // when argv[0] gives no name. The runner must outlive the application object: the window's
    // log and progress bar report to it.
    explicit DemoRunner(std::string fallbackName, std::FILE* out = stdout, std::FILE* err = stderr);
    DemoRunner(const DemoRunner&) = delete;
    DemoRunner& operator=(const DemoRunner&) = delete;

    // Reads the command line. Returns an exit code when the command line alone ends the
    // program: after a usage error (the usage on err) or for --help (the usage on out).
    std::optional<int> ReadCommandLine(int argc, const char* const* argv);
    const DemoOptions& Options() const { return options_; }
    const std::string& Program() const { return program_; }

    // One line on err after the program's name, flushed: a pipe reader sees it at once.
    void Say(const std::string& text) const;
    // The headless backend's exception report.
    void ReportException(const std::u16string& message) const;

    // What the platform wires for one run.
    struct Wiring {
        framework::TApplication& application;
        Form1Factory createForm;
        bool headless = false;
        // Queues work for once the loop runs and the window is shown.
        std::function<void(std::function<void()>)> post;
        // The simulated module's flash, read once the run is over.
        std::function<std::vector<std::uint8_t>()> flash;
        std::span<const std::uint8_t> image;
        // A monotonic clock in milliseconds for the progress interval; steady_clock when empty.
        std::function<std::int64_t()> nowMs = {};
    };
    // Runs the window. Headless it presses the button itself, echoes the log to out and the
    // progress to err, closes the window when the run ends and returns the verdict's exit code
    // (the reason on err); with a window the user drives it, and a loop that ends with the
    // window still open means it could not be shown. A window that was never created fails
    // either way.
    int Run(const Wiring& wiring);

private:
    void Log(const std::string& line);

    std::FILE* out_;
    std::FILE* err_;
    std::string program_;
    DemoOptions options_;
    std::string lastLine_;
    std::optional<MemoEcho> echo_;
    std::optional<ProgressEcho> progress_;
};

}  // namespace app
