/*
 * Checks that the Qt backend builds a real Qt widget for each framework control and keeps it in
 * step with it. Window lays out four controls on a 300 x 200 client area. The test shows it on the
 * offscreen platform, finds each widget by its type among the window's children, and checks the
 * caption, size, geometry and alignment. It then changes the framework objects and reads each
 * change straight back from the widgets.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <cstdlib>

#include "framework/Framework.h"
#include "framework/qt/QtBackend.h"

using namespace framework;

namespace {

struct Window : TForm {
    TButton button;
    TMemo memo;
    TLabel label;
    TProgressBar bar;
    Window() {
        SetCaption(u"Caption å");
        ClientWidth = 300;
        ClientHeight = 200;
        button.Bounds_ = {8, 8, 100, 22};
        button.SetText(u"Go");
        memo.Bounds_ = {8, 40, 280, 100};
        label.Bounds_ = {8, 150, 280, 20};
        label.SetText(u"Label");
        label.CenterHorizontally = true;
        bar.Bounds_ = {8, 175, 280, 20};
        Controls = {&button, &memo, &label, &bar};
    }
};

}  // namespace

TEST(QtMirror, ControlsAppearAtTheirPlacesAndFollowTheirState) {
    // One QApplication per program, torn down before exit: Qt's globals are gone by then.
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    // The last argument 0 keeps a platform already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QtBackend backend(argc, argv);
    backend.ModalExceptions = false;
    Window w;
    int clicks = 0;
    w.button.OnClick = [&] { ++clicks; };
    backend.ShowMainForm(w);
    QWidget* win = backend.Window();
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(win->windowTitle(), QString::fromUtf8("Caption å"));
    EXPECT_EQ(win->width(), 300);
    EXPECT_EQ(win->height(), 200);

    // There is one control of each type, so the first child found of a type is that control's
    // widget.
    auto* qb = win->findChild<QPushButton*>();
    auto* qm = win->findChild<QPlainTextEdit*>();
    auto* ql = win->findChild<QLabel*>();
    auto* qp = win->findChild<QProgressBar*>();
    ASSERT_TRUE(qb && qm && ql && qp);
    EXPECT_EQ(qb->geometry(), QRect(8, 8, 100, 22));
    EXPECT_EQ(qm->geometry(), QRect(8, 40, 280, 100));
    EXPECT_TRUE(ql->alignment() & Qt::AlignHCenter);

    qb->click();
    EXPECT_EQ(clicks, 1);
    w.button.SetEnabled(false);
    EXPECT_FALSE(qb->isEnabled());

    w.memo.Lines.Add(u"first");
    w.memo.Lines.Add(u"second");
    EXPECT_EQ(qm->toPlainText(), QString("first\nsecond"));
    w.memo.Lines.Clear();
    EXPECT_TRUE(qm->toPlainText().isEmpty());

    w.bar.SetMax(12);
    w.bar.SetValue(5);
    // The bar runs in hundredths: 12 becomes 1200 and 5 becomes 500.
    EXPECT_EQ(qp->maximum(), 1200);
    EXPECT_EQ(qp->value(), 500);
    backend.ProcessMessages();
    backend.DestroyWindow();
}
