#include "framework/headless/HeadlessBackend.h"

#include <cstdio>
#include <string>

#include "framework/Utf.h"

namespace framework {

void HeadlessBackend::ShowMainForm(TForm& form) { shownForm_ = &form; }

void HeadlessBackend::Run(TForm& form) {
    while (!form.Closed() && !queue_.empty()) ProcessMessages();
}

void HeadlessBackend::ProcessMessages() {
    ++processCalls_;
    // Only what was queued before this call runs now; work posted meanwhile waits for the next.
    std::size_t n = queue_.size();
    while (n-- > 0 && !queue_.empty()) {
        auto work = std::move(queue_.front());
        queue_.pop_front();
        Dispatch(work);
    }
}

void HeadlessBackend::ShowException(const Exception& e) {
    shown_.push_back(e.Message());
    if (OnException) {
        OnException(e.Message());
    } else {
        std::fprintf(stderr, "%s\n", ToUtf8(e.Message()).c_str());
    }
}

}  // namespace framework
