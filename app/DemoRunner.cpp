#include "app/DemoRunner.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>

#include "framework/Utf.h"

namespace app {

DemoRunner::DemoRunner(std::string fallbackName, std::FILE* out, std::FILE* err)
    : out_(out), err_(err), program_(std::move(fallbackName)) {}

std::optional<int> DemoRunner::ReadCommandLine(int argc, const char* const* argv) {
    if (argc > 0 && argv[0] != nullptr && *argv[0] != '\0') {
        const std::string name = std::filesystem::path(argv[0]).filename().string();
        if (!name.empty()) program_ = name;
    }
    std::string error;
    if (!ParseDemoOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), options_, error)) {
        std::fprintf(err_, "%s: %s\n\n%s", program_.c_str(), error.c_str(), DemoUsage(program_).c_str());
        std::fflush(err_);
        return kExitUsage;
    }
    if (options_.help) {
        std::fputs(DemoUsage(program_).c_str(), out_);
        std::fflush(out_);
        return kExitCompleted;
    }
    return std::nullopt;
}

void DemoRunner::Say(const std::string& text) const {
    std::fprintf(err_, "%s: %s\n", program_.c_str(), text.c_str());
    std::fflush(err_);
}

void DemoRunner::ReportException(const std::u16string& message) const { Say("exception: " + framework::ToUtf8(message)); }

void DemoRunner::Log(const std::string& line) {
    lastLine_ = line;
    std::fputs(line.c_str(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

int DemoRunner::Run(const Wiring& wiring) {
    const bool headless = wiring.headless;
    std::function<std::int64_t()> nowMs = wiring.nowMs;
    if (!nowMs)
        nowMs = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    // They stay with the runner: the window outlives this call.
    echo_.emplace([this](const std::string& line) { Log(line); });
    progress_.emplace([this](int percent) { Say("progress " + std::to_string(percent) + "% (" + lastLine_ + ")"); },
                      std::move(nowMs));

    TForm1* form = nullptr;
    WinMain(wiring.application, wiring.createForm, [&](TForm1& created) {
        form = &created;
        if (!headless) return;  // the user presses the button
        echo_->Attach(created.Memo1);
        progress_->Attach(created.ProgressBar1);
        // Once the loop runs and the window is shown: the click, then the close.
        wiring.post([&created] {
            created.Button1.Click();
            created.Close();
        });
    });
    // No window: nothing to drive or to judge, a failure with or without a display.
    if (form == nullptr) {
        Say("the window was not created");
        return kExitFailed;
    }
    if (!headless) {
        // The loop ends with the window closed; a window that never came up leaves it open.
        if (!form->Closed()) {
            Say("the window could not be shown; --headless runs without one");
            return kExitNoDisplay;
        }
        return kExitCompleted;
    }
    std::string why;
    if (!DemoSucceeded(form->Memo1.Lines.All(), wiring.flash(), wiring.image, &why)) {
        Say(why);
        return kExitFailed;
    }
    return kExitCompleted;
}

}  // namespace app
