// The program with its window on Qt, for the window tests: the entry point, a Qt backend and the
// simulated far end on the virtual clock.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppBench.h"
#include "app/EntryPoint.h"
#include "framework/qt/QtBackend.h"

namespace apptest {

struct Widgets {
    QWidget* window = nullptr;
    QPushButton* button = nullptr;
    QPlainTextEdit* memo = nullptr;
    QLabel* label = nullptr;
    QProgressBar* bar = nullptr;
    bool All() const { return window && button && memo && label && bar; }
};

struct QtProgram {
    // platform names the Qt platform to use, or nullptr to take the environment's.
    explicit QtProgram(const app::DemoOptions& options = {}, const char* platform = "offscreen")
        : bench(options), platformSet(SetPlatform(platform)) {
        backend.ModalExceptions = false;
        backend.OnException = [this](const std::u16string& m) { exceptions.push_back(m); };
    }

    // Starts the program; once the window is shown, `whileShown` runs inside the loop and must end
    // with the window closed (or the loop is left when the procedure finishes a deferred close).
    int Run(const std::function<void(TForm1&, const Widgets&)>& whileShown) {
        return app::WinMain(
            application, [this] { return std::make_unique<TForm1>(bundle, bench.targets); },
            [this, whileShown](TForm1& form) {
                QTimer::singleShot(0, [this, &form, whileShown] {
                    Widgets w;
                    w.window = backend.Window();
                    if (w.window) {
                        w.button = w.window->findChild<QPushButton*>();
                        w.memo = w.window->findChild<QPlainTextEdit*>();
                        w.label = w.window->findChild<QLabel*>();
                        w.bar = w.window->findChild<QProgressBar*>();
                    }
                    EXPECT_TRUE(w.All()) << "the window's widgets are missing";
                    whileShown(form, w);
                });
            });
    }

    static bool SetPlatform(const char* platform) {
        if (platform) setenv("QT_QPA_PLATFORM", platform, 1);
        return true;
    }
    static int& Argc() {
        static int argc = 1;
        return argc;
    }
    static char** Argv() {
        static char name[] = "test_app_qt";
        static char* argv[] = {name, nullptr};
        return argv;
    }

    Bench bench;
    std::vector<std::u16string> exceptions;
    bool platformSet;  // before the backend, which starts Qt
    framework::QtBackend backend{Argc(), Argv()};
    framework::TApplication application{backend};
    ClockedPump pump{bench.clock, &application};
    platform::Platform bundle = bench.Bundle(pump);
};

}  // namespace apptest
