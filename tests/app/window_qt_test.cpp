// The window on Qt's offscreen platform, started through the entry point: its caption, texts and
// layout, a screenshot, a click that runs the procedure, and a close during a run. Its keyboard is
// tested on a real display (keys/).
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "QtProgram.h"
#include "framework/Utf.h"

namespace {

const char16_t kCaption[] = u"Corvane upgrader for Tovrel, Version 0.6 230710";
const char16_t kWarning[] =
    u"WARNING! Firmware upgrade takes upto 10 minutes, program may look freezed/locked while working, do not "
    u"close the program or disconnect the unit during upgrade process.";

QString Q(const std::u16string& s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }

std::string ShotPath(const char* name) { return std::string(CORVANE_APP_SHOT_DIR) + "/" + name; }

using apptest::QtProgram;
using apptest::Widgets;

TEST(WindowQt, OpensWithItsCaptionTextsAndLayout) {
    QtProgram p;
    bool looked = false;
    const int code = p.Run([&](TForm1& form, const Widgets& w) {
        looked = true;
        if (!w.window || !w.button || !w.memo || !w.label || !w.bar) {
            form.Close();
            return;
        }
        EXPECT_EQ(w.window->windowTitle(), Q(kCaption));
        EXPECT_EQ(w.window->size(), QSize(556, 472));
        // BorderStyle Single keeps the default border icons.
        const Qt::WindowFlags flags = w.window->windowFlags();
        EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
        EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
        EXPECT_TRUE(flags & Qt::WindowMaximizeButtonHint);

        EXPECT_EQ(w.button->geometry(), QRect(8, 64, 541, 22));
        EXPECT_EQ(w.memo->geometry(), QRect(8, 96, 541, 341));
        EXPECT_EQ(w.label->geometry(), QRect(8, 8, 541, 49));
        EXPECT_EQ(w.bar->geometry(), QRect(8, 444, 541, 20));

        EXPECT_EQ(w.button->text(), QString("Start Firmware Upgrade"));
        EXPECT_TRUE(w.button->isEnabled());
        EXPECT_EQ(w.label->text(), Q(kWarning));
        EXPECT_TRUE(w.label->alignment() & Qt::AlignHCenter);
        EXPECT_TRUE(w.label->wordWrap());
        EXPECT_TRUE(w.memo->toPlainText().isEmpty());
        EXPECT_FALSE(w.memo->isReadOnly());
        EXPECT_EQ(w.bar->orientation(), Qt::Horizontal);
        EXPECT_EQ(w.bar->value(), w.bar->minimum());

        EXPECT_TRUE(w.window->grab().save(QString::fromStdString(ShotPath("tform1.png"))));
        form.Close();
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(looked);
    EXPECT_TRUE(p.exceptions.empty());
    EXPECT_EQ(p.bench.serial.CreateFileCalls(), 0) << "showing the window opens no port";
}

TEST(WindowQt, AClickRunsTheProcedure) {
    app::DemoOptions noUnit;
    noUnit.fault = app::DemoFault::NoUnit;
    QtProgram p(noUnit);
    std::string shown;
    bool enabledAfter = false;
    const int code = p.Run([&](TForm1& form, const Widgets& w) {
        if (w.button && w.memo) {
            w.button->click();
            p.backend.ProcessMessages();
            shown = w.memo->toPlainText().toStdString();
            enabledAfter = w.button->isEnabled();
            w.window->grab().save(QString::fromStdString(ShotPath("tform1-after-click.png")));
        }
        form.Close();
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(p.exceptions.empty());
    EXPECT_EQ(shown, "Searching for Tovrel...\n"
                     "No Tovrel was detected, make sure it's connected and try again.");
    EXPECT_TRUE(enabledAfter);
}

TEST(WindowQt, ACloseDuringARunWaitsForTheProcedureToEnd) {
    QtProgram p;  // the demo's module on row 2: a whole upgrade
    TForm1* form = nullptr;
    int linesAfterClose = 0;
    bool deviceGoneEarly = false;
    bool pendingSeen = false;
    const int code = p.Run([&](TForm1& f, const Widgets& w) {
        form = &f;
        // Every line the procedure adds after the close must still find the device in place.
        auto previous = f.Memo1.OnChangeTracking;
        f.Memo1.OnChangeTracking = [&, previous] {
            if (previous) previous();
            if (!f.ClosePending()) return;
            pendingSeen = true;
            ++linesAfterClose;
            if (f.Device == nullptr && f.Running()) deviceGoneEarly = true;
        };
        // The user's close arrives with the first messages the procedure processes.
        QTimer::singleShot(0, w.window, [window = w.window] { window->close(); });
        if (w.button) w.button->click();
        // The procedure's end finished the close and left the loop; should the close never have
        // arrived, leave it anyway.
        if (!f.Closed()) f.Close();
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(p.exceptions.empty());
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(pendingSeen) << "the close did not arrive during the run";
    EXPECT_GT(linesAfterClose, 10);
    EXPECT_FALSE(deviceGoneEarly);
    EXPECT_EQ(form->Memo1.Lines.All().back(), u"Operation completed") << apptest::Utf8Lines(form->Memo1.Lines.All());
    EXPECT_EQ(p.bench.Flash(), std::vector<std::uint8_t>(p.bench.Image().begin(), p.bench.Image().end()));
    EXPECT_TRUE(form->Closed());
    EXPECT_EQ(form->Device, nullptr) << "the deferred close destroys the device once the procedure has returned";
    ASSERT_NE(p.backend.Window(), nullptr);
    EXPECT_FALSE(p.backend.Window()->isVisible());
}

// Runs Qt's loop until the condition holds, for at most five seconds.
bool WaitFor(const std::function<bool()>& condition) {
    QElapsedTimer since;
    since.start();
    while (!condition()) {
        if (since.elapsed() > 5000) return false;
        QApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(5);
    }
    return true;
}

// Each control's place in a client area of w x h, from the window's table of places and
// anchors: every control keeps 8 to the left and 556 - (8 + 541) = 7 to the right; the memo
// keeps 472 - (96 + 341) = 35 below it, the bar stands 472 - 444 = 28 above the bottom edge.
struct Places {
    QRect button, memo, label, bar;
};

Places ExpectedPlaces(int w, int h) {
    return {QRect(8, 64, w - 15, 22), QRect(8, 96, w - 15, h - 131), QRect(8, 8, w - 15, 49), QRect(8, h - 28, w - 15, 20)};
}

void ExpectPlaces(const Widgets& w, const Places& p, const char* when) {
    EXPECT_EQ(w.button->geometry(), p.button) << when;
    EXPECT_EQ(w.memo->geometry(), p.memo) << when;
    EXPECT_EQ(w.label->geometry(), p.label) << when;
    EXPECT_EQ(w.bar->geometry(), p.bar) << when;
}

TEST(WindowQt, MaximizingLaysTheControlsOutByTheirAnchorsAndTheBorderDoesNotResize) {
    QtProgram p;
    const int code = p.Run([&](TForm1& form, const Widgets& w) {
        if (!w.window || !w.button || !w.memo || !w.label || !w.bar) {
            form.Close();
            return;
        }

        // Window managers offer no maximize for a window whose size hints say it cannot grow.
        EXPECT_GT(w.window->maximumWidth(), 556);
        EXPECT_GT(w.window->maximumHeight(), 472);

        w.window->showMaximized();
        EXPECT_TRUE(WaitFor([&] { return w.window->isMaximized() && w.window->width() > 556; }));
        const QSize big = w.window->size();
        EXPECT_GT(big.height(), 472);
        ExpectPlaces(w, ExpectedPlaces(big.width(), big.height()), "maximized");
        w.window->grab().save(QString::fromStdString(ShotPath("tform1-maximized.png")));

        w.window->showNormal();
        EXPECT_TRUE(WaitFor([&] { return !w.window->isMaximized() && w.window->size() == QSize(556, 472); }));
        ExpectPlaces(w, ExpectedPlaces(556, 472), "restored");

        // What a drag of the border does to the window; it goes back to its own size.
        w.window->resize(700, 560);
        EXPECT_TRUE(WaitFor([&] { return w.window->size() == QSize(556, 472); })) << "the border resized the window";
        ExpectPlaces(w, ExpectedPlaces(556, 472), "after a resize by the border");
        form.Close();
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(p.exceptions.empty());
}

TEST(WindowQt, AnExceptionInAHandlerIsShownAndTheWindowGoesOn) {
    app::DemoOptions noUnit;
    noUnit.fault = app::DemoFault::NoUnit;
    QtProgram p(noUnit);
    TForm1* form = nullptr;
    std::string shown;
    const int code = p.Run([&](TForm1& f, const Widgets& w) {
        form = &f;
        if (!w.window || !w.button || !w.memo) {
            f.Close();
            return;
        }
        // The button's handler raises a framework exception on its first click.
        auto click = f.Button1.OnClick;
        auto thrown = std::make_shared<bool>(false);
        f.Button1.OnClick = [click, thrown] {
            if (!*thrown) {
                *thrown = true;
                throw framework::Exception(u"Inget svar från enhet");
            }
            click();
        };
        w.button->click();
        // The memo's change tracking raises an exception foreign to the framework for the
        // user's typing.
        auto tracking = f.Memo1.OnChangeTracking;
        f.Memo1.OnChangeTracking = [&f, tracking] {
            tracking();
            if (f.Memo1.Lines.Count() == 1 && f.Memo1.Lines[0] == u"x") throw std::runtime_error("not for the user's eyes");
        };
        QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
        QApplication::sendEvent(w.memo, &press);
        // Work of the program's own on Qt's loop (as the demo's start click is) raises too.
        QTimer::singleShot(0, [] { throw 42; });
        // Later events still work: a click runs the procedure, then the user closes the window.
        QTimer::singleShot(0, [&, w] {
            w.button->click();
            shown = w.memo->toPlainText().toStdString();
            QTimer::singleShot(0, w.window, [window = w.window] { window->close(); });
        });
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(p.exceptions, (std::vector<std::u16string>{u"Inget svar från enhet", u"", u""}));
    EXPECT_EQ(shown, "Searching for Tovrel...\n"
                     "No Tovrel was detected, make sure it's connected and try again.");
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(form->Closed());
    EXPECT_EQ(form->Device, nullptr);
}

}  // namespace
