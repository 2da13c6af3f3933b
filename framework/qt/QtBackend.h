// The framework on Qt 6 Widgets: each control is mirrored into a widget at its given place and
// size, laid out anew by its anchors when the window is maximized; ProcessMessages processes
// pending Qt events; ShowException shows a message box, also for what an event handler raises
// (nothing is let through Qt's event loop). The keyboard: Tab passes the label by, Enter presses
// the focused button as Space does, and a disabled button leaves the focus with the window.
#pragma once

#include <memory>

#include "framework/Framework.h"

class QApplication;
class QWidget;

namespace framework {

class QtBackend : public ApplicationBackend {
public:
    // argc and argv must outlive the backend (QApplication keeps them).
    QtBackend(int& argc, char** argv);
    ~QtBackend() override;

    void Initialize() override;
    void ShowMainForm(TForm& form) override;
    void Run(TForm& form) override;
    void ProcessMessages() override;
    void ShowException(const Exception& e) override;

    // The window of the main form, once shown (for tests and screenshots).
    QWidget* Window() const;
    // Takes the window down without closing the form (a form that dies before the backend).
    void DestroyWindow();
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
