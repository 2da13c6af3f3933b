// The framework without a display: a queue of posted work stands in for the window messages.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "framework/Framework.h"

namespace framework {

class HeadlessBackend : public ApplicationBackend {
public:
    void Initialize() override {}
    void ShowMainForm(TForm& form) override;
    // Runs posted work until the main form has closed or nothing is left to do.
    void Run(TForm& form) override;
    void ProcessMessages() override;
    void ShowException(const Exception& e) override;

    // Queues work to run at the next ProcessMessages (a click, a close, ...). What it raises is
    // shown as the loop shows a handler's exception.
    void Post(std::function<void()> work) { queue_.push_back(std::move(work)); }
    std::size_t Pending() const { return queue_.size(); }
    int ProcessMessagesCalls() const { return processCalls_; }
    const std::vector<std::u16string>& ShownExceptions() const { return shown_; }
    // Where ShowException also writes (stderr by default); null for silence.
    std::function<void(const std::u16string&)> OnException;

protected:
    // No window, so no keyboard focus.
    TControl* FocusedControl() const override { return nullptr; }
    void FocusControl(TControl&) override {}

private:
    std::deque<std::function<void()>> queue_;
    int processCalls_ = 0;
    std::vector<std::u16string> shown_;
    TForm* shownForm_ = nullptr;
};

}  // namespace framework
