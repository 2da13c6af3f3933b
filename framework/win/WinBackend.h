// The framework on native Win32 controls: the form is a top-level window with a fixed border
// (system menu, minimize and maximize kept), each control a child window at its given place and
// size (BUTTON, a multi-line EDIT, a STATIC, the common controls' progress bar), laid out anew by
// its anchors when the window is maximized. Places and sizes are logical units, pixels at 96 DPI,
// scaled to the window's DPI (the client area stays the design size at a new DPI too).
// ProcessMessages takes every pending message (PeekMessage, IsDialogMessage for the keyboard,
// TranslateMessage, DispatchMessage); Run does the same until the main form has closed. What a
// handler raises is shown with ShowException (a message box) and never leaves the window procedure.
//
// The keyboard as on a desktop: Tab moves between the button and the memo (a label keeps its place
// in the order but takes no focus), entering the memo selects nothing, Enter and Space press the
// focused button once however long they are held, Esc closes nothing. While the form says a run
// goes on, the session's end is refused with the form's reason.
//
// This header keeps <windows.h> out: the native windows are handed out as opaque handles.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "framework/Framework.h"

namespace framework {

class WinBackend : public ApplicationBackend {
public:
    WinBackend();
    ~WinBackend() override;
    WinBackend(const WinBackend&) = delete;
    WinBackend& operator=(const WinBackend&) = delete;

    void Initialize() override;
    // Creates and shows the window; raises a framework exception when Windows cannot create it
    // (no desktop to draw on).
    void ShowMainForm(TForm& form) override;
    void Run(TForm& form) override;
    void ProcessMessages() override;
    void ShowException(const Exception& e) override;

    // The main form's window (an HWND), once shown and until it is destroyed after its close.
    void* Window() const;
    // The child window that mirrors the control (an HWND), or null.
    void* ControlWindow(const TControl& control) const;
    // Takes the window down without closing the form (a form that dies before the backend).
    void DestroyWindow();
    // Whether Windows took the form's reason for refusing the session's end (during a run).
    bool SessionEndReasonShown() const;

    // Message boxes block; tests and the headless demo route exceptions elsewhere.
    bool ModalExceptions = true;
    std::function<void(const std::u16string&)> OnException;

    struct Impl;

protected:
    TControl* FocusedControl() const override;
    void FocusControl(TControl& control) override;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace framework
