// The main window on native Win32 controls under Wine (a virtual display with a window manager),
// started through the entry point: its caption, client area, each control's place, texts and tab
// order, a click that runs the procedure against the simulated unit on the virtual clock, a close
// and a session end during a run, maximizing by the anchors, the keys a user types, and the
// layout at another DPI.
#include "platform/win/WinHeaders.h"  // first: <windows.h> beside the seam
#include <commctrl.h>
// Win32 macros that name constants of the in-memory WMI provider, which the bench includes.
#undef E_POINTER
#undef E_INVALIDARG
#undef CO_E_NOTINITIALIZED

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "AppBench.h"
#include "app/EntryPoint.h"
#include "framework/win/WinBackend.h"

namespace {

const char16_t kCaption[] = u"Corvane upgrader for Tovrel, Version 0.6 230710";
const char16_t kWarning[] =
    u"WARNING! Firmware upgrade takes upto 10 minutes, program may look freezed/locked while working, do not "
    u"close the program or disconnect the unit during upgrade process.";

std::u16string TextOf(HWND h) {
    const int n = ::GetWindowTextLengthW(h);
    std::wstring buf(static_cast<std::size_t>(n) + 1, L'\0');
    const int got = ::GetWindowTextW(h, buf.data(), n + 1);
    return std::u16string(buf.begin(), buf.begin() + std::max(got, 0));
}

std::wstring ClassOf(HWND h) {
    wchar_t buf[64] = {};
    ::GetClassNameW(h, buf, 64);
    return buf;
}

LONG_PTR Style(HWND h) { return ::GetWindowLongPtrW(h, GWL_STYLE); }

struct Place {
    int left, top, width, height;
    friend bool operator==(const Place&, const Place&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Place& p) {
        return os << p.left << ", " << p.top << ", " << p.width << " x " << p.height;
    }
};

// A child's rectangle in its parent's client area.
Place PlaceOf(HWND child) {
    RECT r{};
    ::GetWindowRect(child, &r);
    ::MapWindowPoints(HWND_DESKTOP, ::GetParent(child), reinterpret_cast<POINT*>(&r), 2);
    return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

// A window's rectangle on the screen.
Place OuterOf(HWND window) {
    RECT r{};
    ::GetWindowRect(window, &r);
    return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

Place ClientOf(HWND window) {
    RECT r{};
    ::GetClientRect(window, &r);
    return {0, 0, r.right, r.bottom};
}

// The caret stands at the end of the text and the line it is on is in view.
bool CaretAtEndInView(HWND edit, std::string* why) {
    const DWORD length = static_cast<DWORD>(::GetWindowTextLengthW(edit));
    DWORD start = 0, end = 0;
    ::SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    if (start != length || end != length) {
        *why = "selection " + std::to_string(start) + ".." + std::to_string(end) + " of " + std::to_string(length);
        return false;
    }
    if (length == 0) return true;
    const LRESULT pos = ::SendMessageW(edit, EM_POSFROMCHAR, length - 1, 0);
    const int y = static_cast<short>(HIWORD(pos));
    RECT format{};
    ::SendMessageW(edit, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
    if (y < format.top || y >= format.bottom) {
        *why = "the last line is at " + std::to_string(y) + ", outside " + std::to_string(format.top) + ".." +
               std::to_string(format.bottom);
        return false;
    }
    return true;
}

// Runs fn once from the message loop (a thread timer's callback is dispatched by it).
std::function<void()>& PendingWork() {
    static std::function<void()> work;
    return work;
}

void CALLBACK RunPendingWork(HWND, UINT, UINT_PTR id, DWORD) {
    ::KillTimer(nullptr, id);
    auto work = std::move(PendingWork());
    PendingWork() = nullptr;
    try {
        if (work) work();
    } catch (...) {
        ADD_FAILURE() << "the test's own work raised";
    }
}

void WhenTheLoopRuns(std::function<void()> fn) {
    PendingWork() = std::move(fn);
    ::SetTimer(nullptr, 0, 0, RunPendingWork);
}

struct Native {
    HWND window = nullptr, button = nullptr, memo = nullptr, label = nullptr, bar = nullptr;
    bool Complete() const { return window && button && memo && label && bar; }
};

// One program: the entry point, the Win32 backend, and the simulated far end.
struct WinProgram {
    explicit WinProgram(const app::DemoOptions& options = {}) : bench(options) {
        backend.ModalExceptions = false;
        backend.OnException = [this](const std::u16string& m) { exceptions.push_back(m); };
    }

    // Starts the program; once the loop runs, `whileShown` runs in it. A form it leaves open is
    // closed, so that the loop ends.
    int Run(const std::function<void(TForm1&, const Native&)>& whileShown) {
        return app::WinMain(
            application, [this] { return std::make_unique<TForm1>(bundle, bench.targets); },
            [this, whileShown](TForm1& form) {
                WhenTheLoopRuns([this, &form, whileShown] {
                    Native n;
                    n.window = static_cast<HWND>(backend.Window());
                    n.button = static_cast<HWND>(backend.ControlWindow(form.Button1));
                    n.memo = static_cast<HWND>(backend.ControlWindow(form.Memo1));
                    n.label = static_cast<HWND>(backend.ControlWindow(form.Label1));
                    n.bar = static_cast<HWND>(backend.ControlWindow(form.ProgressBar1));
                    EXPECT_TRUE(n.Complete()) << "the window's controls are missing";
                    if (n.Complete()) whileShown(form, n);
                    if (!form.Closed() && !form.ClosePending()) form.Close();
                });
            });
    }

    apptest::Bench bench;
    std::vector<std::u16string> exceptions;
    framework::WinBackend backend;
    framework::TApplication application{backend};
    apptest::ClockedPump pump{bench.clock, &application};
    platform::Platform bundle = bench.Bundle(pump);
};

TEST(WindowWin, OpensWithItsCaptionTextsLayoutAndTabOrder) {
    WinProgram p;
    bool looked = false;
    const int code = p.Run([&](TForm1&, const Native& n) {
        looked = true;
        EXPECT_EQ(TextOf(n.window), kCaption);
        EXPECT_EQ(ClientOf(n.window), (Place{0, 0, 556, 472}));
        // BorderStyle Single: no sizing border, the default border icons.
        const LONG_PTR style = Style(n.window);
        EXPECT_FALSE(style & WS_THICKFRAME);
        EXPECT_TRUE(style & WS_SYSMENU);
        EXPECT_TRUE(style & WS_MINIMIZEBOX);
        EXPECT_TRUE(style & WS_MAXIMIZEBOX);

        EXPECT_EQ(ClassOf(n.button), L"Button");
        EXPECT_EQ(ClassOf(n.memo), L"Edit");
        EXPECT_EQ(ClassOf(n.label), L"Static");
        EXPECT_EQ(ClassOf(n.bar), PROGRESS_CLASSW);
        EXPECT_EQ(PlaceOf(n.button), (Place{8, 64, 541, 22}));
        EXPECT_EQ(PlaceOf(n.memo), (Place{8, 96, 541, 341}));
        EXPECT_EQ(PlaceOf(n.label), (Place{8, 8, 541, 49}));
        EXPECT_EQ(PlaceOf(n.bar), (Place{8, 444, 541, 20}));

        EXPECT_EQ(TextOf(n.button), u"Start Firmware Upgrade");
        EXPECT_TRUE(::IsWindowEnabled(n.button));
        EXPECT_EQ(TextOf(n.label), kWarning);
        EXPECT_EQ(Style(n.label) & SS_TYPEMASK, SS_CENTER);
        EXPECT_EQ(TextOf(n.memo), u"");
        EXPECT_TRUE(Style(n.memo) & ES_MULTILINE);
        EXPECT_TRUE(Style(n.memo) & WS_VSCROLL);
        EXPECT_FALSE(Style(n.memo) & ES_READONLY) << "the user can type into the log";
        EXPECT_FALSE(Style(n.bar) & PBS_VERTICAL);
        EXPECT_EQ(::SendMessageW(n.bar, PBM_GETPOS, 0, 0), ::SendMessageW(n.bar, PBM_GETRANGE, TRUE, 0));
        for (HWND c : {n.button, n.memo, n.label, n.bar})
            EXPECT_NE(::SendMessageW(c, WM_GETFONT, 0, 0), 0) << "a control without the dialog font";

        // Tab order: Button1, Memo1, Label1, and round again; the label takes no focus.
        EXPECT_EQ(::GetWindow(n.button, GW_HWNDNEXT), n.memo);
        EXPECT_EQ(::GetWindow(n.memo, GW_HWNDNEXT), n.label);
        EXPECT_EQ(::GetNextDlgTabItem(n.window, n.button, FALSE), n.memo);
        EXPECT_EQ(::GetNextDlgTabItem(n.window, n.memo, FALSE), n.button);
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(looked);
    EXPECT_TRUE(p.exceptions.empty());
    EXPECT_EQ(p.bench.serial.CreateFileCalls(), 0) << "showing the window opens no port";
}

TEST(WindowWin, AClickRunsTheProcedureAndTheLogStaysAtItsLastLine) {
    WinProgram p;  // the demo's module on row 2: a whole upgrade
    TForm1* form = nullptr;
    int changes = 0;
    bool enabledDuringRun = false;
    std::string offEnd;
    std::u16string shown;
    bool enabledAfter = false;
    LRESULT barAfter = -1, firstVisibleAfter = 0;
    const int code = p.Run([&](TForm1& f, const Native& n) {
        form = &f;
        auto previous = f.Memo1.OnChangeTracking;
        f.Memo1.OnChangeTracking = [&, previous, n] {
            if (previous) previous();
            ++changes;
            if (f.Running() && ::IsWindowEnabled(n.button)) enabledDuringRun = true;
            std::string why;
            if (offEnd.empty() && !CaretAtEndInView(n.memo, &why))
                offEnd = "after line " + std::to_string(f.Memo1.Lines.Count()) + ": " + why;
        };
        ::SendMessageW(n.button, BM_CLICK, 0, 0);
        shown = TextOf(n.memo);
        enabledAfter = ::IsWindowEnabled(n.button);
        barAfter = ::SendMessageW(n.bar, PBM_GETPOS, 0, 0);
        firstVisibleAfter = ::SendMessageW(n.memo, EM_GETFIRSTVISIBLELINE, 0, 0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(p.exceptions.empty());
    ASSERT_NE(form, nullptr);
    const auto& lines = form->Memo1.Lines.All();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), u"Searching for Tovrel...");
    EXPECT_EQ(lines.back(), u"Operation completed") << apptest::Utf8Lines(lines);
    EXPECT_EQ(p.bench.Flash(), std::vector<std::uint8_t>(p.bench.Image().begin(), p.bench.Image().end()));
    // The native memo shows the log as it is, scrolled to its end after every line.
    std::u16string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? u"\r\n" : u"") + lines[i];
    EXPECT_EQ(shown, joined);
    EXPECT_GT(changes, 30);
    EXPECT_EQ(offEnd, "");
    EXPECT_GT(firstVisibleAfter, 0) << "the log is longer than the memo: it must have scrolled";
    EXPECT_FALSE(enabledDuringRun) << "the button is disabled while the procedure runs";
    EXPECT_TRUE(enabledAfter);
    EXPECT_EQ(barAfter, 0);
}

TEST(WindowWin, ACloseDuringARunWaitsForTheProcedureToEnd) {
    WinProgram p;
    TForm1* form = nullptr;
    HWND window = nullptr;
    int linesAfterClose = 0;
    bool deviceGoneEarly = false, hiddenEarly = false, pendingSeen = false;
    const int code = p.Run([&](TForm1& f, const Native& n) {
        form = &f;
        window = n.window;
        // Every line the procedure adds after the close must still find the device and the
        // window in place.
        auto previous = f.Memo1.OnChangeTracking;
        f.Memo1.OnChangeTracking = [&, previous, n] {
            if (previous) previous();
            if (!f.ClosePending()) return;
            pendingSeen = true;
            ++linesAfterClose;
            if (f.Device == nullptr && f.Running()) deviceGoneEarly = true;
            if (!::IsWindowVisible(n.window)) hiddenEarly = true;
        };
        // The user's close arrives with the first messages the procedure processes.
        ::PostMessageW(n.window, WM_CLOSE, 0, 0);
        ::SendMessageW(n.button, BM_CLICK, 0, 0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(p.exceptions.empty());
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(pendingSeen) << "the close did not arrive during the run";
    EXPECT_GT(linesAfterClose, 10);
    EXPECT_FALSE(deviceGoneEarly);
    EXPECT_FALSE(hiddenEarly);
    EXPECT_EQ(form->Memo1.Lines.All().back(), u"Operation completed") << apptest::Utf8Lines(form->Memo1.Lines.All());
    EXPECT_EQ(p.bench.Flash(), std::vector<std::uint8_t>(p.bench.Image().begin(), p.bench.Image().end()));
    EXPECT_TRUE(form->Closed());
    EXPECT_EQ(form->Device, nullptr) << "the deferred close destroys the device once the procedure has returned";
    EXPECT_EQ(p.backend.Window(), nullptr);
    EXPECT_FALSE(::IsWindow(window)) << "the loop ended with the window gone";
}

// Each control's place in a client area of w x h, from the window's table of places and
// anchors: every control keeps 8 to the left and 556 - (8 + 541) = 7 to the right; the memo
// keeps 472 - (96 + 341) = 35 below it, the bar stands 472 - 444 = 28 above the bottom edge.
void ExpectPlaces(const Native& n, int w, int h, const char* when) {
    EXPECT_EQ(PlaceOf(n.button), (Place{8, 64, w - 15, 22})) << when;
    EXPECT_EQ(PlaceOf(n.memo), (Place{8, 96, w - 15, h - 131})) << when;
    EXPECT_EQ(PlaceOf(n.label), (Place{8, 8, w - 15, 49})) << when;
    EXPECT_EQ(PlaceOf(n.bar), (Place{8, h - 28, w - 15, 20})) << when;
}

TEST(WindowWin, MaximizingLaysTheControlsOutByTheirAnchorsAndRestoringGivesTheDesignSize) {
    WinProgram p;
    const int code = p.Run([&](TForm1&, const Native& n) {
        ::ShowWindow(n.window, SW_MAXIMIZE);
        const Place big = ClientOf(n.window);
        EXPECT_TRUE(::IsZoomed(n.window));
        EXPECT_GT(big.width, 556);
        EXPECT_GT(big.height, 472);
        ExpectPlaces(n, big.width, big.height, "maximized");
        ::ShowWindow(n.window, SW_RESTORE);
        EXPECT_EQ(ClientOf(n.window), (Place{0, 0, 556, 472}));
        ExpectPlaces(n, 556, 472, "restored");
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(p.exceptions.empty());
}

// Brings the window to the front and lets the activation settle: the window manager's focus
// events reach Wine a little later.
bool Activate(framework::TApplication& application, HWND window) {
    ::SetForegroundWindow(window);
    int quiet = 0;
    for (int i = 0; i < 500 && quiet < 10; ++i) {
        application.ProcessMessages();
        const bool front = ::GetForegroundWindow() == window && ::GetActiveWindow() == window;
        quiet = front && ::GetQueueStatus(QS_ALLINPUT) == 0 ? quiet + 1 : 0;
        ::Sleep(10);
    }
    return quiet >= 10;
}

// The keys (and the left mouse button, as VK_LBUTTON) taken from this thread's queue, released;
// the repeats of keys held down; and the releases while the form's run went on.
struct SeenKeys {
    std::vector<WPARAM> released;
    int repeats = 0;
    int releasedDuringRun = 0;
    const framework::TForm* form = nullptr;
};

SeenKeys& Seen() {
    static SeenKeys seen;
    return seen;
}

std::vector<WPARAM>& ReleasedKeys() { return Seen().released; }

bool AllReleased(const std::vector<WPARAM>& keys) {
    for (WPARAM k : keys)
        if (std::find(ReleasedKeys().begin(), ReleasedKeys().end(), k) == ReleasedKeys().end()) return false;
    return true;
}

LRESULT CALLBACK SeeKeys(int code, WPARAM w, LPARAM l) {
    const MSG* msg = reinterpret_cast<const MSG*>(l);
    if (code == HC_ACTION && w == PM_REMOVE) {
        const bool up = msg->message == WM_KEYUP || msg->message == WM_SYSKEYUP || msg->message == WM_LBUTTONUP;
        if (msg->message == WM_KEYUP || msg->message == WM_SYSKEYUP) ReleasedKeys().push_back(msg->wParam);
        if (msg->message == WM_LBUTTONUP) ReleasedKeys().push_back(VK_LBUTTON);
        if (up && Seen().form && Seen().form->RunGoesOn()) ++Seen().releasedDuringRun;
        if (msg->message == WM_KEYDOWN && (msg->lParam & (1L << 30))) ++Seen().repeats;
    }
    return ::CallNextHookEx(nullptr, code, w, l);
}

// Types keys or clicks as the desktop does: xdotool, a Linux program that Wine starts, sends its
// input as X events (keys to the window in front), and Wine's X driver turns them into messages.
// Processes messages until every key given has been released here and the queue has settled.
// False (with the reason) when the input never came.
bool Xdotool(framework::TApplication& application, const std::string& input, std::vector<WPARAM> released,
             std::string* why) {
    using DosName = WCHAR*(CDECL*)(const char*);
    const auto dosName = reinterpret_cast<DosName>(
        reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    WCHAR* tool = dosName ? dosName("/usr/bin/xdotool") : nullptr;
    if (!tool) {
        *why = "xdotool is not installed, or this is not Wine";
        return false;
    }
    std::wstring command = L"xdotool " + std::wstring(input.begin(), input.end());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ReleasedKeys().clear();
    Seen().repeats = 0;
    Seen().releasedDuringRun = 0;
    const HHOOK hook = ::SetWindowsHookExW(WH_GETMESSAGE, SeeKeys, nullptr, ::GetCurrentThreadId());
    const bool started = ::CreateProcessW(tool, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    ::HeapFree(::GetProcessHeap(), 0, tool);
    // Wine gives no handle for a Linux program; the keys arriving are the sign that it ran.
    if (pi.hProcess) ::CloseHandle(pi.hProcess);
    if (pi.hThread) ::CloseHandle(pi.hThread);
    const auto allReleased = [&] { return AllReleased(released); };
    int quiet = 0;
    for (int i = 0; started && i < 1000 && quiet < 10; ++i) {
        application.ProcessMessages();
        quiet = allReleased() && ::GetQueueStatus(QS_ALLINPUT) == 0 ? quiet + 1 : 0;
        ::Sleep(10);
    }
    if (hook) ::UnhookWindowsHookEx(hook);
    if (!started) *why = "xdotool did not start: error " + std::to_string(::GetLastError());
    else if (!allReleased()) *why = "the input of \"xdotool " + input + "\" never arrived";
    return started && allReleased();
}

struct Selection {
    DWORD start = 0, end = 0;
    friend bool operator==(const Selection&, const Selection&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Selection& s) { return os << s.start << ".." << s.end; }
};

Selection SelectionOf(HWND edit) {
    Selection s;
    ::SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&s.start), reinterpret_cast<LPARAM>(&s.end));
    return s;
}

enum class Control { Button, Memo };

HWND WindowOf(const Native& n, Control c) { return c == Control::Button ? n.button : n.memo; }

const char* NameOf(Control c) { return c == Control::Button ? "the button" : "the memo"; }

// The user's caret and selection in the log before the key (characters 2 to 5 of its text).
constexpr Selection kUsersSelection{2, 5};

// The run a press begins: one that ends at once (no unit: "No Tovrel was detected..."), or one
// that waits a second for a module that never answers, processing the window's messages meanwhile.
enum class Run { Short, Waits };

struct KeyCase {
    Control focused;
    const char* input;                // xdotool's; "click" clicks the middle of the focused control
    std::vector<WPARAM> released;     // the keys that come up last
    bool closes;
    bool runs;
    bool selectionKept;               // else a run rewrote the log: the caret at its end
    Control nextFocus;
    Run run = Run::Short;
    int releasedDuringRun = 0;        // the keys that must come up while the run goes on
};

// Held down for longer than the server waits before it repeats a key.
#define HELD(key) "keydown " key " sleep 1.5 keyup " key

// The log holds two lines of the user's with part of them selected.
TEST(WindowWin, KeyboardAsTheDesktopUserTypesIt) {
    const KeyCase cases[] = {
        // Tab goes by the label, which keeps its place but takes no focus: memo -> button.
        {Control::Memo, "key Tab", {VK_TAB}, false, false, true, Control::Button},
        // Backwards past the label from the button: the memo, with the user's selection as it was.
        {Control::Button, "key shift+Tab", {VK_TAB, VK_SHIFT}, false, false, true, Control::Memo},
        // Forwards into the memo: nothing selected that was not.
        {Control::Button, "key Tab", {VK_TAB}, false, false, true, Control::Memo},
        // Esc in the log closes nothing.
        {Control::Memo, "key Escape", {VK_ESCAPE}, false, false, true, Control::Memo},
        // Enter presses the focused button as Space does; after the run, as after a click, the
        // focus is back on it.
        {Control::Button, "key Return", {VK_RETURN}, false, true, false, Control::Button},
        {Control::Button, "key space", {VK_SPACE}, false, true, false, Control::Button},
        {Control::Button, "click", {VK_LBUTTON}, false, true, false, Control::Button},
        // Held down, a key presses the button once, however short the run, and types nothing
        // into the log while the run goes on.
        {Control::Button, HELD("Return"), {VK_RETURN}, false, true, false, Control::Button},
        {Control::Button, HELD("space"), {VK_SPACE}, false, true, false, Control::Button},
        {Control::Button, HELD("Return"), {VK_RETURN}, false, true, false, Control::Button, Run::Waits, 1},
        // The user takes the focus into the log during the run (to read it, say): there it stays.
        {Control::Button, "key space key Tab", {VK_SPACE, VK_TAB}, false, true, false, Control::Memo, Run::Waits,
         1},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " in " + NameOf(c.focused));
        app::DemoOptions options;
        options.fault = c.run == Run::Short ? app::DemoFault::NoUnit : app::DemoFault::NoModuleAnswer;
        WinProgram p(options);
        const int code = p.Run([&](TForm1& form, const Native& n) {
            int runs = 0;
            form.Button1.OnClick = [&runs, previous = form.Button1.OnClick] {
                ++runs;
                if (previous) previous();
            };
            form.Memo1.Lines.Add(u"the user's notes");
            form.Memo1.Lines.Add(u"second line");
            const std::u16string text = TextOf(n.memo);
            ::SendMessageW(n.memo, EM_SETSEL, kUsersSelection.start, kUsersSelection.end);
            if (c.run == Run::Waits) {
                // On the virtual clock the wait for the module takes no time: it lasts here, as
                // a real one does, until the keys are up, so that they come while it goes on.
                form.Memo1.OnChangeTracking = [&, previous = form.Memo1.OnChangeTracking] {
                    if (previous) previous();
                    const auto& lines = form.Memo1.Lines.All();
                    if (!form.Running() || lines.empty() || lines.back() != u"Identifying GPS/GNSS module...") return;
                    for (int i = 0; i < 1000 && !AllReleased(c.released); ++i) {
                        p.application.ProcessMessages();
                        ::Sleep(10);
                    }
                };
            }
            ASSERT_TRUE(Activate(p.application, n.window)) << "the window did not come to the front";
            ::SetFocus(WindowOf(n, c.focused));
            ASSERT_EQ(::GetFocus(), WindowOf(n, c.focused));

            std::string input = c.input;
            if (input == "click") {
                RECT r{};
                ::GetWindowRect(WindowOf(n, c.focused), &r);
                input = "mousemove --sync " + std::to_string((r.left + r.right) / 2) + " " +
                        std::to_string((r.top + r.bottom) / 2) + " click 1";
            }
            std::string why;
            Seen().form = &form;
            const bool typed = Xdotool(p.application, input, c.released, &why);
            Seen().form = nullptr;
            ASSERT_TRUE(typed) << why;

            EXPECT_EQ(form.Closed() || form.ClosePending(), c.closes) << "whether the window closed";
            EXPECT_EQ(runs, c.runs ? 1 : 0) << "how many runs began";
            EXPECT_EQ(Seen().releasedDuringRun, c.releasedDuringRun) << "keys that came up while the run went on";
            if (input.rfind("keydown", 0) == 0) {
                EXPECT_GT(Seen().repeats, 0) << "the key held down did not repeat";
            }
            if (c.selectionKept) {
                EXPECT_EQ(SelectionOf(n.memo), kUsersSelection);
                EXPECT_EQ(TextOf(n.memo), text) << "the key went into the log";
            } else {
                EXPECT_EQ(form.Memo1.Lines.All().back(), c.run == Run::Short
                                                             ? u"No Tovrel was detected, make sure it's connected and try again."
                                                             : u"Error identifying GPS/GNSS module");
                // The log shows the run's lines and nothing the keys typed.
                std::u16string joined;
                for (const auto& line : form.Memo1.Lines.All()) joined += (joined.empty() ? u"" : u"\r\n") + line;
                EXPECT_EQ(TextOf(n.memo), joined) << "the keys went into the log";
                // What the user types into the log becomes its lines: a held Enter, blank ones.
                EXPECT_EQ(std::count(form.Memo1.Lines.All().begin(), form.Memo1.Lines.All().end(), u""), 0)
                    << "blank lines in the log";
                const auto end = static_cast<DWORD>(::GetWindowTextLengthW(n.memo));
                EXPECT_EQ(SelectionOf(n.memo), (Selection{end, end}));
            }
            const HWND focus = ::GetFocus();
            const char* where = focus == n.label    ? "the label"
                                : focus == n.window ? "the window"
                                : focus             ? "another window"
                                                    : "nothing";
            EXPECT_EQ(focus, WindowOf(n, c.nextFocus)) << "the focus is on " << where;
        });
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(p.exceptions.empty());
    }
}

// Whether this system takes a reason for refusing the session's end, asked of a window of our own.
bool WindowsTakesAReason() {
    const HWND w = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                     ::GetModuleHandleW(nullptr), nullptr);
    const bool taken = w && ::ShutdownBlockReasonCreate(w, L"asked");
    if (taken) ::ShutdownBlockReasonDestroy(w);
    if (w) ::DestroyWindow(w);
    return taken;
}

// The session's end would end the process in the middle of the run: it is refused while the
// procedure runs and goes through between runs. The module gives no answer, so the run waits a
// second of virtual time for it, processing messages, and ends.
TEST(WindowWin, ASessionEndIsRefusedWhileTheProcedureRuns) {
    app::DemoOptions options;
    options.fault = app::DemoFault::NoModuleAnswer;
    WinProgram p(options);
    LRESULT during = -1, before = -1, after = -1;
    bool asked = false, reasonDuring = false, reasonAfter = true;
    std::atomic<bool> answered{false};
    const int code = p.Run([&](TForm1& form, const Native& n) {
        before = ::SendMessageW(n.window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
        std::thread session;
        form.Memo1.OnChangeTracking = [&, previous = form.Memo1.OnChangeTracking, window = n.window] {
            if (previous) previous();
            if (asked || !form.Running()) return;
            asked = true;
            reasonDuring = p.backend.SessionEndReasonShown();
            // As the system asks: from elsewhere, answered when the procedure processes messages.
            session = std::thread([&during, &answered, window] {
                DWORD_PTR answer = 0;
                if (::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 20000,
                                          &answer))
                    during = static_cast<LRESULT>(answer);
                answered = true;
            });
        };
        ::SendMessageW(n.button, BM_CLICK, 0, 0);
        // Should the run have ended first, the question waits for this loop (and is answered wrong).
        for (int i = 0; session.joinable() && !answered && i < 1000; ++i) {
            p.application.ProcessMessages();
            ::Sleep(10);
        }
        if (session.joinable()) session.join();
        after = ::SendMessageW(n.window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
        reasonAfter = p.backend.SessionEndReasonShown();
        EXPECT_EQ(form.Memo1.Lines.All().back(), u"Error identifying GPS/GNSS module");
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(asked);
    EXPECT_EQ(before, TRUE);
    EXPECT_EQ(during, FALSE) << "a log-off during the run was allowed";
    EXPECT_EQ(after, TRUE);
    // Wine takes no reason (its call fails); Windows does. The refusal holds either way.
    EXPECT_EQ(reasonDuring, WindowsTakesAReason()) << "whether Windows was given the reason";
    EXPECT_FALSE(reasonAfter);
}

// The places at a DPI: the design's at 96, each value scaled by 1.5 (halves rounded up) at 144.
struct ScaledLayout {
    int dpi;
    Place client, button, memo, label, bar;
};

const ScaledLayout kLayouts[] = {
    {96, {0, 0, 556, 472}, {8, 64, 541, 22}, {8, 96, 541, 341}, {8, 8, 541, 49}, {8, 444, 541, 20}},
    {144, {0, 0, 834, 708}, {12, 96, 812, 33}, {12, 144, 812, 512}, {12, 12, 812, 74}, {12, 666, 812, 30}},
};

void ExpectLayout(const Native& n, const ScaledLayout& l) {
    SCOPED_TRACE("at " + std::to_string(l.dpi) + " DPI");
    EXPECT_EQ(ClientOf(n.window), l.client);
    EXPECT_EQ(PlaceOf(n.button), l.button);
    EXPECT_EQ(PlaceOf(n.memo), l.memo);
    EXPECT_EQ(PlaceOf(n.label), l.label);
    EXPECT_EQ(PlaceOf(n.bar), l.bar);
}

const ScaledLayout* LayoutAt(int dpi) {
    for (const ScaledLayout& l : kLayouts)
        if (l.dpi == dpi) return &l;
    return nullptr;
}

int ScreenDpi() {
    const HDC dc = ::GetDC(nullptr);
    const int dpi = ::GetDeviceCaps(dc, LOGPIXELSY);
    ::ReleaseDC(nullptr, dc);
    return dpi;
}

// Runs in the display's prefix (96 DPI) and once more in one whose screen has 144 DPI
// (CORVANE_WINE_DPI names it; see tests/app/CMakeLists.txt).
TEST(WindowWinDpi, TheWindowIsLaidOutAtTheScreensDpi) {
    const char* wanted = std::getenv("CORVANE_WINE_DPI");
    if (wanted) {
        ASSERT_EQ(ScreenDpi(), std::atoi(wanted)) << "the prefix's screen is not at the DPI asked for";
    }
    const ScaledLayout* layout = LayoutAt(ScreenDpi());
    ASSERT_NE(layout, nullptr) << "no layout for " << ScreenDpi() << " DPI";
    WinProgram p;
    const int code = p.Run([&](TForm1&, const Native& n) { ExpectLayout(n, *layout); });
    EXPECT_EQ(code, 0);
}

// Moved to a monitor of 144 DPI, a Windows that does not ask the window for its new size first
// (8.1, say) suggests the whole window scaled, frame and all; the client area must come out at
// the design size at 144 DPI all the same, and back at 96.
TEST(WindowWinDpi, AfterADpiChangeTheClientAreaIsTheScaledDesignSize) {
    ASSERT_EQ(ScreenDpi(), 96);
    WinProgram p;
    const int code = p.Run([&](TForm1&, const Native& n) {
        for (const int dpi : {144, 96}) {
            RECT outer{};
            ::GetWindowRect(n.window, &outer);
            const int from = dpi == 144 ? 96 : 144;
            RECT suggested{outer.left, outer.top, outer.left + ::MulDiv(outer.right - outer.left, dpi, from),
                           outer.top + ::MulDiv(outer.bottom - outer.top, dpi, from)};
            ::SendMessageW(n.window, 0x02E0 /* WM_DPICHANGED */, MAKEWPARAM(dpi, dpi),
                           reinterpret_cast<LPARAM>(&suggested));
            ExpectLayout(n, *LayoutAt(dpi));
        }
    });
    EXPECT_EQ(code, 0);
}

// The window's outer size for the design's client area at a DPI, with the frame Windows gives a
// window of its style at that DPI; nothing where Windows cannot tell (before 10).
bool DesignOuterSize(HWND window, int dpi, SIZE* size) {
    using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    const auto adjust = reinterpret_cast<AdjustForDpiFn>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
    RECT r{0, 0, ::MulDiv(556, dpi, 96), ::MulDiv(472, dpi, 96)};
    if (!adjust || !adjust(&r, static_cast<DWORD>(Style(window)), FALSE,
                           static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_EXSTYLE)), static_cast<UINT>(dpi)))
        return false;
    *size = SIZE{r.right - r.left, r.bottom - r.top};
    return true;
}

constexpr UINT kGetDpiScaledSize = 0x02E4;  // WM_GETDPISCALEDSIZE
constexpr UINT kDpiChanged = 0x02E0;        // WM_DPICHANGED

// Windows 10 asks the window for its size at the new DPI before it suggests a rectangle: the
// design's client area scaled, with the frame at that DPI.
TEST(WindowWinDpi, AskedForItsSizeAtANewDpiTheWindowAnswersTheScaledDesignSize) {
    ASSERT_EQ(ScreenDpi(), 96);
    WinProgram p;
    const int code = p.Run([&](TForm1&, const Native& n) {
        for (const int dpi : {144, 120, 192, 96}) {
            SCOPED_TRACE("at " + std::to_string(dpi) + " DPI");
            SIZE want{};
            if (!DesignOuterSize(n.window, dpi, &want)) GTEST_SKIP() << "no AdjustWindowRectExForDpi here";
            SIZE size{-1, -1};
            EXPECT_EQ(::SendMessageW(n.window, kGetDpiScaledSize, static_cast<WPARAM>(dpi),
                                     reinterpret_cast<LPARAM>(&size)),
                      TRUE);
            EXPECT_EQ(size.cx, want.cx);
            EXPECT_EQ(size.cy, want.cy);
        }
    });
    EXPECT_EQ(code, 0);
}

// Its suggestion then is the size the window asked for, and the window takes it as it is: a
// second resize could move it back across the monitor's edge and start another DPI change.
// (Wine gives the window the frame of the screen's DPI, whatever it is told: what the client
// area gets is the rest, and the controls stand by their anchors in it at 144 DPI.)
TEST(WindowWinDpi, AfterTheSizeWasAskedTheWindowTakesTheSuggestedRectangleAsItIs) {
    ASSERT_EQ(ScreenDpi(), 96);
    WinProgram p;
    const int code = p.Run([&](TForm1&, const Native& n) {
        SIZE size{};
        ASSERT_TRUE(::SendMessageW(n.window, kGetDpiScaledSize, 144, reinterpret_cast<LPARAM>(&size)));
        const Place outer = OuterOf(n.window);
        const RECT suggested{outer.left + 16, outer.top + 8, outer.left + 16 + size.cx, outer.top + 8 + size.cy};
        ::SendMessageW(n.window, kDpiChanged, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
        EXPECT_EQ(OuterOf(n.window), (Place{suggested.left, suggested.top, size.cx, size.cy}));
        const Place client = ClientOf(n.window);
        EXPECT_EQ(PlaceOf(n.button), (Place{12, 96, client.width - 22, 33}));
        EXPECT_EQ(PlaceOf(n.memo), (Place{12, 144, client.width - 22, client.height - 196}));
        EXPECT_EQ(PlaceOf(n.label), (Place{12, 12, client.width - 22, 74}));
        EXPECT_EQ(PlaceOf(n.bar), (Place{12, client.height - 42, client.width - 22, 30}));
    });
    EXPECT_EQ(code, 0);
}

// A maximized window keeps the rectangle Windows suggests; restored, it has the design size at
// the new DPI.
TEST(WindowWinDpi, AMaximizedWindowRestoresToTheDesignSizeAtItsNewDpi) {
    ASSERT_EQ(ScreenDpi(), 96);
    WinProgram p;
    const int code = p.Run([&](TForm1&, const Native& n) {
        SIZE want{};
        if (!DesignOuterSize(n.window, 144, &want)) GTEST_SKIP() << "no AdjustWindowRectExForDpi here";
        ::ShowWindow(n.window, SW_MAXIMIZE);
        ASSERT_TRUE(::IsZoomed(n.window));
        const Place maximized = OuterOf(n.window);
        const RECT suggested{maximized.left, maximized.top, maximized.left + maximized.width,
                             maximized.top + maximized.height};
        ::SendMessageW(n.window, kDpiChanged, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
        EXPECT_TRUE(::IsZoomed(n.window));
        EXPECT_EQ(OuterOf(n.window), maximized);
        ::ShowWindow(n.window, SW_RESTORE);
        const Place restored = OuterOf(n.window);
        EXPECT_EQ(restored.width, want.cx);
        EXPECT_EQ(restored.height, want.cy);
    });
    EXPECT_EQ(code, 0);
}

// The show commands a window was given, and its activations, while a CBT hook of this thread
// watched it.
struct ShowsSeen {
    HWND window = nullptr;
    std::vector<int> commands;
    int activations = 0;
};
ShowsSeen& Shows() {
    static ShowsSeen seen;
    return seen;
}
LRESULT CALLBACK SeeShows(int code, WPARAM w, LPARAM l) {
    if (reinterpret_cast<HWND>(w) == Shows().window) {
        if (code == HCBT_MINMAX) Shows().commands.push_back(static_cast<int>(LOWORD(l)));
        if (code == HCBT_ACTIVATE) ++Shows().activations;
    }
    return ::CallNextHookEx(nullptr, code, w, l);
}

// A DPI change reaches windows in the background too (the screen's DPI set anew): a minimized or
// maximized window that gets one keeps its state and is not activated. Windows activates a window
// shown minimized or maximized again; Wine leaves one that is so already as it is, so the test
// watches for the show command itself as well as for an activation.
TEST(WindowWinDpi, AMinimizedOrMaximizedWindowIsNotActivatedByADpiChange) {
    ASSERT_EQ(ScreenDpi(), 96);
    for (const int show : {SW_MAXIMIZE, SW_MINIMIZE}) {
        SCOPED_TRACE(show == SW_MAXIMIZE ? "maximized" : "minimized");
        WinProgram p;
        const int code = p.Run([&](TForm1&, const Native& n) {
            ::ShowWindow(n.window, show);
            ASSERT_EQ(::IsZoomed(n.window) != FALSE, show == SW_MAXIMIZE);
            ASSERT_EQ(::IsIconic(n.window) != FALSE, show == SW_MINIMIZE);
            const Place outer = OuterOf(n.window);
            const RECT suggested{outer.left, outer.top, outer.left + outer.width, outer.top + outer.height};
            Shows() = ShowsSeen{n.window, {}, 0};
            const HHOOK hook = ::SetWindowsHookExW(WH_CBT, SeeShows, nullptr, ::GetCurrentThreadId());
            ASSERT_NE(hook, nullptr);
            ::SendMessageW(n.window, kDpiChanged, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
            ::UnhookWindowsHookEx(hook);
            EXPECT_TRUE(Shows().commands.empty()) << "shown again with command " << Shows().commands.front();
            EXPECT_EQ(Shows().activations, 0);
            EXPECT_EQ(::IsZoomed(n.window) != FALSE, show == SW_MAXIMIZE);
            EXPECT_EQ(::IsIconic(n.window) != FALSE, show == SW_MINIMIZE);
        });
        EXPECT_EQ(code, 0);
    }
}

}  // namespace
