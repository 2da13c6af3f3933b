#include <gtest/gtest.h>

#include "framework/Framework.h"
#include "framework/Utf.h"
#include "framework/headless/HeadlessBackend.h"

using namespace framework;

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

TEST(Utf, RoundTripsSwedishAndAstralText) {
    const std::u16string s = u"Inget svar från enhet, Kunde ej göra en flush \U0001F600";
    EXPECT_EQ(FromUtf8(ToUtf8(s)), s);
    EXPECT_EQ(ToUtf8(u"å"), "\xC3\xA5");
}
