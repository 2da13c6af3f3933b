// The window's keyboard as a desktop user meets it: an X display with a window manager, the window
// on Qt's xcb platform, and each key typed as the X server's own events (xdotool, through XTEST).
// Each row is a program of its own: the focus on one control, the memo holding two lines with a
// part of them selected, the keys typed (one, one held down, or one more while a run goes on);
// then whether the window closed, how many runs began, what the memo shows, its selection and
// where the focus went.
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

// The run a press begins: one that ends at once (no unit), or one that waits a second for a
// module that never answers, processing the window's messages meanwhile.
enum class Run { Short, Waits };

struct Row {
    const char* name;
    Control focus;
    const char* input;  // xdotool's command line
    int keys;           // the keys it lets go
    Run run;
    bool closed;
    bool ran;
    Selection selection;
    Control next;
    int keysDuringRun = 0;  // of the keys let go, those that must come while the run goes on
};

// Held down for longer than the server waits before it repeats a key.
#define HELD(key) "keydown " key " sleep 1.5 keyup " key

const Row kRows[] = {
    {"ButtonTab", Control::Button, "key Tab", 1, Run::Short, false, false, Selection::Kept, Control::Memo},
    {"MemoTab", Control::Memo, "key Tab", 1, Run::Short, false, false, Selection::Kept, Control::Button},
    {"ButtonShiftTab", Control::Button, "key shift+Tab", 2, Run::Short, false, false, Selection::Kept, Control::Memo},
    {"ButtonEscape", Control::Button, "key Escape", 1, Run::Short, false, false, Selection::Kept, Control::Button},
    {"MemoEscape", Control::Memo, "key Escape", 1, Run::Short, false, false, Selection::Kept, Control::Memo},
    {"ButtonSpace", Control::Button, "key space", 1, Run::Short, false, true, Selection::AtEnd, Control::Button},
    {"ButtonReturn", Control::Button, "key Return", 1, Run::Short, false, true, Selection::AtEnd, Control::Button},
    {"ButtonKeypadEnter", Control::Button, "key KP_Enter", 1, Run::Short, false, true, Selection::AtEnd,
     Control::Button},
    // Held down, a key presses the button once, however short the run, and types nothing into
    // the memo while the run goes on.
    {"ButtonReturnHeld", Control::Button, HELD("Return"), 1, Run::Short, false, true, Selection::AtEnd,
     Control::Button},
    {"ButtonSpaceHeld", Control::Button, HELD("space"), 1, Run::Short, false, true, Selection::AtEnd,
     Control::Button},
    {"ButtonReturnHeldThroughARun", Control::Button, HELD("Return"), 1, Run::Waits, false, true, Selection::AtEnd,
     Control::Button, 1},
    // The user takes the focus into the memo during the run (to read it, say): there it stays.
    {"ButtonSpaceThenTabDuringTheRun", Control::Button, "key space key Tab", 2, Run::Waits, false, true,
     Selection::AtEnd, Control::Memo, 1},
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
// then takes it; those let go while a run goes on; and the repeats of a key held down.
class Releases : public QObject {
public:
    explicit Releases(const TForm1& form) : form_(form) { qApp->installEventFilter(this); }
    ~Releases() override { qApp->removeEventFilter(this); }
    int count = 0;
    int duringRun = 0;
    int repeats = 0;

protected:
    bool eventFilter(QObject* receiver, QEvent* e) override {
        if (!receiver->isWindowType() || (e->type() != QEvent::KeyPress && e->type() != QEvent::KeyRelease))
            return false;
        const bool repeat = static_cast<QKeyEvent*>(e)->isAutoRepeat();
        if (e->type() == QEvent::KeyRelease && !repeat) {
            ++count;
            if (form_.Running()) ++duringRun;
        }
        if (e->type() == QEvent::KeyPress && repeat) ++repeats;
        return false;
    }

private:
    const TForm1& form_;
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
    app::DemoOptions options;
    options.fault = row.run == Run::Short ? app::DemoFault::NoUnit : app::DemoFault::NoModuleAnswer;
    QtProgram p(options, "xcb");
    int runs = 0;
    int duringRun = 0;
    bool closed = false;
    std::string text, logged;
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

        Releases releases(form);
        if (QProcess::execute(QStringLiteral("xdotool"), QString::fromLatin1(row.input).split(u' ')) != 0) {
            ADD_FAILURE() << "xdotool did not type " << row.input;
            return done();
        }
        if (!WaitFor([&] { return releases.count >= row.keys && !form.Running(); })) {
            ADD_FAILURE() << "the keys of " << row.input << " did not reach the window";
        }
        duringRun = releases.duringRun;
        if (QString::fromLatin1(row.input).startsWith(u"keydown")) {
            EXPECT_GT(releases.repeats, 0) << "the key held down did not repeat";
        }

        closed = form.Closed() || !w.window->isVisible();
        text = w.memo->toPlainText().toStdString();
        for (const auto& line : form.Memo1.Lines.All())
            logged += (logged.empty() ? "" : "\n") + QString::fromStdU16String(line).toStdString();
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
    EXPECT_EQ(duringRun, row.keysDuringRun) << "keys let go while the run went on";
    if (!row.ran) {
        EXPECT_EQ(text, kText) << "the memo's text";
    } else {
        // The run's own lines and nothing the keys typed: a held Enter in the memo would break
        // them with blank lines, which the log takes over as the user's edit.
        EXPECT_EQ(text, logged) << "the memo shows more than the log";
        EXPECT_EQ(logged.find("\n\n"), std::string::npos) << "blank lines in the log: " << logged;
        EXPECT_NE(logged.back(), '\n') << "a blank last line in the log";
        if (row.run == Run::Short) {
            EXPECT_EQ(text, kRunText);
        }
    }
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
