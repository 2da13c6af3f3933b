// The application framework: application object, exception class, form and controls, as plain
// objects that hold their state and announce their changes. framework/qt mirrors them into Qt
// widgets; framework/headless runs them without a display.
#pragma once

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
    int ClientWidth = 0;
    int ClientHeight = 0;
    bool Resizable = false;  // BorderStyle Single: the user cannot resize by the border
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

private:
    std::u16string caption_;
    bool closed_ = false;
    bool closePending_ = false;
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
