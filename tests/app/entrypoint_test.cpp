// The entry point's start-up and its exception rules, on the headless framework.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "AppBench.h"
#include "app/EntryPoint.h"
#include "framework/headless/HeadlessBackend.h"

namespace {

// The headless loop, with a way to make its start-up throw.
class Backend : public framework::HeadlessBackend {
public:
    // A do-nothing report handler means exceptions are only recorded in ShownExceptions.
    Backend() { OnException = [](const std::u16string&) {}; }
    // The base Initialize is not called, so start-up does nothing here unless onInitialize throws.
    void Initialize() override {
        if (onInitialize) onInitialize();
    }
    void ShowMainForm(framework::TForm& form) override {
        ++shows;
        framework::HeadlessBackend::ShowMainForm(form);
    }
    std::function<void()> onInitialize;
    int shows = 0;
};

// Members are built in declaration order. The bench comes before the pump and the bundle that use
// its clock, and the backend comes before the application built on it.
struct Program {
    explicit Program(const app::DemoOptions& options = {}) : bench(options) {}
    apptest::Bench bench;
    Backend backend;
    framework::TApplication application{backend};
    apptest::ClockedPump pump{bench.clock, &application};
    platform::Platform bundle = bench.Bundle(pump);

    // The factory captures this, so the Program must outlive every form it makes.
    app::Form1Factory Factory() {
        return [this] { return std::make_unique<TForm1>(bundle, bench.targets); };
    }
};

TEST(EntryPoint, RunsTheWindowUntilItClosesAndReturnsZero) {
    Program p;
    TForm1* seen = nullptr;
    // The hook gets the form after it is created and before it is shown, and the posted Close then
    // ends the loop.
    const int code = app::WinMain(p.application, p.Factory(), [&](TForm1& form) {
        seen = &form;
        EXPECT_EQ(p.backend.shows, 0) << "the hook runs before the window is shown";
        p.backend.Post([&form] { form.Close(); });
    });
    EXPECT_EQ(code, 0);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(app::Form1, seen);
    EXPECT_EQ(p.application.MainForm(), seen);
    EXPECT_EQ(p.backend.shows, 1);
    EXPECT_TRUE(seen->Closed());
    // Device is null after the close, and no port was ever opened, so starting and closing never
    // touched the serial line.
    EXPECT_EQ(seen->Device, nullptr) << "closing the window destroys the device object";
    EXPECT_TRUE(p.backend.ShownExceptions().empty());
    EXPECT_EQ(p.bench.serial.CreateFileCalls(), 0) << "starting and closing opens no port";
}

// Where start-up throws, and what.
enum class Where { Initialize, CreateForm };
enum class What { Framework, Standard, NotAnException };

struct ThrowCase {
    Where where;
    What what;
    std::u16string shown;
};

class EntryPointThrows : public testing::TestWithParam<ThrowCase> {};

// Names feed both test names and PrintTo; "Unknown" covers a value outside the enum.
std::string Name(What what) {
    switch (what) {
        case What::Framework: return "Framework";
        case What::Standard: return "Standard";
        case What::NotAnException: return "NotAnException";
    }
    return "Unknown";
}

[[noreturn]] void Throw(What what) {
    switch (what) {
        case What::Framework:
            throw framework::Exception(u"Inget svar från enhet");
        case What::Standard:
            throw std::runtime_error("not for the user's eyes");
        case What::NotAnException:
            throw 42;
    }
    // This is reached only for a value outside the enum.
    throw 0;
}

// Wherever start-up throws, WinMain returns 0 and exactly one exception is shown. A framework
// exception shows its own message, while a standard exception or a thrown int shows empty text.
// The runtime_error's message never reaches the user.
TEST_P(EntryPointThrows, ShowsOneFrameworkExceptionAndReturnsZero) {
    const ThrowCase& c = GetParam();
    Program p;
    if (c.where == Where::Initialize) p.backend.onInitialize = [&] { Throw(c.what); };
    app::Form1Factory factory = p.Factory();
    // The throwing factory replaces the working one, so no form is ever made.
    if (c.where == Where::CreateForm) factory = [&]() -> std::unique_ptr<TForm1> { Throw(c.what); };
    const int code = app::WinMain(p.application, factory, [&](TForm1& form) { p.backend.Post([&form] { form.Close(); }); });
    EXPECT_EQ(code, 0);
    ASSERT_EQ(p.backend.ShownExceptions().size(), 1u);
    EXPECT_EQ(p.backend.ShownExceptions()[0], c.shown);
}

// Printed as its case, not as the bytes of the struct.
void PrintTo(const ThrowCase& c, std::ostream* os) {
    *os << (c.where == Where::Initialize ? "Initialize" : "CreateForm") << Name(c.what);
}

INSTANTIATE_TEST_SUITE_P(
    StartUp, EntryPointThrows,
    testing::Values(ThrowCase{Where::Initialize, What::Framework, u"Inget svar från enhet"},
                    ThrowCase{Where::Initialize, What::Standard, u""},
                    ThrowCase{Where::CreateForm, What::Framework, u"Inget svar från enhet"},
                    ThrowCase{Where::CreateForm, What::Standard, u""},
                    ThrowCase{Where::CreateForm, What::NotAnException, u""}),
    [](const testing::TestParamInfo<ThrowCase>& info) {
        // The names join where and what, such as "CreateFormStandard".
        return (info.param.where == Where::Initialize ? "Initialize" : "CreateForm") + Name(info.param.what);
    });

// What a handler raises while the loop runs stays with the loop: it is shown as the framework
// shows it, and the window goes on.
struct HandlerCase {
    What what;
    std::u16string shown;
};

class HandlerThrows : public testing::TestWithParam<HandlerCase> {};

TEST_P(HandlerThrows, IsShownAndTheWindowGoesOn) {
    const HandlerCase& c = GetParam();
    app::DemoOptions noUnit;
    noUnit.fault = app::DemoFault::NoUnit;
    Program p(noUnit);
    TForm1* form = nullptr;
    // NoUnit makes the click's procedure end quickly with its two log lines.
    const int code = app::WinMain(p.application, p.Factory(), [&](TForm1& created) {
        form = &created;
        // The window's own handler raises for the user's first edit of the memo.
        auto tracking = created.Memo1.OnChangeTracking;
        // The window's own tracking runs first, and then the throw happens only while the memo
        // holds just "typed". The procedure's later lines therefore never throw again.
        created.Memo1.OnChangeTracking = [&created, tracking, &c] {
            tracking();
            if (created.Memo1.Lines.Count() == 1 && created.Memo1.Lines[0] == u"typed") Throw(c.what);
        };
        p.backend.Post([&created] { created.Memo1.UserEdited({u"typed"}); });
        // Later messages are still handled: a click runs the procedure, then the window closes.
        p.backend.Post([&created] { created.Button1.Click(); });
        p.backend.Post([&created] { created.Close(); });
    });
    EXPECT_EQ(code, 0);
    // Exactly one exception is shown. The loop goes on to run the click, which clears the typed
    // line and writes its own two, and then the close.
    EXPECT_EQ(p.backend.ShownExceptions(), std::vector<std::u16string>{c.shown});
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->Memo1.Lines.All(),
              (std::vector<std::u16string>{u"Searching for Tovrel...",
                                           u"No Tovrel was detected, make sure it's connected and try again."}));
    EXPECT_TRUE(form->Button1.Enabled());
    EXPECT_TRUE(form->Closed());
    EXPECT_EQ(form->Device, nullptr);
}

void PrintTo(const HandlerCase& c, std::ostream* os) { *os << Name(c.what); }

INSTANTIATE_TEST_SUITE_P(Loop, HandlerThrows,
                         testing::Values(HandlerCase{What::Framework, u"Inget svar från enhet"},
                                         HandlerCase{What::Standard, u""}, HandlerCase{What::NotAnException, u""}),
                         [](const testing::TestParamInfo<HandlerCase>& info) { return Name(info.param.what); });

TEST(EntryPoint, AnExceptionFromTheReportItselfStillReturnsZero) {
    Program p;
    // The report handler itself throws after start-up fails, yet WinMain must still return 0.
    p.backend.OnException = [](const std::u16string&) { throw std::runtime_error("dialog failed"); };
    p.backend.onInitialize = [] { throw std::runtime_error("start-up failed"); };
    EXPECT_EQ(app::WinMain(p.application, p.Factory()), 0);
}

}  // namespace
