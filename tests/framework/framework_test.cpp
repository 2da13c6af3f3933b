#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <utility>
#include <vector>
#include <stdexcept>
#include <string>

#include "framework/Framework.h"
#include "framework/Utf.h"
#include "framework/headless/HeadlessBackend.h"

using namespace framework;

namespace framework {
void PrintTo(const Bounds& b, std::ostream* os) {
    *os << b.Left << ", " << b.Top << ", " << b.Width << " x " << b.Height;
}
}  // namespace framework

TEST(Memo, EveryChangeRunsChangeTracking) {
    TMemo memo;
    int tracked = 0;
    memo.OnChangeTracking = [&] {
        ++tracked;
        memo.GoToTextEnd();
    };
    memo.Lines.Add(u"one");
    memo.Lines.Add(u"two");
    EXPECT_TRUE(memo.CaretAtEnd());
    memo.Lines.Clear();
    memo.UserEdited({u"typed"});
    EXPECT_EQ(tracked, 4);
    ASSERT_EQ(memo.Lines.Count(), 1);
    EXPECT_EQ(memo.Lines[0], u"typed");
}

TEST(Button, DisabledButtonIgnoresClicks) {
    TButton b;
    int clicks = 0;
    b.OnClick = [&] { ++clicks; };
    b.Click();
    b.SetEnabled(false);
    b.Click();
    EXPECT_EQ(clicks, 1);
}

namespace {
struct DeferringForm : TForm {
    bool busy = false;
    bool CloseDeferred() const override { return busy; }
};
}  // namespace

TEST(Form, CloseCanBeDeferredUntilTheWindowFinishesIt) {
    DeferringForm f;
    int onClose = 0, onClosed = 0;
    f.OnClose = [&](TCloseAction&) { ++onClose; };
    f.OnClosed = [&] { ++onClosed; };
    f.busy = true;
    f.Close();
    EXPECT_FALSE(f.Closed());
    EXPECT_TRUE(f.ClosePending());
    f.Close();  // a second request while pending changes nothing
    EXPECT_EQ(onClose, 1);
    f.FinishClose();
    EXPECT_TRUE(f.Closed());
    EXPECT_EQ(onClosed, 1);
}

TEST(Headless, ProcessMessagesRunsOnlyWhatWasQueuedBefore) {
    HeadlessBackend backend;
    TApplication app(backend);
    int ran = 0;
    backend.Post([&] {
        ++ran;
        backend.Post([&] { ++ran; });
    });
    app.ProcessMessages();
    EXPECT_EQ(ran, 1);
    app.ProcessMessages();
    EXPECT_EQ(ran, 2);
}

TEST(Headless, ShowExceptionReportsTheMessage) {
    HeadlessBackend backend;
    std::u16string seen = u"unset";
    backend.OnException = [&](const std::u16string& m) { seen = m; };
    TApplication app(backend);
    app.ShowException(Exception(u""));
    EXPECT_EQ(seen, u"");
    EXPECT_EQ(backend.ShownExceptions().size(), 1u);
}

TEST(Headless, WhatQueuedWorkRaisesIsShownAndTheRestStillRuns) {
    HeadlessBackend backend;
    backend.OnException = [](const std::u16string&) {};
    int ran = 0;
    backend.Post([] { throw Exception(u"Inget svar från enhet"); });
    backend.Post([] { throw std::runtime_error("not for the user's eyes"); });
    backend.Post([] { throw 42; });
    backend.Post([&] { ++ran; });
    backend.ProcessMessages();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(backend.ShownExceptions(), (std::vector<std::u16string>{u"Inget svar från enhet", u"", u""}));

    // Nor may a report that fails itself leave the loop.
    backend.OnException = [](const std::u16string&) { throw std::runtime_error("dialog failed"); };
    backend.Post([] { throw Exception(u"x"); });
    backend.Post([&] { ++ran; });
    EXPECT_NO_THROW(backend.ProcessMessages());
    EXPECT_EQ(ran, 2);
}

namespace {
// A window's keyboard focus as the backends keep it: a button that is disabled while it holds
// the focus leaves it with the window, on no control.
struct FocusBackend : HeadlessBackend {
    TControl* focus = nullptr;
    TControl* FocusedControl() const override { return focus; }
    void FocusControl(TControl& c) override { focus = &c; }
};

struct FocusCase {
    const char* name;
    bool startOnButton;                           // else the memo has the focus when the click comes
    std::function<void(FocusBackend&, TMemo&)> during;  // what the user does while the handler runs
    bool endOnMemo;                               // else on the button
};
}  // namespace

// After a click's handler, the focus is back where it was when the click came, unless the user
// put it on a control meanwhile: as left, it stays.
TEST(Click, TheFocusComesBackUnlessTheUserPutItOnAControlMeanwhile) {
    const FocusCase cases[] = {
        {"the run takes the focus from the button", true, nullptr, false},
        {"the user clicks into the memo during the run", true, [](FocusBackend& b, TMemo& m) { b.focus = &m; }, true},
        {"a click by mouse while the memo had the focus", false, nullptr, true},
    };
    for (const FocusCase& c : cases) {
        SCOPED_TRACE(c.name);
        FocusBackend backend;
        TButton button;
        TMemo memo;
        backend.focus = c.startOnButton ? static_cast<TControl*>(&button) : &memo;
        button.OnChanged = [&] {
            if (!button.Enabled() && backend.focus == &button) backend.focus = nullptr;
        };
        bool ran = false;
        button.OnClick = [&] {
            ran = true;
            button.SetEnabled(false);
            if (!c.startOnButton) backend.focus = nullptr;  // a mouse click left it on no control
            if (c.during) c.during(backend, memo);
            button.SetEnabled(true);
        };
        backend.DispatchClick(button);
        EXPECT_TRUE(ran);
        EXPECT_EQ(backend.focus, c.endOnMemo ? static_cast<TControl*>(&memo) : &button);
    }
}

// What the handler raises is shown, and the focus comes back all the same.
TEST(Click, AHandlerThatRaisesStillGetsTheFocusBack) {
    FocusBackend backend;
    backend.OnException = [](const std::u16string&) {};
    TButton button;
    backend.focus = &button;
    button.OnClick = [&] {
        backend.focus = nullptr;
        throw Exception(u"Inget svar från enhet");
    };
    backend.DispatchClick(button);
    EXPECT_EQ(backend.focus, &button);
    EXPECT_EQ(backend.ShownExceptions(), (std::vector<std::u16string>{u"Inget svar från enhet"}));
}

// A run tells the backend that the session's end must wait, and what it shows meanwhile.
TEST(Form, ARunCarriesTheReasonTheSessionEndShows) {
    TForm f;
    std::vector<std::pair<bool, std::u16string>> told;
    f.OnRunChanged = [&] { told.emplace_back(f.RunGoesOn(), f.SessionEndReason()); };
    EXPECT_FALSE(f.RunGoesOn());
    f.BeginRun(u"reason");
    f.EndRun();
    EXPECT_EQ(told, (std::vector<std::pair<bool, std::u16string>>{{true, u"reason"}, {false, u""}}));
}

// A control designed in a 100 x 80 client area, laid out in 130 x 60: 30 wider, 20 lower.
struct AnchorCase {
    const char* name;
    Anchors anchors;
    Bounds expected;
};

TEST(Anchors, EachAnchoredEdgeKeepsItsDistanceToTheClientEdge) {
    const Bounds design{10, 20, 50, 30};
    const AnchorCase cases[] = {
        {"left top", {true, true, false, false}, {10, 20, 50, 30}},
        {"left top right", {true, true, true, false}, {10, 20, 80, 30}},
        {"top right", {false, true, true, false}, {40, 20, 50, 30}},
        {"left bottom", {true, false, false, true}, {10, 0, 50, 30}},
        {"all four", {true, true, true, true}, {10, 20, 80, 10}},
        {"none", {false, false, false, false}, {10, 20, 50, 30}},
    };
    for (const AnchorCase& c : cases) {
        EXPECT_EQ(AnchoredBounds(design, c.anchors, 100, 80, 130, 60), c.expected) << c.name;
        EXPECT_EQ(AnchoredBounds(design, c.anchors, 100, 80, 100, 80), design) << c.name << ": the design size";
    }
    // A client area too small for a stretched control leaves it empty, never negative.
    EXPECT_EQ(AnchoredBounds(design, {true, true, true, true}, 100, 80, 40, 40), (Bounds{10, 20, 0, 0}));
}

TEST(Utf, RoundTripsSwedishAndAstralText) {
    const std::u16string s = u"Inget svar från enhet, Kunde ej göra en flush \U0001F600";
    EXPECT_EQ(FromUtf8(ToUtf8(s)), s);
    EXPECT_EQ(ToUtf8(u"å"), "\xC3\xA5");
}
