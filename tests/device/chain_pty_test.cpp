// The module query once over a real pty, in real time: the host serial backend on one side,
// the simulated unit with its module behind the pty driver on the other.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "PassScript.h"
#include "platform/HostClock.h"
#include "platform/HostSerialApi.h"
#include "sim/PtyDriver.h"
#include "sim/SimGnssModule.h"
#include "sim/SimTovrel.h"

using namespace passtest;

namespace {

class IdlePump : public platform::MessagePump {
public:
    void ProcessMessages() override { ++calls; }
    int calls = 0;
};

// A folder of its own that stands in for /dev, holding COM9 -> the pty's slave.
struct DevDir {
    DevDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-pass-XXXXXX").string();
        if (mkdtemp(tmpl.data())) path = tmpl;
    }
    ~DevDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

}  // namespace

TEST(ChainPty, ModuleAnswersThroughTheUnitOverAPty) {
    sim::TovrelScenario unitScenario = sim::TovrelScenario::Binary();
    unitScenario.divisor = 104;  // 115200, the module's own rate
    sim::SimGnssModule module{sim::ModuleScenario{}};
    sim::SimTovrel unit{unitScenario};
    unit.AttachModule(module);
    sim::PtyDriver driver(unit);
    ASSERT_TRUE(driver.Start());

    DevDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::filesystem::create_symlink(driver.SlavePath(), std::filesystem::path(dir.path) / "COM9");

    platform::HostSerialApi serial(dir.path);
    platform::HostClock clock;
    platform::MemoryRegistry registry;
    ASSERT_TRUE(ListUnitPort(registry, "COM9"));
    platform::MemoryWmi wmi;
    IdlePump pump;
    platform::Platform platform{serial, registry, wmi, clock, pump};
    auto dev = std::make_unique<PemsatTovrel>(platform);

    ASSERT_TRUE(dev->Connect(true, false, false, true));
    ASSERT_TRUE(dev->EnterGpsPassThrough(false));
    EXPECT_EQ(dev->GpsBaud, 115200u);
    ASSERT_TRUE(dev->SendNmea("$PMTK605"));
    std::string line;
    ASSERT_TRUE(dev->WaitForNmea("$PMTK705", line, 1000));
    std::string model;
    PemsatTovrel::GetNmeaField(line, 3, model);
    EXPECT_EQ(model, "Quectel-L86");
    EXPECT_GT(pump.calls, 0);

    EXPECT_TRUE(dev->LeaveGpsPassThrough());
    bool commandMode = false;
    driver.RunOnDriverThread([&] { commandMode = unit.InCommandMode(); });
    EXPECT_TRUE(commandMode);
    EXPECT_TRUE(dev->Disconnect());
    dev.reset();
    driver.Stop();
}
