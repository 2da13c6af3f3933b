// The framework on native Win32 controls, under Wine on a virtual display: the memo's mirror
// (lines added, the caret, the user's typing), the progress bar's scale, the label's styles,
// message processing, the loop's end, and exceptions, which never leave the window procedure.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/Framework.h"
#include "framework/win/WinBackend.h"

using namespace framework;

namespace {

// The backend hands out native handles as void*; this turns them back into HWND.
HWND Hwnd(void* p) { return static_cast<HWND>(p); }

// Reads a window's text with room for the terminator. A failed read (got 0 or less) gives an empty
// string, and each wchar_t is copied into a char16_t.
std::u16string TextOf(HWND h) {
    const int n = ::GetWindowTextLengthW(h);
    std::wstring buf(static_cast<std::size_t>(n) + 1, L'\0');
    const int got = ::GetWindowTextW(h, buf.data(), n + 1);
    return std::u16string(buf.begin(), buf.begin() + std::max(got, 0));
}

LONG_PTR Style(HWND h) { return ::GetWindowLongPtrW(h, GWL_STYLE); }

struct Selection {
    DWORD start = 0, end = 0;
};

// EM_GETSEL writes the selection's start and end into the two DWORDs it is given; equal values
// mean a bare caret.
Selection SelectionOf(HWND edit) {
    Selection s;
    ::SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&s.start), reinterpret_cast<LPARAM>(&s.end));
    return s;
}

// The last line of the edit control is in view.
bool LastLineInView(HWND edit) {
    // An empty control has no last line to scroll away, so it counts as in view.
    const int length = ::GetWindowTextLengthW(edit);
    if (length == 0) return true;
    // The client position of the last character. Its y is read as a signed short because a
    // character scrolled above the view has a negative y.
    const LRESULT pos = ::SendMessageW(edit, EM_POSFROMCHAR, static_cast<WPARAM>(length - 1), 0);
    const int y = static_cast<short>(HIWORD(pos));
    RECT format{};
    ::SendMessageW(edit, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
    // The line is in view when that y lies inside the formatting rectangle, top included and
    // bottom excluded.
    return y >= format.top && y < format.bottom;
}

// A form of the main window's shape, with whatever controls a test gives it.
struct Form : TForm {
    Form() {
        SetCaption(u"Form under test");
        ClientWidth = 556;
        ClientHeight = 472;
    }
    bool busy = false;
    // Keeping busy true makes a close wait, as the deferred-close test needs.
    bool CloseDeferred() const override { return busy; }
};

// A backend that keeps the reports for the test.
struct Backend : WinBackend {
    Backend() {
        ModalExceptions = false;
        // Each report lands in shown, which the tests compare with what they expect.
        OnException = [this](const std::u16string& m) { shown.push_back(m); };
    }
    std::vector<std::u16string> shown;
};

TEST(WinMemo, LinesGoInAtTheEndAndOnlyGoToTextEndMovesTheCaret) {
    Form form;
    TMemo memo;
    memo.Bounds_ = {8, 96, 541, 341};
    memo.TabOrder = 0;
    // This line is added before the window exists, so the edit control must be created with it.
    memo.Lines.Add(u"before the window");
    form.Controls = {&memo};
    Backend backend;
    backend.ShowMainForm(form);
    const HWND edit = Hwnd(backend.ControlWindow(memo));
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(TextOf(edit), u"before the window");

    // The user put the caret at the start; adding lines leaves it there.
    ::SendMessageW(edit, EM_SETSEL, 0, 0);
    memo.Lines.Add(u"Searching for Tovrel...");
    memo.Lines.Add(u"Inget svar från enhet");
    // The native control joins lines with CR LF.
    EXPECT_EQ(TextOf(edit), u"before the window\r\nSearching for Tovrel...\r\nInget svar från enhet");
    EXPECT_EQ(SelectionOf(edit).start, 0u);
    EXPECT_EQ(SelectionOf(edit).end, 0u);
    EXPECT_EQ(backend.shown.size(), 0u);

    // GoToTextEnd collapses the selection at the text's length.
    memo.GoToTextEnd();
    const DWORD length = static_cast<DWORD>(::GetWindowTextLengthW(edit));
    EXPECT_EQ(SelectionOf(edit).start, length);
    EXPECT_EQ(SelectionOf(edit).end, length);

    // A long log read from its top: GoToTextEnd brings its last line back into view.
    for (int i = 0; i < 100; ++i) memo.Lines.Add(u"line");
    ::SendMessageW(edit, WM_VSCROLL, SB_TOP, 0);
    // Asserted first, so the check after GoToTextEnd proves that it scrolled rather than passing
    // on a short log.
    ASSERT_FALSE(LastLineInView(edit));
    memo.GoToTextEnd();
    EXPECT_TRUE(LastLineInView(edit));

    memo.Lines.Clear();
    EXPECT_EQ(TextOf(edit), u"");
    // After Clear, the next line starts the text with no leading CR LF.
    memo.Lines.Add(u"after a clear");
    EXPECT_EQ(TextOf(edit), u"after a clear");
}

TEST(WinMemo, WhatTheUserTypesBecomesTheLinesAndRunsChangeTracking) {
    Form form;
    TMemo memo;
    memo.Bounds_ = {8, 96, 541, 341};
    int tracked = 0;
    memo.OnChangeTracking = [&] {
        ++tracked;
        memo.GoToTextEnd();
    };
    memo.Lines.Add(u"log");
    form.Controls = {&memo};
    Backend backend;
    backend.ShowMainForm(form);
    const HWND edit = Hwnd(backend.ControlWindow(memo));
    ASSERT_NE(edit, nullptr);
    // Counting starts here, so each edit below must run change tracking exactly once.
    tracked = 0;

    // A paste at the start of the text, then one key at the end.
    ::SendMessageW(edit, EM_SETSEL, 0, 0);
    ::SendMessageW(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(L"a\r\nb "));
    // Pasting a, CR LF, then "b " before "log" gives two lines: a and b log.
    EXPECT_EQ(memo.Lines.All(), (std::vector<std::u16string>{u"a", u"b log"}));
    EXPECT_EQ(tracked, 1);
    // Change tracking moved the caret to the end, so the key goes there.
    ::SendMessageW(edit, WM_CHAR, L'!', 0);
    // WM_CHAR types at the caret, which change tracking had put at the end, so the mark ends the
    // last line.
    EXPECT_EQ(memo.Lines.All(), (std::vector<std::u16string>{u"a", u"b log!"}));
    EXPECT_EQ(tracked, 2);
    EXPECT_EQ(SelectionOf(edit).end, static_cast<DWORD>(::GetWindowTextLengthW(edit)));
    // Lines the program adds after the user's edit are not doubled.
    memo.Lines.Add(u"next");
    EXPECT_EQ(TextOf(edit), u"a\r\nb log!\r\nnext");

    // A long log, read from its top: a key typed there brings the end back into view.
    for (int i = 0; i < 100; ++i) memo.Lines.Add(u"line " + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)));
    ::SendMessageW(edit, WM_VSCROLL, SB_TOP, 0);
    ::SendMessageW(edit, EM_SETSEL, 0, 0);
    ASSERT_FALSE(LastLineInView(edit));
    ::SendMessageW(edit, WM_CHAR, L'#', 0);
    // The caret sat at 0, so the key landed before a; change tracking then moved the caret to the
    // end and brought it into view.
    EXPECT_EQ(memo.Lines[0], u"#a");
    EXPECT_EQ(SelectionOf(edit).end, static_cast<DWORD>(::GetWindowTextLengthW(edit)));
    EXPECT_TRUE(LastLineInView(edit));
    EXPECT_EQ(backend.shown.size(), 0u);
}

// One progress bar setting and what the native bar must report. Its range and position are the
// framework values times 100, with the position kept within the range.
struct BarCase {
    double min, max, value;
    int low, high, pos;  // the native bar: hundredths
};

TEST(WinProgressBar, TheNativeBarShowsTheValueInHundredthsWithinTheRange) {
    // For example, 10..20 with value 25 gives range 1000..2000 and position 2000, held at the top.
    // A value of -5 in 0..100 gives 0, and NaN gives 0 here. The range 0..316888 gives a top of
    // 31688800, which still fits in an int.
    const BarCase cases[] = {
        {0, 100, 0, 0, 10000, 0},
        {0, 100, 42.5, 0, 10000, 4250},
        {10, 20, 25, 1000, 2000, 2000},   // above the maximum
        {0, 100, -5, 0, 10000, 0},        // below the minimum
        {0, 100, std::numeric_limits<double>::quiet_NaN(), 0, 10000, 0},
        {0, 316888, 256, 0, 31688800, 25600},  // the flash write's range
    };
    Form form;
    TProgressBar bar;
    bar.Bounds_ = {8, 444, 541, 20};
    form.Controls = {&bar};
    Backend backend;
    backend.ShowMainForm(form);
    const HWND h = Hwnd(backend.ControlWindow(bar));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(::SendMessageW(h, PBM_GETPOS, 0, 0), 0);
    for (const BarCase& c : cases) {
        // Each case sets min, max and then value on the same bar, so each value is checked against
        // its own case's range.
        bar.SetMin(c.min);
        bar.SetMax(c.max);
        bar.SetValue(c.value);
        PBRANGE range{};
        ::SendMessageW(h, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
        EXPECT_EQ(range.iLow, c.low) << c.min << ".." << c.max;
        EXPECT_EQ(range.iHigh, c.high) << c.min << ".." << c.max;
        EXPECT_EQ(::SendMessageW(h, PBM_GETPOS, 0, 0), c.pos) << c.value;
    }
}

TEST(WinControls, StylesFollowTheControlsAndTheBorder) {
    Form form;
    form.Resizable = true;
    TLabel centred, left, oneLine;
    centred.CenterHorizontally = true;
    centred.SetText(u"Save & go");
    oneLine.WordWrap = false;
    TButton button;
    button.SetEnabled(false);
    for (TControl* c : std::vector<TControl*>{&centred, &left, &oneLine, &button}) c->Bounds_ = {8, 8, 100, 20};
    form.Controls = {&centred, &left, &oneLine, &button};
    Backend backend;
    backend.ShowMainForm(form);
    const HWND window = Hwnd(backend.Window());
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(Style(window) & WS_THICKFRAME) << "a resizable form has a sizing border";

    // SS_CENTER, SS_LEFT and SS_LEFTNOWORDWRAP are values within the type field, not flags, so the
    // style is masked before comparing.
    const auto type = [](HWND h) { return Style(h) & SS_TYPEMASK; };
    EXPECT_EQ(type(Hwnd(backend.ControlWindow(centred))), SS_CENTER);
    EXPECT_EQ(type(Hwnd(backend.ControlWindow(left))), SS_LEFT);
    EXPECT_EQ(type(Hwnd(backend.ControlWindow(oneLine))), SS_LEFTNOWORDWRAP);
    // '&' is text, not a mnemonic.
    EXPECT_TRUE(Style(Hwnd(backend.ControlWindow(centred))) & SS_NOPREFIX);
    EXPECT_EQ(TextOf(Hwnd(backend.ControlWindow(centred))), u"Save & go");

    const HWND b = Hwnd(backend.ControlWindow(button));
    EXPECT_FALSE(::IsWindowEnabled(b));
    // Changes made after the window exists must reach the existing native button.
    button.SetEnabled(true);
    button.SetText(u"Start Firmware Upgrade");
    EXPECT_TRUE(::IsWindowEnabled(b));
    EXPECT_EQ(TextOf(b), u"Start Firmware Upgrade");
    centred.SetText(u"changed");
    EXPECT_EQ(TextOf(Hwnd(backend.ControlWindow(centred))), u"changed");
}

TEST(WinMessages, ProcessMessagesTakesEveryPendingMessage) {
    Form form;
    TButton button;
    button.Bounds_ = {8, 64, 541, 22};
    int clicks = 0;
    button.OnClick = [&] { ++clicks; };
    form.Controls = {&button};
    Backend backend;
    TApplication application(backend);
    backend.ShowMainForm(form);
    const HWND b = Hwnd(backend.ControlWindow(button));
    ASSERT_NE(b, nullptr);
    // The three clicks are queued, not sent, so ProcessMessages must drain all of them in one
    // call, not just the first.
    for (int i = 0; i < 3; ++i) ::PostMessageW(b, BM_CLICK, 0, 0);
    application.ProcessMessages();
    EXPECT_EQ(clicks, 3);
    MSG left;
    // PM_NOREMOVE only looks; any message left in this thread's queue fails the test.
    EXPECT_FALSE(::PeekMessageW(&left, nullptr, 0, 0, PM_NOREMOVE)) << "a message is still pending";
}

TEST(WinMessages, RunEndsWhenTheFormHasClosedAndTheWindowGoesWithIt) {
    Form form;
    int closes = 0;
    form.OnClose = [&](TCloseAction&) { ++closes; };
    Backend backend;
    TApplication application(backend);
    backend.ShowMainForm(form);
    const HWND window = Hwnd(backend.Window());
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(::IsWindowVisible(window));
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    // The WM_CLOSE posted earlier is waiting when Run starts. Run returns once the form has
    // closed, and the window is gone afterwards.
    backend.Run(form);
    EXPECT_TRUE(form.Closed());
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(backend.Window(), nullptr);
    EXPECT_FALSE(::IsWindow(window));
    // The loop left no quit message behind for a later message box.
    MSG left;
    // A WM_QUIT left in the queue would end the next modal loop, such as a message box's, at once.
    EXPECT_FALSE(::PeekMessageW(&left, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
}

TEST(WinMessages, ACloseTheFormDefersKeepsTheWindowUntilTheFormFinishesIt) {
    Form form;
    form.busy = true;
    Backend backend;
    TApplication application(backend);
    backend.ShowMainForm(form);
    const HWND window = Hwnd(backend.Window());
    ASSERT_NE(window, nullptr);
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    // Since busy is true, the close is only pending and the window stays shown.
    application.ProcessMessages();
    EXPECT_TRUE(form.ClosePending());
    EXPECT_TRUE(::IsWindowVisible(window));
    form.busy = false;
    // FinishClose completes the held close: the window is hidden, though it still exists until
    // Run.
    form.FinishClose();
    EXPECT_FALSE(::IsWindowVisible(window));
    backend.Run(form);  // returns at once: the form has closed
    EXPECT_FALSE(::IsWindow(window));
}

TEST(WinExceptions, WhatAHandlerRaisesIsShownAndTheLoopGoesOn) {
    Form form;
    TButton button;
    button.Bounds_ = {8, 64, 541, 22};
    TMemo memo;
    memo.Bounds_ = {8, 96, 541, 341};
    int clicks = 0;
    // The first three clicks throw an Exception, a std::exception and an int; the fourth returns
    // normally.
    button.OnClick = [&] {
        ++clicks;
        if (clicks == 1) throw Exception(u"Inget svar från enhet");
        if (clicks == 2) throw std::runtime_error("not for the user's eyes");
        if (clicks == 3) throw 42;
    };
    // The typed x must still become the memo's only line, even though change tracking throws.
    memo.OnChangeTracking = [] { throw std::logic_error("typing"); };
    bool refuse = true;
    form.OnClose = [&](TCloseAction&) {
        if (refuse) throw Exception(u"close refused");
    };
    form.Controls = {&button, &memo};
    Backend backend;
    TApplication application(backend);
    backend.ShowMainForm(form);
    const HWND b = Hwnd(backend.ControlWindow(button));
    const HWND edit = Hwnd(backend.ControlWindow(memo));
    ASSERT_TRUE(b && edit);

    // The clicks are sent, so each handler runs inside SendMessageW; a count of 4 shows that each
    // throw was caught before control came back here.
    for (int i = 0; i < 4; ++i) ::SendMessageW(b, BM_CLICK, 0, 0);
    EXPECT_EQ(clicks, 4) << "a click after the exceptions still runs its handler";
    ::SendMessageW(edit, WM_CHAR, L'x', 0);
    EXPECT_EQ(memo.Lines.All(), std::vector<std::u16string>{u"x"});
    ::PostMessageW(Hwnd(backend.Window()), WM_CLOSE, 0, 0);
    application.ProcessMessages();
    EXPECT_FALSE(form.Closed()) << "the close handler raised before the form closed";
    refuse = false;
    ::PostMessageW(Hwnd(backend.Window()), WM_CLOSE, 0, 0);
    backend.Run(form);
    EXPECT_TRUE(form.Closed());
    // Only an Exception keeps its text. The runtime_error, the int and the typing's logic_error
    // are each reported as an empty message.
    EXPECT_EQ(backend.shown, (std::vector<std::u16string>{u"Inget svar från enhet", u"", u"", u"", u"close refused"}));
}

// Finds the message box that the given thread shows, keeps its text and presses its OK.
class MessageBoxWatcher {
public:
    // Watching starts at construction, before the call that shows the box, on the thread id given.
    explicit MessageBoxWatcher(DWORD thread) : worker_([this, thread] { Watch(thread); }) {}
    // Stops and joins the watcher, so its thread never outlives the object even if Text was not
    // called.
    ~MessageBoxWatcher() { Text(); }
    // The text of the box it found (empty if none came).
    std::u16string Text() {
        // Setting stop_ first ends the polling loop at its next check, so the join waits about one
        // 20 ms pause at most when no box came.
        stop_ = true;
        if (worker_.joinable()) worker_.join();
        return text_;
    }

private:
    // A visible dialog window: a message box.
    static BOOL CALLBACK FindBox(HWND h, LPARAM found) {
        wchar_t cls[16] = {};
        ::GetClassNameW(h, cls, 16);
        // #32770 is the window class of dialog boxes; any other or hidden window keeps the
        // enumeration going.
        if (std::wstring(cls) != L"#32770" || !::IsWindowVisible(h)) return TRUE;
        *reinterpret_cast<HWND*>(found) = h;
        return FALSE;
    }

    void Watch(DWORD thread) {
        // Polls every 20 ms for up to 20 seconds, so a box that never comes cannot hang the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            HWND box = nullptr;
            ::EnumThreadWindows(thread, FindBox, reinterpret_cast<LPARAM>(&box));
            if (box) {
                wchar_t buf[256] = {};
                ::GetDlgItemTextW(box, 0xFFFF, buf, 256);  // the static that holds a message box's text
                text_ = std::u16string(buf, buf + std::wcslen(buf));
                ::PostMessageW(box, WM_COMMAND, IDOK, 0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::atomic<bool> stop_{false};
    std::u16string text_;
    std::thread worker_;  // last: it starts at once and uses the members above
};

TEST(WinExceptions, ShowExceptionShowsAMessageBoxWithTheMessage) {
    WinBackend backend;
    std::vector<std::u16string> reported;
    backend.OnException = [&](const std::u16string& m) { reported.push_back(m); };
    // The box runs its own modal loop on this thread, so the watcher searches this thread's
    // windows from a thread of its own.
    MessageBoxWatcher watcher(::GetCurrentThreadId());
    backend.ShowException(Exception(u"Timeout, tog inte emot ACK (0x5A)"));
    EXPECT_EQ(watcher.Text(), u"Timeout, tog inte emot ACK (0x5A)");
    // After the box closes, OnException still gets the same message once.
    EXPECT_EQ(reported, std::vector<std::u16string>{u"Timeout, tog inte emot ACK (0x5A)"});
}

}  // namespace
