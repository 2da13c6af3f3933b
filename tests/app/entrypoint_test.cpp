// The entry point's start-up and its exception rules, on the headless framework.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "AppBench.h"
#include "app/EntryPoint.h"
#include "framework/headless/HeadlessBackend.h"

namespace {

// The headless loop, with a way to make its start-up throw.
class Backend : public framework::HeadlessBackend {
public:
    Backend() { OnException = [](const std::u16string&) {}; }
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

struct Program {
    apptest::Bench bench;
    Backend backend;
    framework::TApplication application{backend};
    apptest::ClockedPump pump{bench.clock, &application};
    platform::Platform bundle = bench.Bundle(pump);

    app::Form1Factory Factory() {
        return [this] { return std::make_unique<TForm1>(bundle, bench.targets); };
    }
};

TEST(EntryPoint, RunsTheWindowUntilItClosesAndReturnsZero) {
    Program p;
    TForm1* seen = nullptr;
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
    EXPECT_EQ(seen->Device, nullptr) << "closing the window destroys the device object";
    EXPECT_TRUE(p.backend.ShownExceptions().empty());
    EXPECT_EQ(p.bench.serial.CreateFileCalls(), 0) << "starting and closing opens no port";
}

// Where start-up throws, and what.
enum class Where { Initialize, CreateForm, Loop };
enum class What { Framework, Standard, NotAnException };

struct ThrowCase {
    Where where;
    What what;
    std::u16string shown;
};

class EntryPointThrows : public testing::TestWithParam<ThrowCase> {};

[[noreturn]] void Throw(What what) {
    switch (what) {
        case What::Framework:
            throw framework::Exception(u"Inget svar från enhet");
        case What::Standard:
            throw std::runtime_error("not for the user's eyes");
        case What::NotAnException:
            throw 42;
    }
    throw 0;
}

TEST_P(EntryPointThrows, ShowsOneFrameworkExceptionAndReturnsZero) {
    const ThrowCase& c = GetParam();
    Program p;
    if (c.where == Where::Initialize) p.backend.onInitialize = [&] { Throw(c.what); };
    app::Form1Factory factory = p.Factory();
    if (c.where == Where::CreateForm) factory = [&]() -> std::unique_ptr<TForm1> { Throw(c.what); };
    const int code = app::WinMain(p.application, factory, [&](TForm1& form) {
        if (c.where == Where::Loop) p.backend.Post([&] { Throw(c.what); });
        p.backend.Post([&form] { form.Close(); });
    });
    EXPECT_EQ(code, 0);
    ASSERT_EQ(p.backend.ShownExceptions().size(), 1u);
    EXPECT_EQ(p.backend.ShownExceptions()[0], c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    StartUp, EntryPointThrows,
    testing::Values(ThrowCase{Where::Initialize, What::Framework, u"Inget svar från enhet"},
                    ThrowCase{Where::Initialize, What::Standard, u""},
                    ThrowCase{Where::CreateForm, What::Framework, u"Inget svar från enhet"},
                    ThrowCase{Where::CreateForm, What::Standard, u""},
                    ThrowCase{Where::CreateForm, What::NotAnException, u""},
                    ThrowCase{Where::Loop, What::Standard, u""},
                    ThrowCase{Where::Loop, What::NotAnException, u""}));

TEST(EntryPoint, AnExceptionFromTheReportItselfStillReturnsZero) {
    Program p;
    p.backend.OnException = [](const std::u16string&) { throw std::runtime_error("dialog failed"); };
    p.backend.onInitialize = [] { throw std::runtime_error("start-up failed"); };
    EXPECT_EQ(app::WinMain(p.application, p.Factory()), 0);
}

}  // namespace
