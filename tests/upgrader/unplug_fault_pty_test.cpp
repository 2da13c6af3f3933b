// The unit pulled out over a real pty, in real time, through the host serial backend: the pty's
// master is closed while the procedure reads or writes. Each run ends as its step says, leaves
// no descriptor open, and once the unit is plugged in again (and so powered up afresh) a second
// click upgrades it. The image table runs over the small stand-ins, so a whole run takes seconds.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "UpgraderRig.h"
#include "platform/HostClock.h"
#include "platform/HostSerialApi.h"
#include "sim/PtyDriver.h"
#include "sim/SimGnssModule.h"
#include "sim/SimTovrel.h"

namespace upgtest {
namespace {

namespace fs = std::filesystem;

// The descriptors on a pty's slave side: the product's port is the only one (the driver holds
// masters).
int OpenDescriptors() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec).string().rfind("/dev/pts/", 0) == 0) ++n;
    }
    return n;
}

// Every descriptor of the process, but the one the listing itself holds. Others may close
// meanwhile (under a loaded ctest the count of them all was seen to change by two within a
// run), so only more after a run than before it is a leak.
int AllDescriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n - 1;
}

class CountingPump : public platform::MessagePump {
public:
    void ProcessMessages() override { ++calls; }
    int calls = 0;
};

// A folder of its own that stands in for /dev.
struct DevDir {
    DevDir() {
        std::string tmpl = (fs::temp_directory_path() / "corvane-unplug-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    ~DevDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
    std::string path;
};

// A pty carries no DTR: "$PMTK180" alone takes the module into its boot ROM.
sim::ModuleScenario PtyModule() {
    sim::ModuleScenario ms = sim::ModuleScenario::ForRow(2);
    ms.pmtk180AloneEntersBootRom = true;
    return ms;
}

struct PtyRoad {
    PtyRoad() {
        unit.AttachModule(module);
        ListUnit(registry, u"COM3");
        form = std::make_unique<TForm1>(platform, targets);
        form->Memo1.OnChangeTracking = [this] {
            form->Memo1ChangeTracking();
            const int n = form->Memo1.Lines.Count();
            if (onLine && n > 0) onLine(form->Memo1.Lines[n - 1]);
        };
        form->ProgressBar1.OnChanged = [this] { ++barChanges; };
    }
    bool Start() { return !dir.path.empty() && driver.Start() && driver.LinkAs(dir.path + "/COM3"); }
    // Plugged in again: a new pty under the same name, and the unit and its module powered up.
    bool Replug() {
        if (!driver.Reattach()) return false;
        driver.RunOnDriverThread([this] {
            module.OnReset(true);
            module.OnReset(false);
        });
        return true;
    }
    Lines Click() {
        form->Button1.Click();
        return form->Memo1.Lines.All();
    }
    // The product may see the line go a moment before the driver has done hanging up.
    bool HungUpSoon() {
        for (int i = 0; i < 200 && !driver.HungUp(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return driver.HungUp();
    }
    Bytes Flash() {
        Bytes flash;
        driver.RunOnDriverThread([&] { flash = module.WrittenFlash(); });
        return flash;
    }

    sim::SimGnssModule module{PtyModule()};
    sim::SimTovrel unit{sim::TovrelScenario::Binary()};
    sim::PtyDriver driver{unit};
    DevDir dir;
    platform::HostSerialApi serial{dir.path};
    platform::HostClock clock;
    platform::MemoryRegistry registry;
    platform::MemoryWmi wmi;
    CountingPump pump;
    platform::Platform platform{serial, registry, wmi, clock, pump};
    UpgradeTargets targets{SmallImages()};
    std::unique_ptr<TForm1> form;
    std::function<void(const std::u16string&)> onLine;
    int barChanges = 0;
};

struct PtyRow {
    const char* id;
    std::function<void(PtyRoad&)> pullOut;
    Lines tail;
    bool programming;  // the ending sets the progress value to 0; the first stage's leave it alone
};

// Hangs up when the memo shows a line beginning with `line`: the step after it finds the port gone.
std::function<void(PtyRoad&)> AtLine(std::u16string line) {
    return [line](PtyRoad& r) {
        r.onLine = [&r, line](const std::u16string& l) {
            if (l.rfind(line, 0) == 0 && !r.driver.HungUp()) r.driver.HangUp();
        };
    };
}

const PtyRow kPtyRows[] = {
    // The two bytes of "*a" reach the unit, then the line goes while the product flushes them or
    // waits for the answer.
    {"WhileIdentifying", [](PtyRoad& r) { r.driver.HangUpAfterHostBytes(2); },
     {u"Searching for Tovrel...", u"No Tovrel was detected, make sure it's connected and try again."}, false},
    // Gone as the product writes "$PMTK605".
    {"BeforePmtk605", AtLine(u"Identifying GPS/GNSS module..."),
     {u"Identifying GPS/GNSS module...", u"Error identifying GPS/GNSS module"}, false},
    // Gone as the product writes CMD_Write16 and reads its echo.
    {"AgentUpload", AtLine(u"Checksum is: 0x"), {u"Error sendning 0xA1", u"Operation failed (DA)"}, true},
    // Gone as the product writes CMD_SetMemBlock.
    {"MemoryBlock", AtLine(u"Flash size to program: "),
     {u"Flash size to program: 600", u"Error sendning CMD_SetMemBlock command", u"Operation failed (CMD_SetMemBlock)"},
     true},
};

class UnplugPty : public ::testing::TestWithParam<std::size_t> {};

TEST_P(UnplugPty, EndsAsItsStepSaysAndASecondClickUpgrades) {
    const PtyRow& row = kPtyRows[GetParam()];
    PtyRoad r;
    ASSERT_TRUE(r.Start());
    const int before = OpenDescriptors();
    const int allBefore = AllDescriptors();

    row.pullOut(r);
    const Lines first = r.Click();
    ASSERT_TRUE(r.HungUpSoon()) << Dump(first);
    ASSERT_GE(first.size(), row.tail.size()) << Dump(first);
    const auto tailStart = first.end() - static_cast<std::ptrdiff_t>(row.tail.size());
    EXPECT_TRUE(std::equal(row.tail.begin(), row.tail.end(), tailStart)) << Dump(first);
    if (row.tail.front() == u"Searching for Tovrel...") {
        EXPECT_EQ(first, row.tail);
    }
    EXPECT_FALSE(r.form->Device->Port->IsOpen);
    EXPECT_FALSE(r.form->Device->Connected);
    EXPECT_TRUE(r.form->Button1.Enabled());
    EXPECT_EQ(r.form->ProgressBar1.Value(), 0);
    if (!row.programming) {
        EXPECT_EQ(r.barChanges, 0) << "the first stage leaves the bar alone";
    }

    ASSERT_TRUE(r.Replug());
    EXPECT_EQ(OpenDescriptors(), before) << "the product let go of the port it lost";
    EXPECT_LE(AllDescriptors(), allBefore) << "the lost run left a descriptor open";

    // The count sees the product's port while it is open.
    int whileOpen = -1;
    r.onLine = [&](const std::u16string& l) {
        if (l.rfind(u"Baudrate: ", 0) == 0) whileOpen = OpenDescriptors();
    };
    const Lines second = r.Click();
    EXPECT_EQ(whileOpen, before + 1);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.back(), u"Operation completed") << Dump(second);
    const images::Image image = SmallImages().FirmwareImages[1];
    const Bytes flash = r.Flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin(), flash.end()));
    EXPECT_TRUE(r.form->Button1.Enabled());
    EXPECT_FALSE(r.form->Device->Port->IsOpen);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_LE(AllDescriptors(), allBefore) << "the second run left a descriptor open";
    r.form.reset();
    r.driver.Stop();
}

INSTANTIATE_TEST_SUITE_P(Pty, UnplugPty, ::testing::Range<std::size_t>(0, std::size(kPtyRows)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(kPtyRows[info.param].id);
                         });

}  // namespace
}  // namespace upgtest
