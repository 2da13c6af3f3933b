// The application framework: application object, exception class, form and controls, as plain
// objects that hold their state and announce their changes. framework/qt mirrors them into Qt
// widgets; framework/headless runs them without a display.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/MessagePump.h"

namespace framework {

// The framework's exception class.
class Exception {
public:
    explicit Exception(std::u16string message) : message_(std::move(message)) {}
    virtual ~Exception() = default;
    const std::u16string& Message() const { return message_; }

private:
    std::u16string message_;
};

struct Bounds {
    int Left = 0, Top = 0, Width = 0, Height = 0;
    friend bool operator==(const Bounds&, const Bounds&) = default;
};

struct Anchors {
    bool Left = true, Top = true, Right = false, Bottom = false;
    friend bool operator==(const Anchors&, const Anchors&) = default;
};

// Where a control designed at `design` in a client area of designWidth x designHeight stands
// in a client area of width x height: each anchored edge keeps its distance to the same edge
// of the client area, so a control anchored on both sides stretches; on an axis with neither
// side anchored the control keeps its place. Sizes never go below zero.
Bounds AnchoredBounds(const Bounds& design, const Anchors& anchors, int designWidth, int designHeight, int width,
                      int height);

class TControl {
public:
    virtual ~TControl() = default;
    Bounds Bounds_{};
    Anchors Anchors_{};
    int TabOrder = -1;
    // Called after any change of the control's state, for the widget mirror.
    std::function<void()> OnChanged;

protected:
    void Changed() {
        if (OnChanged) OnChanged();
    }
};

class TButton : public TControl {
public:
    const std::u16string& Text() const { return text_; }
    void SetText(std::u16string t) { text_ = std::move(t); Changed(); }
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool e) { enabled_ = e; Changed(); }
    std::function<void()> OnClick;
    // A user's click: runs OnClick only while the button is enabled.
    void Click() {
        if (enabled_ && OnClick) OnClick();
    }

private:
    std::u16string text_;
    bool enabled_ = true;
};

class TLabel : public TControl {
public:
    const std::u16string& Text() const { return text_; }
    void SetText(std::u16string t) { text_ = std::move(t); Changed(); }
    bool CenterHorizontally = false;
    bool WordWrap = true;

private:
    std::u16string text_;
};

class TMemo;

// The memo's line list.
class TStrings {
public:
    explicit TStrings(TMemo& owner) : owner_(owner) {}
    void Clear();
    void Add(const std::u16string& line);
    int Count() const { return static_cast<int>(lines_.size()); }
    const std::u16string& operator[](int i) const { return lines_.at(static_cast<std::size_t>(i)); }
    const std::vector<std::u16string>& All() const { return lines_; }

private:
    friend class TMemo;
    TMemo& owner_;
    std::vector<std::u16string> lines_;
};

class TMemo : public TControl {
public:
    TMemo() : Lines(*this) {}
    TStrings Lines;
    // OnChangeTracking runs after every change of the text.
    std::function<void()> OnChangeTracking;
    // Moves the caret to the end of the text, bringing the last line into view.
    void GoToTextEnd() { caretAtEnd_ = true; ++goToTextEndCount_; Changed(); }
    bool CaretAtEnd() const { return caretAtEnd_; }
    int GoToTextEndCount() const { return goToTextEndCount_; }
    // The user typed: the mirror reports an edit so change tracking runs as for a line added.
    void UserEdited(std::vector<std::u16string> lines);

    // Which change happened last, for the widget mirror.
    enum class Change { Cleared, LineAdded, Replaced };
    Change LastChange = Change::Cleared;

private:
    friend class TStrings;
    void TextChanged(Change c);
    bool caretAtEnd_ = true;
    int goToTextEndCount_ = 0;
};

class TProgressBar : public TControl {
public:
    double Min() const { return min_; }
    double Max() const { return max_; }
    double Value() const { return value_; }
    void SetMin(double v) { min_ = v; Changed(); }
    void SetMax(double v) { max_ = v; Changed(); }
    void SetValue(double v) { value_ = v; Changed(); }

private:
    double min_ = 0;
    double max_ = 100;
    double value_ = 0;
};

enum class TCloseAction { caNone, caHide, caFree, caMinimize };

class TForm {
public:
    virtual ~TForm() = default;
    const std::u16string& Caption() const { return caption_; }
    void SetCaption(std::u16string c) { caption_ = std::move(c); }
    // The design-time client area; the controls' Bounds_ are given in it.
    int ClientWidth = 0;
    int ClientHeight = 0;
    // False is BorderStyle Single: the user cannot resize the window by its border, but it
    // keeps the default border icons (system menu, minimize, maximize), and a maximized window
    // lays its controls out by their anchors.
    bool Resizable = false;
    std::function<void(TCloseAction&)> OnClose;
    // Controls in creation order, for the widget mirror.
    std::vector<TControl*> Controls;
    // Asks the window to close (the user's close box). Runs OnClose; then the form is closed,
    // unless CloseDeferred() says the close must wait (the window calls FinishClose later).
    void Close();
    // The close completes: OnClosed tells the backend to leave its loop.
    void FinishClose();
    virtual bool CloseDeferred() const { return false; }
    bool Closed() const { return closed_; }
    bool ClosePending() const { return closePending_; }
    std::function<void()> OnClosed;
    // The control's place in a client area of the given size, by its anchors.
    Bounds BoundsIn(const TControl& control, int clientWidth, int clientHeight) const {
        return AnchoredBounds(control.Bounds_, control.Anchors_, ClientWidth, ClientHeight, clientWidth, clientHeight);
    }

    // The program says when a run goes on that the session's end must not cut short, and what
    // the session's end shows meanwhile; the backend refuses the session's end until EndRun.
    // The framework itself knows nothing of what a run is.
    void BeginRun(std::u16string sessionEndReason);
    void EndRun();
    bool RunGoesOn() const { return runGoesOn_; }
    const std::u16string& SessionEndReason() const { return sessionEndReason_; }
    // Called after BeginRun and EndRun, for the backend.
    std::function<void()> OnRunChanged;

private:
    std::u16string caption_;
    bool closed_ = false;
    bool closePending_ = false;
    bool runGoesOn_ = false;
    std::u16string sessionEndReason_;
};

// The application object. A backend (Qt or headless) supplies the message loop.
class ApplicationBackend {
public:
    virtual ~ApplicationBackend() = default;
    virtual void Initialize() = 0;
    virtual void ShowMainForm(TForm& form) = 0;
    // Runs the loop until the main form has closed.
    virtual void Run(TForm& form) = 0;
    virtual void ProcessMessages() = 0;
    virtual void ShowException(const Exception& e) = 0;

    // Every event handler the loop runs (a click, a close, a memo change, queued work) goes
    // through here: what it raises is shown with the default report and goes no further, so
    // the loop goes on. Never throws.
    void Dispatch(const std::function<void()>& handler) noexcept;
    // A user's click on the button (by mouse or key), through Dispatch. Its handler may run for
    // minutes and disable the button meanwhile, which leaves the keyboard focus on no control, so
    // that no key reaches the memo unless the user puts the focus there. When the handler returns,
    // the focus goes back where it was when the click came, unless the user has put it on a
    // control meanwhile. Never throws.
    void DispatchClick(TButton& button) noexcept;
    // The default report: a framework exception shows its message. Any other exception is
    // foreign to the framework and carries no text meant for the user; it shows as a framework
    // exception with an empty message, as the entry point does at start-up. Never throws.
    void HandleException(std::exception_ptr e) noexcept;

protected:
    // The control that holds the keyboard focus in the main window, or gets it when the window is
    // active again; null when none does (the window itself holds it, or there is no window).
    virtual TControl* FocusedControl() const = 0;
    // Puts the focus on the control, when it can take it (shown, enabled).
    virtual void FocusControl(TControl& control) = 0;
};

class TApplication : public platform::MessagePump {
public:
    explicit TApplication(ApplicationBackend& backend) : backend_(backend) {}
    void Initialize() { backend_.Initialize(); }
    // Creates the form with make(); the first one becomes the main form.
    template <class F, class Make>
    F* CreateForm(Make make) {
        auto form = make();
        F* raw = form.get();
        forms_.push_back(std::move(form));
        if (!mainForm_) mainForm_ = raw;
        return raw;
    }
    void Run() {
        if (mainForm_) {
            backend_.ShowMainForm(*mainForm_);
            backend_.Run(*mainForm_);
        }
    }
    void ProcessMessages() override { backend_.ProcessMessages(); }
    void ShowException(const Exception& e) { backend_.ShowException(e); }
    TForm* MainForm() const { return mainForm_; }

private:
    ApplicationBackend& backend_;
    std::vector<std::unique_ptr<TForm>> forms_;
    TForm* mainForm_ = nullptr;
};

}  // namespace framework
