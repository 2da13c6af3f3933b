/*
 * Implements anchor layout, the backend's guarded running of handlers and clicks, the memo's
 * change notices, and the form's run and close state. Every handler goes through Dispatch, which
 * passes what it raises to HandleException so the loop goes on. DispatchClick wraps a click in
 * saving and restoring the focus. Each memo edit ends in TextChanged, which records the kind of
 * change before notifying the mirror. Close runs OnClose and then either marks the close pending
 * or completes it through FinishClose, which fires OnClosed.
 */
#include "framework/Framework.h"

#include <algorithm>
#include <utility>

namespace framework {

namespace {

// One axis: the control's offset and extent from its design place.
void Anchor(bool lowEdge, bool highEdge, int delta, int& offset, int& extent) {
    // Both edges anchored stretches the control. A width of 100 designed in a 200-wide area
    // becomes 200 in a 300-wide one; shrinking clamps at zero.
    if (lowEdge && highEdge) {
        extent = std::max(0, extent + delta);
    } else if (highEdge) {
        // With only the high edge anchored, the control moves by the change. With neither edge
        // anchored, or only the low one, it stays where it is.
        offset += delta;
    }
}

}  // namespace

Bounds AnchoredBounds(const Bounds& design, const Anchors& anchors, int designWidth, int designHeight, int width,
                      int height) {
    Bounds b = design;
    Anchor(anchors.Left, anchors.Right, width - designWidth, b.Left, b.Width);
    Anchor(anchors.Top, anchors.Bottom, height - designHeight, b.Top, b.Height);
    return b;
}

void ApplicationBackend::Dispatch(const std::function<void()>& handler) noexcept {
    try {
        if (handler) handler();
    } catch (...) {
        HandleException(std::current_exception());
    }
}

void ApplicationBackend::DispatchClick(TButton& button) noexcept {
    TControl* began = nullptr;
    try {
        // FocusedControl is virtual and may throw; catching it here still lets the click run.
        began = FocusedControl();
    } catch (...) {
        HandleException(std::current_exception());
    }
    Dispatch([&button] { button.Click(); });
    if (!began) return;
    // The focus is restored only when the handler left it on no control.
    Dispatch([this, began] {
        if (FocusedControl() == nullptr) FocusControl(*began);
    });
}

void ApplicationBackend::HandleException(std::exception_ptr e) noexcept {
    if (!e) return;
    try {
        try {
            std::rethrow_exception(e);
        } catch (const Exception& shown) {
            // The outer catch swallows a throwing ShowException, so noexcept holds.
            ShowException(shown);
        } catch (...) {
            ShowException(Exception(u""));
        }
    } catch (...) {
        // The report failing must not end the loop either.
    }
}

void TStrings::Clear() {
    lines_.clear();
    owner_.TextChanged(TMemo::Change::Cleared);
}

void TStrings::Add(const std::u16string& line) {
    lines_.push_back(line);
    owner_.TextChanged(TMemo::Change::LineAdded);
}

void TMemo::UserEdited(std::vector<std::u16string> lines) {
    Lines.lines_ = std::move(lines);
    TextChanged(Change::Replaced);
}

void TMemo::TextChanged(Change c) {
    // LastChange must be set before Changed(), because the mirror reads it there.
    LastChange = c;
    // Every text change drops caret-at-end; only GoToTextEnd sets it again.
    caretAtEnd_ = false;
    Changed();
    if (OnChangeTracking) OnChangeTracking();
}

void TForm::BeginRun(std::u16string sessionEndReason) {
    runGoesOn_ = true;
    sessionEndReason_ = std::move(sessionEndReason);
    if (OnRunChanged) OnRunChanged();
}

void TForm::EndRun() {
    runGoesOn_ = false;
    sessionEndReason_.clear();
    if (OnRunChanged) OnRunChanged();
}

void TForm::Close() {
    // Returns while a close is pending or done, so OnClose cannot run again.
    if (closed_ || closePending_) return;
    TCloseAction action = TCloseAction::caFree;
    if (OnClose) OnClose(action);
    if (CloseDeferred()) {
        closePending_ = true;
        return;
    }
    FinishClose();
}

void TForm::FinishClose() {
    // FinishClose can be reached twice, from a deferred window and from Close, but OnClosed fires
    // once.
    if (closed_) return;
    closed_ = true;
    closePending_ = false;
    if (OnClosed) OnClosed();
}

}  // namespace framework
