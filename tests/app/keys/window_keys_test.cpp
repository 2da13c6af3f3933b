// The window's keyboard as a desktop user meets it: an X display with a window manager, the window
// on Qt's xcb platform, and each key typed as the X server's own events (xdotool, through XTEST).
// Each row is a program of its own: the focus on one control, the memo holding two lines with a
// part of them selected, one key typed; then whether the window closed, whether a run began, the
// memo's selection and where the focus went.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QProcess>
#include <QTextCursor>
#include <QThread>
#include <functional>
#include <string>

#include "QtProgram.h"

namespace {

using apptest::QtProgram;
using apptest::Widgets;

enum class Control { Button, Memo };
// Kept: the selection made before the key, as it was; AtEnd: none, the caret at the end of the
// text (where the run's lines leave it).
enum class Selection { Kept, AtEnd };

struct Row {
    const char* name;
    Control focus;
    const char* key;  // xdotool's key names, '+' between keys held together
    bool closed;
    bool ran;
    Selection selection;
    Control next;
};

const Row kRows[] = {
    {"ButtonTab", Control::Button, "Tab", false, false, Selection::Kept, Control::Memo},
    {"MemoTab", Control::Memo, "Tab", false, false, Selection::Kept, Control::Button},
    {"ButtonShiftTab", Control::Button, "shift+Tab", false, false, Selection::Kept, Control::Memo},
    {"ButtonEscape", Control::Button, "Escape", false, false, Selection::Kept, Control::Button},
    {"MemoEscape", Control::Memo, "Escape", false, false, Selection::Kept, Control::Memo},
    {"ButtonSpace", Control::Button, "space", false, true, Selection::AtEnd, Control::Button},
    {"ButtonReturn", Control::Button, "Return", false, true, Selection::AtEnd, Control::Button},
    {"ButtonKeypadEnter", Control::Button, "KP_Enter", false, true, Selection::AtEnd, Control::Button},
};

// The memo's text and selection before the key.
const char16_t kFirst[] = u"first line";
const char16_t kSecond[] = u"second line";
const char kText[] = "first line\nsecond line";
constexpr int kAnchor = 3, kPosition = 15;
// What a run without a unit leaves in the memo.
const char kRunText[] = "Searching for Tovrel...\nNo Tovrel was detected, make sure it's connected and try again.";

// The display the fixture started (ctest names its file); by hand, the environment's.
bool UseTheDisplay() {
    if (const char* file = getenv("CORVANE_X_DISPLAY_FILE")) {
        QFile f(QString::fromLocal8Bit(file));
        if (!f.open(QIODevice::ReadOnly)) return false;
        setenv("DISPLAY", f.readAll().trimmed().constData(), 1);
    }
    const char* display = getenv("DISPLAY");
    return display && *display;
}

// Runs Qt's loop until the condition holds; the bound only keeps a broken display from hanging
// the test.
bool WaitFor(const std::function<bool()>& condition) {
    QElapsedTimer since;
    since.start();
    while (!condition()) {
        if (since.elapsed() > 10000) return false;
        QApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(2);
    }
    QApplication::processEvents(QEventLoop::AllEvents);
    return true;
}

// Counts the keys let go in the window: each reaches the window itself once, whichever widget
// then takes it.
class Releases : public QObject {
public:
    Releases() { qApp->installEventFilter(this); }
    ~Releases() override { qApp->removeEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject* receiver, QEvent* e) override {
        if (receiver->isWindowType() && e->type() == QEvent::KeyRelease &&
            !static_cast<QKeyEvent*>(e)->isAutoRepeat()) {
            ++count;
        }
        return false;
    }
};

std::string NameOf(const Widgets& w, const QWidget* focus) {
    if (!focus) return "nothing";
    if (focus == w.button) return "the button";
    if (focus == w.memo) return "the memo";
    if (focus == w.label) return "the label";
    return focus->metaObject()->className();
}

class WindowQtKeys : public testing::TestWithParam<Row> {};

TEST_P(WindowQtKeys, Row) {
    const Row& row = GetParam();
    ASSERT_TRUE(UseTheDisplay()) << "no X display: DISPLAY is not set";
    app::DemoOptions noUnit;
    noUnit.fault = app::DemoFault::NoUnit;  // a run ends at once
    QtProgram p(noUnit, "xcb");
    int runs = 0;
    bool closed = false;
    std::string text;
    int anchor = -1, position = -1, end = -1;
    std::string focus = "not looked at";
    const int code = p.Run([&](TForm1& form, const Widgets& w) {
        auto done = [&] {
            if (!form.Closed()) form.Close();
        };
        if (!w.All()) return done();
        auto click = form.Button1.OnClick;
        form.Button1.OnClick = [&runs, click] {
            ++runs;
            click();
        };
        form.Memo1.Lines.Add(kFirst);
        form.Memo1.Lines.Add(kSecond);
        QTextCursor cursor = w.memo->textCursor();
        cursor.setPosition(kAnchor);
        cursor.setPosition(kPosition, QTextCursor::KeepAnchor);
        w.memo->setTextCursor(cursor);

        QWidget* start = row.focus == Control::Button ? static_cast<QWidget*>(w.button) : w.memo;
        w.window->activateWindow();
        start->setFocus(Qt::OtherFocusReason);
        if (!WaitFor([&] { return w.window->isActiveWindow() && QApplication::focusWidget() == start; })) {
            ADD_FAILURE() << "the window did not get the focus";
            return done();
        }

        Releases releases;
        const QString key = QString::fromLatin1(row.key);
        if (QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), key}) != 0) {
            ADD_FAILURE() << "xdotool did not type " << row.key;
            return done();
        }
        if (!WaitFor([&] { return releases.count >= key.count(u'+') + 1; })) {
            ADD_FAILURE() << "the key " << row.key << " did not reach the window";
        }

        closed = form.Closed() || !w.window->isVisible();
        text = w.memo->toPlainText().toStdString();
        anchor = w.memo->textCursor().anchor();
        position = w.memo->textCursor().position();
        end = static_cast<int>(w.memo->toPlainText().size());
        focus = NameOf(w, QApplication::focusWidget());
        done();
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(p.exceptions.empty());

    EXPECT_EQ(closed, row.closed) << "the window closed";
    EXPECT_EQ(runs, row.ran ? 1 : 0) << "runs begun";
    EXPECT_EQ(text, row.ran ? kRunText : kText) << "the memo's text";
    if (row.selection == Selection::Kept) {
        EXPECT_EQ(anchor, kAnchor) << "the selection's start moved";
        EXPECT_EQ(position, kPosition) << "the caret moved";
    } else {
        EXPECT_EQ(anchor, end) << "something is selected";
        EXPECT_EQ(position, end) << "the caret is not at the end";
    }
    EXPECT_EQ(focus, row.next == Control::Button ? "the button" : "the memo") << "the focus after the key";
}

INSTANTIATE_TEST_SUITE_P(Keys, WindowQtKeys, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
