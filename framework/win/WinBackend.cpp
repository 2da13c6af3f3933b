// Only the framework's own header sits beside <windows.h> here: none of the seam's names that
// Win32 macros would rewrite are declared by it.
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "framework/win/WinBackend.h"

namespace framework {
namespace {

constexpr wchar_t kFormClass[] = L"CorvaneForm";
constexpr UINT kWmDpiChanged = 0x02E0;        // WM_DPICHANGED, Windows 8.1 and later
constexpr UINT kWmGetDpiScaledSize = 0x02E4;  // WM_GETDPISCALEDSIZE, Windows 10 1703 and later
constexpr int kDesignDpi = 96;
// Child ids stay clear of IDOK and IDCANCEL, which IsDialogMessage sends for Enter and Escape.
constexpr int kFirstControlId = 100;
constexpr UINT_PTR kMemoSubclass = 1;
// The framework's bar keeps floating-point values; the native one is integral.
constexpr double kBarScale = 100.0;

const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

std::u16string TextOf(HWND h) {
    const int n = ::GetWindowTextLengthW(h);
    if (n <= 0) return {};
    std::wstring buf(static_cast<std::size_t>(n) + 1, L'\0');
    const int got = ::GetWindowTextW(h, buf.data(), n + 1);
    buf.resize(static_cast<std::size_t>(std::max(got, 0)));
    return std::u16string(buf.begin(), buf.end());
}

// The memo's lines in the edit control's own line ends.
std::u16string JoinLines(const std::vector<std::u16string>& lines) {
    std::u16string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += u"\r\n";
        text += lines[i];
    }
    return text;
}

// What the user left in the edit control, as lines (CR LF, or a lone LF, ends one).
std::vector<std::u16string> SplitLines(const std::u16string& text) {
    std::vector<std::u16string> lines;
    if (text.empty()) return lines;
    std::u16string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') continue;
        if (c == u'\n') {
            lines.push_back(std::move(line));
            line.clear();
        } else {
            line += c;
        }
    }
    lines.push_back(std::move(line));
    return lines;
}

template <class Fn>
Fn User32Function(const char* name) {
    const HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    const FARPROC p = user32 ? ::GetProcAddress(user32, name) : nullptr;
    // Through the generic function type, which the compiler accepts any function pointer from.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(p));
}

int SystemDpi() {
    const HDC dc = ::GetDC(nullptr);
    const int dpi = dc ? ::GetDeviceCaps(dc, LOGPIXELSY) : kDesignDpi;
    if (dc) ::ReleaseDC(nullptr, dc);
    return dpi > 0 ? dpi : kDesignDpi;
}

// The window's own DPI where Windows tells it (10 and later), else the system's.
int WindowDpi(HWND h) {
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static const GetDpiForWindowFn getDpiForWindow = User32Function<GetDpiForWindowFn>("GetDpiForWindow");
    if (getDpiForWindow) {
        const UINT dpi = getDpiForWindow(h);
        if (dpi > 0) return static_cast<int>(dpi);
    }
    return SystemDpi();
}

// The system's message font (the default look of dialogs), at the window's DPI.
HFONT MakeFont(int dpi) {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    LOGFONTW font{};
    if (::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
        font = metrics.lfMessageFont;
        font.lfHeight = ::MulDiv(font.lfHeight, dpi, SystemDpi());
    } else {
        ::GetObjectW(::GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font);
    }
    return ::CreateFontIndirectW(&font);
}

// The framework's memo gives Tab to the dialog keys, which move the focus on; Ctrl+Tab and the
// other keys stay the edit control's. Entering it by Tab keeps the user's caret and selection
// (the dialog keys would select the whole log, for the next key to replace). Esc is nobody's:
// a multi-line edit asked for its dialog code would close the window on it.
LRESULT CALLBACK MemoProc(HWND h, UINT msg, WPARAM w, LPARAM l, UINT_PTR id, DWORD_PTR) {
    switch (msg) {
        case WM_GETDLGCODE: {
            LRESULT code = ::DefSubclassProc(h, msg, w, l) & ~static_cast<LRESULT>(DLGC_HASSETSEL);
            const MSG* key = reinterpret_cast<const MSG*>(l);
            if (key && key->message == WM_KEYDOWN &&
                ((key->wParam == VK_TAB && !(::GetKeyState(VK_CONTROL) & 0x8000)) || key->wParam == VK_ESCAPE))
                code &= ~static_cast<LRESULT>(DLGC_WANTALLKEYS | DLGC_WANTTAB);
            return code;
        }
        case WM_KEYDOWN:
            if (w == VK_ESCAPE) return 0;
            break;
        case WM_NCDESTROY:
            ::RemoveWindowSubclass(h, MemoProc, id);
            break;
        default:
            break;
    }
    return ::DefSubclassProc(h, msg, w, l);
}

// The window's outer size for a client area of width x height at a DPI, with the frame that
// Windows gives a window of this style at that DPI (Windows 10 1607 and later; before, frames do
// not follow a window's DPI, and the system's serve).
SIZE OuterSize(HWND window, int width, int height, int dpi) {
    using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    static const AdjustForDpiFn adjustForDpi = User32Function<AdjustForDpiFn>("AdjustWindowRectExForDpi");
    RECT r{0, 0, width, height};
    const auto style = static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_STYLE));
    const auto exStyle = static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_EXSTYLE));
    if (!adjustForDpi || !adjustForDpi(&r, style, FALSE, exStyle, static_cast<UINT>(dpi)))
        ::AdjustWindowRectEx(&r, style, FALSE, exStyle);
    return SIZE{r.right - r.left, r.bottom - r.top};
}

LRESULT CALLBACK FormProc(HWND h, UINT msg, WPARAM w, LPARAM l);

void RegisterFormClass() {
    static const bool registered = [] {
        INITCOMMONCONTROLSEX controls{};
        controls.dwSize = sizeof controls;
        controls.dwICC = ICC_PROGRESS_CLASS;
        ::InitCommonControlsEx(&controls);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = FormProc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        wc.hIcon = ::LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
        wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
        wc.lpszClassName = kFormClass;
        return ::RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
}

}  // namespace

struct WinBackend::Impl {
    enum class Kind { Button, Memo, Label, Bar };
    struct Mirror {
        TControl* control = nullptr;
        HWND hwnd = nullptr;  // null once the window is gone
        Kind kind = Kind::Button;
        int shownLines = 0;  // memo: the lines the edit control shows
    };

    explicit Impl(WinBackend& o) : owner(o) {}

    WinBackend& owner;
    TForm* form = nullptr;
    HWND window = nullptr;
    HWND lastFocus = nullptr;
    bool sessionEndReasonShown = false;
    HFONT font = nullptr;
    int dpi = kDesignDpi;
    int askedDpi = 0;  // the DPI that WM_GETDPISCALEDSIZE was last answered for
    std::vector<std::unique_ptr<Mirror>> mirrors;
    bool updating = false;  // our own change of a control: not the user's edit
    bool quit = false;      // WM_QUIT came: the application ends

    int Scale(int v) const { return ::MulDiv(v, dpi, kDesignDpi); }
    SIZE DesignOuterSize(int atDpi) const {
        return OuterSize(window, ::MulDiv(form->ClientWidth, atDpi, kDesignDpi),
                         ::MulDiv(form->ClientHeight, atDpi, kDesignDpi), atDpi);
    }

    Mirror* Find(HWND h) {
        for (auto& m : mirrors)
            if (m->hwnd && m->hwnd == h) return m.get();
        return nullptr;
    }

    void Create(TForm& f);
    HWND CreateControl(Mirror& m, int index);
    void FitClientArea();
    SIZE FittedOuterSize() const;
    void Layout();
    void ApplyFont();
    void Sync(Mirror& m);
    void SyncMemo(Mirror& m);
    void MemoEdited(Mirror& m);
    void RestoreFocus();
    void RunChanged();
    void DpiChanged(HWND h, int newDpi, const RECT* suggested);
    bool Handle(HWND h, UINT msg, WPARAM w, LPARAM l, LRESULT& result);
    void Deliver(MSG& msg);
    void DestroyNative();
};

namespace {

LRESULT CALLBACK FormProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(l);
        ::SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* impl = reinterpret_cast<WinBackend::Impl*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
    if (!impl) return ::DefWindowProcW(h, msg, w, l);
    // Nothing may leave a window procedure: Windows' frames between here and the loop know no
    // C++ exceptions.
    try {
        LRESULT result = 0;
        if (impl->Handle(h, msg, w, l, result)) return result;
    } catch (...) {
        impl->owner.HandleException(std::current_exception());
        return 0;
    }
    return ::DefWindowProcW(h, msg, w, l);
}

}  // namespace

void WinBackend::Impl::Create(TForm& f) {
    RegisterFormClass();
    DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_CLIPCHILDREN;
    if (f.Resizable) style |= WS_THICKFRAME;
    // A first guess at the outer size; FitClientArea makes the client area exact at the
    // window's own DPI.
    dpi = SystemDpi();
    RECT outer{0, 0, Scale(f.ClientWidth), Scale(f.ClientHeight)};
    ::AdjustWindowRectEx(&outer, style, FALSE, 0);
    form = &f;
    window = ::CreateWindowExW(0, kFormClass, W(f.Caption()), style, CW_USEDEFAULT, CW_USEDEFAULT,
                               outer.right - outer.left, outer.bottom - outer.top, nullptr, nullptr,
                               ::GetModuleHandleW(nullptr), this);
    if (!window) {
        form = nullptr;
        throw Exception(u"The window could not be created");
    }
    dpi = WindowDpi(window);
    font = MakeFont(dpi);

    int index = 0;
    for (TControl* c : f.Controls) {
        auto m = std::make_unique<Mirror>();
        m->control = c;
        if (dynamic_cast<TButton*>(c)) {
            m->kind = Kind::Button;
        } else if (dynamic_cast<TMemo*>(c)) {
            m->kind = Kind::Memo;
        } else if (dynamic_cast<TLabel*>(c)) {
            m->kind = Kind::Label;
        } else if (dynamic_cast<TProgressBar*>(c)) {
            m->kind = Kind::Bar;
        } else {
            continue;
        }
        if (!CreateControl(*m, index++)) continue;
        Mirror* mirror = m.get();
        c->OnChanged = [this, mirror, previous = c->OnChanged] {
            if (previous) previous();
            if (mirror->hwnd) Sync(*mirror);
        };
        mirrors.push_back(std::move(m));
    }

    // The tab order is the children's z-order: those with a place in it first, by that place.
    std::vector<Mirror*> tabbed;
    for (auto& m : mirrors)
        if (m->control->TabOrder >= 0) tabbed.push_back(m.get());
    std::stable_sort(tabbed.begin(), tabbed.end(),
                     [](const Mirror* a, const Mirror* b) { return a->control->TabOrder < b->control->TabOrder; });
    HWND after = HWND_TOP;
    for (Mirror* m : tabbed) {
        ::SetWindowPos(m->hwnd, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        after = m->hwnd;
    }

    f.OnRunChanged = [this, previous = f.OnRunChanged] {
        if (previous) previous();
        RunChanged();
    };
    f.OnClosed = [this, previous = f.OnClosed] {
        if (previous) previous();
        // Hidden now, destroyed once the loop is left: the close may come from inside one of
        // the window's own handlers (a deferred close at the end of a click).
        if (window) ::ShowWindow(window, SW_HIDE);
    };
    FitClientArea();
    Layout();
}

HWND WinBackend::Impl::CreateControl(Mirror& m, int index) {
    const wchar_t* cls = nullptr;
    DWORD style = WS_CHILD | WS_VISIBLE;
    DWORD exStyle = 0;
    std::u16string text;
    TControl& c = *m.control;
    switch (m.kind) {
        case Kind::Button: {
            const auto& b = static_cast<TButton&>(c);
            cls = L"BUTTON";
            style |= BS_PUSHBUTTON | WS_TABSTOP;
            if (!b.Enabled()) style |= WS_DISABLED;
            text = b.Text();
            break;
        }
        case Kind::Memo: {
            const auto& memo = static_cast<TMemo&>(c);
            cls = L"EDIT";
            // Not read-only: the user can type. Long lines wrap; the log scrolls vertically.
            style |= WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN;
            exStyle = WS_EX_CLIENTEDGE;
            text = JoinLines(memo.Lines.All());
            m.shownLines = memo.Lines.Count();
            break;
        }
        case Kind::Label: {
            const auto& l = static_cast<TLabel&>(c);
            cls = L"STATIC";
            style |= SS_NOPREFIX;
            if (l.CenterHorizontally) {
                style |= SS_CENTER;
            } else {
                style |= l.WordWrap ? SS_LEFT : SS_LEFTNOWORDWRAP;
            }
            // A label keeps its place in the tab order (the z-order) but never takes the focus.
            text = l.Text();
            break;
        }
        case Kind::Bar:
            cls = PROGRESS_CLASSW;
            break;
    }
    const Bounds& b = c.Bounds_;
    m.hwnd = ::CreateWindowExW(exStyle, cls, W(text), style, Scale(b.Left), Scale(b.Top), Scale(b.Width),
                               Scale(b.Height), window,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstControlId + index)),
                               ::GetModuleHandleW(nullptr), nullptr);
    if (!m.hwnd) return nullptr;
    ::SendMessageW(m.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    if (m.kind == Kind::Memo) {
        // No cap on the log's length but the control's own maximum.
        ::SendMessageW(m.hwnd, EM_SETLIMITTEXT, 0, 0);
        ::SetWindowSubclass(m.hwnd, MemoProc, kMemoSubclass, 0);
    }
    if (m.kind == Kind::Bar) Sync(m);
    return m.hwnd;
}

// The client area at its design size, whatever the border and caption take at this DPI.
void WinBackend::Impl::FitClientArea() {
    const SIZE size = FittedOuterSize();
    ::SetWindowPos(window, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The outer size whose client area is the design size at the window's DPI, with the frame the
// window has now.
SIZE WinBackend::Impl::FittedOuterSize() const {
    RECT outer{}, client{};
    ::GetWindowRect(window, &outer);
    ::GetClientRect(window, &client);
    return SIZE{Scale(form->ClientWidth) + (outer.right - outer.left) - client.right,
                Scale(form->ClientHeight) + (outer.bottom - outer.top) - client.bottom};
}

// Every size the client area takes lays the controls out anew from their design places.
void WinBackend::Impl::Layout() {
    if (!window || !form) return;
    RECT client{};
    ::GetClientRect(window, &client);
    const int designWidth = Scale(form->ClientWidth), designHeight = Scale(form->ClientHeight);
    for (auto& m : mirrors) {
        if (!m->hwnd) continue;
        const Bounds& d = m->control->Bounds_;
        const Bounds design{Scale(d.Left), Scale(d.Top), Scale(d.Width), Scale(d.Height)};
        const Bounds b = AnchoredBounds(design, m->control->Anchors_, designWidth, designHeight, client.right, client.bottom);
        ::SetWindowPos(m->hwnd, nullptr, b.Left, b.Top, b.Width, b.Height, SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

void WinBackend::Impl::ApplyFont() {
    const HFONT old = font;
    font = MakeFont(dpi);
    for (auto& m : mirrors)
        if (m->hwnd) ::SendMessageW(m->hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    if (old) ::DeleteObject(old);
}

void WinBackend::Impl::Sync(Mirror& m) {
    updating = true;
    switch (m.kind) {
        case Kind::Button: {
            const auto& b = static_cast<TButton&>(*m.control);
            if (TextOf(m.hwnd) != b.Text()) ::SetWindowTextW(m.hwnd, W(b.Text()));
            // A disabled button takes no keys; while it stays so the window holds the focus it
            // had, where keys go nowhere, and gives it back on activation (RestoreFocus).
            const bool losesFocus = !b.Enabled() && ::GetFocus() == m.hwnd;
            if (losesFocus) lastFocus = m.hwnd;
            ::EnableWindow(m.hwnd, b.Enabled() ? TRUE : FALSE);
            if (losesFocus) ::SetFocus(window);
            break;
        }
        case Kind::Label: {
            const auto& l = static_cast<TLabel&>(*m.control);
            if (TextOf(m.hwnd) != l.Text()) ::SetWindowTextW(m.hwnd, W(l.Text()));
            break;
        }
        case Kind::Bar: {
            const auto& p = static_cast<TProgressBar&>(*m.control);
            const double lo = p.Min(), hi = p.Max() > p.Min() ? p.Max() : p.Min();
            double v = p.Value();
            if (!(v >= lo)) v = lo;  // also a value that is not a number
            if (v > hi) v = hi;
            ::SendMessageW(m.hwnd, PBM_SETRANGE32, static_cast<WPARAM>(std::lround(lo * kBarScale)),
                           static_cast<LPARAM>(std::lround(hi * kBarScale)));
            ::SendMessageW(m.hwnd, PBM_SETPOS, static_cast<WPARAM>(std::lround(v * kBarScale)), 0);
            break;
        }
        case Kind::Memo:
            SyncMemo(m);
            break;
    }
    updating = false;
}

void WinBackend::Impl::SyncMemo(Mirror& m) {
    const auto& memo = static_cast<TMemo&>(*m.control);
    const HWND h = m.hwnd;
    switch (memo.LastChange) {
        case TMemo::Change::Cleared:
            ::SetWindowTextW(h, L"");
            m.shownLines = 0;
            break;
        case TMemo::Change::LineAdded: {
            // A change notice can come twice for one line (the caret move after it is one
            // more): only lines not shown yet go in, at the end.
            if (m.shownLines >= memo.Lines.Count()) break;
            DWORD selStart = 0, selEnd = 0;
            ::SendMessageW(h, EM_GETSEL, reinterpret_cast<WPARAM>(&selStart), reinterpret_cast<LPARAM>(&selEnd));
            std::u16string more;
            for (int i = m.shownLines; i < memo.Lines.Count(); ++i) {
                if (i > 0) more += u"\r\n";
                more += memo.Lines[i];
            }
            const int end = ::GetWindowTextLengthW(h);
            ::SendMessageW(h, EM_SETSEL, static_cast<WPARAM>(end), static_cast<LPARAM>(end));
            ::SendMessageW(h, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(W(more)));
            // Adding a line does not move the user's caret; GoToTextEnd does.
            ::SendMessageW(h, EM_SETSEL, selStart, static_cast<LPARAM>(selEnd));
            m.shownLines = memo.Lines.Count();
            break;
        }
        case TMemo::Change::Replaced:
            m.shownLines = memo.Lines.Count();  // the control already shows the user's edit
            break;
    }
    if (memo.CaretAtEnd()) {
        const int end = ::GetWindowTextLengthW(h);
        ::SendMessageW(h, EM_SETSEL, static_cast<WPARAM>(end), static_cast<LPARAM>(end));
        ::SendMessageW(h, EM_SCROLLCARET, 0, 0);
    }
}

void WinBackend::Impl::MemoEdited(Mirror& m) {
    auto& memo = static_cast<TMemo&>(*m.control);
    std::vector<std::u16string> lines = SplitLines(TextOf(m.hwnd));
    owner.Dispatch([&memo, &lines] { memo.UserEdited(std::move(lines)); });
}

// The window got the focus (activated, say): it goes on to the control that had it last. While
// that control is disabled (its run goes on) the window itself keeps it, so no key reaches
// another control that the user did not put the focus on.
void WinBackend::Impl::RestoreFocus() {
    HWND target = lastFocus;
    if (!target || !::IsWindow(target) || !::IsChild(window, target))
        target = ::GetNextDlgTabItem(window, nullptr, FALSE);
    if (target && ::IsWindowEnabled(target)) {
        ::SetFocus(target);
    } else if (::GetFocus() != window) {
        ::SetFocus(window);
    }
}

// While the form says a run goes on, the session's end is refused (WM_QUERYENDSESSION) and
// Windows shows the form's reason beside the refusal. Should Windows not take the reason, the
// refusal holds all the same, without it.
void WinBackend::Impl::RunChanged() {
    if (!window || !form) return;
    if (sessionEndReasonShown) {
        ::ShutdownBlockReasonDestroy(window);
        sessionEndReasonShown = false;
    }
    if (form->RunGoesOn())
        sessionEndReasonShown = ::ShutdownBlockReasonCreate(window, W(form->SessionEndReason())) != FALSE;
}

// Windows 10 1703 and later ask for the window's size at the new DPI first (WM_GETDPISCALEDSIZE),
// so the rectangle it suggests then is already the design size at that DPI and is taken as it is:
// a second resize could move the window back across the monitor's edge and start another change.
// A Windows that does not ask suggests the whole window scaled, frame and all; the window then
// takes the design size at the new DPI around the suggestion's centre, in one move too.
void WinBackend::Impl::DpiChanged(HWND h, int newDpi, const RECT* suggested) {
    const bool asked = askedDpi == newDpi;
    askedDpi = 0;
    dpi = newDpi;
    ApplyFont();
    if (::IsZoomed(h) || ::IsIconic(h)) {
        // The restored window has the design size at the new DPI too.
        WINDOWPLACEMENT placement{};
        placement.length = sizeof placement;
        if (::GetWindowPlacement(h, &placement)) {
            const SIZE size = DesignOuterSize(dpi);
            placement.rcNormalPosition.right = placement.rcNormalPosition.left + size.cx;
            placement.rcNormalPosition.bottom = placement.rcNormalPosition.top + size.cy;
            // The show command read back (minimized, maximized) would activate the window: a DPI
            // change of a window in the background must leave the foreground where it is.
            placement.showCmd = SW_SHOWNA;
            ::SetWindowPlacement(h, &placement);
        }
        if (suggested && ::IsZoomed(h))
            ::SetWindowPos(h, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                           suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
    } else if (suggested && asked) {
        ::SetWindowPos(h, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
    } else if (suggested) {
        // Such a Windows scales no frame by a window's DPI: the frame is what the window has.
        const SIZE size = FittedOuterSize();
        const int left = (suggested->left + suggested->right - size.cx) / 2;
        const int top = (suggested->top + suggested->bottom - size.cy) / 2;
        ::SetWindowPos(h, nullptr, left, top, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    Layout();
}

bool WinBackend::Impl::Handle(HWND h, UINT msg, WPARAM w, LPARAM l, LRESULT& result) {
    result = 0;
    switch (msg) {
        case WM_COMMAND: {
            Mirror* m = Find(reinterpret_cast<HWND>(l));
            if (!m || !form) return true;
            const UINT code = HIWORD(w);
            if (m->kind == Kind::Button && code == BN_CLICKED) {
                owner.DispatchClick(static_cast<TButton&>(*m->control));
            } else if (m->kind == Kind::Memo && code == EN_CHANGE && !updating) {
                MemoEdited(*m);
            }
            return true;
        }
        case DM_GETDEFID: {
            // Enter presses the focused button, as Space does: the dialog keys ask the window
            // for its default button, and outside a dialog there is none but this one.
            Mirror* m = Find(::GetFocus());
            if (m && m->kind == Kind::Button)
                result = MAKELRESULT(::GetDlgCtrlID(m->hwnd), DC_HASDEFID);
            return true;
        }
        case WM_QUERYENDSESSION:
            // The window's own close waits for the run's end; the session's end cannot wait.
            result = form && form->RunGoesOn() ? FALSE : TRUE;
            return true;
        case WM_CLOSE:
            // The form decides: it closes now, or later when it says so (FinishClose).
            if (form) {
                TForm* f = form;
                owner.Dispatch([f] { f->Close(); });
            }
            return true;
        case WM_SIZE:
            if (w != SIZE_MINIMIZED) Layout();
            return true;
        case WM_ACTIVATE:
            if (LOWORD(w) == WA_INACTIVE) {
                const HWND focus = ::GetFocus();
                if (focus && ::IsChild(h, focus)) lastFocus = focus;
            } else if (!HIWORD(w)) {
                RestoreFocus();
            }
            return true;
        case WM_SETFOCUS:
            RestoreFocus();
            return true;
        case kWmGetDpiScaledSize: {
            auto* size = reinterpret_cast<SIZE*>(l);
            const int newDpi = static_cast<int>(w);
            if (!size || newDpi <= 0 || !form) return false;
            *size = DesignOuterSize(newDpi);
            askedDpi = newDpi;
            result = TRUE;
            return true;
        }
        case kWmDpiChanged:
            DpiChanged(h, LOWORD(w) > 0 ? LOWORD(w) : kDesignDpi, reinterpret_cast<const RECT*>(l));
            return true;
        default:
            return false;
    }
}

void WinBackend::Impl::Deliver(MSG& msg) {
    // A held Enter presses the button once: its repeats (the key was down already) would press it
    // again once a run ends, or start one when the focus comes back to the button. In the memo the
    // user types, and a held key repeats there as anywhere.
    if (window && msg.message == WM_KEYDOWN && msg.wParam == VK_RETURN && (msg.lParam & (1L << 30))) {
        const Mirror* focus = Find(::GetFocus());
        if (!focus || focus->kind != Kind::Memo) return;
    }
    // Tab, Shift+Tab and the arrow keys move the focus between the controls, as in a dialog.
    if (window && ::IsDialogMessageW(window, &msg)) return;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
}

void WinBackend::Impl::DestroyNative() {
    if (!window) return;
    const HWND h = window;
    // From here on no message reaches the form, and no change of a control reaches a window.
    if (sessionEndReasonShown) ::ShutdownBlockReasonDestroy(h);
    sessionEndReasonShown = false;
    form = nullptr;
    window = nullptr;
    lastFocus = nullptr;
    for (auto& m : mirrors) m->hwnd = nullptr;
    ::DestroyWindow(h);
    if (font) ::DeleteObject(font);
    font = nullptr;
}

WinBackend::WinBackend() : impl_(std::make_unique<Impl>(*this)) {}

WinBackend::~WinBackend() { impl_->DestroyNative(); }

void WinBackend::Initialize() { RegisterFormClass(); }

void WinBackend::ShowMainForm(TForm& form) {
    if (impl_->window) return;
    impl_->Create(form);
    ::ShowWindow(impl_->window, SW_SHOW);
    ::UpdateWindow(impl_->window);
}

void WinBackend::Run(TForm& form) {
    Impl& impl = *impl_;
    while (impl.window && !form.Closed() && !impl.quit) {
        MSG msg;
        const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            impl.quit = true;  // WM_QUIT: the application ends
            break;
        }
        if (got == -1) break;
        impl.Deliver(msg);
    }
    if (form.Closed()) impl.DestroyNative();
}

void WinBackend::ProcessMessages() {
    Impl& impl = *impl_;
    MSG msg;
    while (!impl.quit && ::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            impl.quit = true;  // Run leaves its loop when the handler that called us returns
            break;
        }
        impl.Deliver(msg);
    }
}

void WinBackend::ShowException(const Exception& e) {
    if (OnException) OnException(e.Message());
    if (!ModalExceptions) return;
    const HWND owner = impl_->window && ::IsWindowVisible(impl_->window) ? impl_->window : nullptr;
    ::MessageBoxW(owner, W(e.Message()), nullptr, MB_OK | MB_ICONERROR);
}

TControl* WinBackend::FocusedControl() const {
    const Impl& impl = *impl_;
    if (!impl.window) return nullptr;
    // An inactive window gets back the focus it had when it was left.
    const HWND focus = ::GetActiveWindow() == impl.window ? ::GetFocus() : impl.lastFocus;
    for (const auto& m : impl.mirrors)
        if (m->hwnd && m->hwnd == focus) return m->control;
    return nullptr;
}

void WinBackend::FocusControl(TControl& control) {
    Impl& impl = *impl_;
    if (!impl.window) return;
    for (const auto& m : impl.mirrors) {
        if (m->control != &control || !m->hwnd || !::IsWindowEnabled(m->hwnd) || m->kind == Impl::Kind::Label ||
            m->kind == Impl::Kind::Bar)
            continue;
        if (::GetActiveWindow() == impl.window) {
            ::SetFocus(m->hwnd);
        } else {
            impl.lastFocus = m->hwnd;  // activation brings it back (WM_ACTIVATE)
        }
    }
}

bool WinBackend::SessionEndReasonShown() const { return impl_->sessionEndReasonShown; }

void* WinBackend::Window() const { return impl_->window; }

void* WinBackend::ControlWindow(const TControl& control) const {
    for (auto& m : impl_->mirrors)
        if (m->control == &control && m->hwnd) return m->hwnd;
    return nullptr;
}

void WinBackend::DestroyWindow() { impl_->DestroyNative(); }

}  // namespace framework
