// Connect and Disconnect in real time, through the host serial backend, against the simulated
// unit behind a pty.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "DeviceFixture.h"
#include "platform/HostClock.h"
#include "platform/HostSerialApi.h"
#include "sim/PtyDriver.h"
#include "sim/SimTovrel.h"
#include "tests/platform/AsOrdinaryUser.h"

namespace {

namespace fs = std::filesystem;

// Counts ProcessMessages calls and does nothing else, so the test can check that Connect pumped
// messages while it waited in real time.
class NoPump : public platform::MessagePump {
public:
    void ProcessMessages() override { ++count; }
    int count = 0;
};

// mkdtemp rewrites the XXXXXX in place, hence the writable string buffer. A failure gives an empty
// path, which both tests assert against.
fs::path MakeDevDir() {
    std::string pattern = (fs::temp_directory_path() / "corvane-device-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    return made ? fs::path(made) : fs::path();
}

// The command letters the unit has seen, once it has seen count of them (or after two seconds).
std::string LettersSeen(sim::PtyDriver& driver, sim::SimTovrel& unit, std::size_t count) {
    // Polls every 10 ms, reading through RunOnDriverThread. At the two-second deadline it returns
    // whatever it has, so a short result shows in the failure message.
    std::string letters;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        driver.RunOnDriverThread([&] { letters = unit.CommandLetters(); });
        if (letters.size() >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return letters;
}

// The COM3 link in a fresh temporary directory points at the pty slave, and HostSerialApi is given
// that directory. Connect, Disconnect and their timings run against the simulated unit on the
// driver thread.
TEST(ConnectPty, ConnectAndDisconnectThroughTheHostBackend) {
    sim::SimTovrel unit;
    sim::PtyDriver driver(unit);
    ASSERT_TRUE(driver.Start());
    const fs::path devdir = MakeDevDir();
    ASSERT_FALSE(devdir.empty());
    fs::create_symlink(driver.SlavePath(), devdir / "COM3");

    bool done = false;
    {
        platform::HostSerialApi serial(devdir.string());
        platform::MemoryRegistry registry;
        devtest::ListCdcPort(registry, u"COM3");
        platform::MemoryWmi wmi;
        platform::HostClock clock;
        NoPump pump;
        platform::Platform bundle{serial, registry, wmi, clock, pump};
        PemsatTovrel dev(bundle);

        // On failure the message shows LastError and the driver's trace dump.
        ASSERT_TRUE(dev.Connect(true, false, false, true)) << dev.LastError << " " << driver.TraceCopy().Dump();
        EXPECT_TRUE(dev.BinaryLinkUp);
        EXPECT_EQ(dev.Texts[CurrentPortName], u"COM3");
        EXPECT_EQ(dev.Texts[VersionText], u"1.7 alpha 2 Logger");
        EXPECT_EQ(dev.Texts[ModelName], u"Tovrel");
        EXPECT_EQ(dev.EepromSize, 128);
        EXPECT_GT(pump.count, 0);
        bool inCommandMode = false;
        // The unit's state is read through the driver thread, like the letters in LettersSeen.
        driver.RunOnDriverThread([&] { inCommandMode = unit.InCommandMode(); });
        EXPECT_TRUE(inCommandMode);

        EXPECT_TRUE(dev.Disconnect());
        EXPECT_EQ(dev.Texts[LastPortName], u"COM3");
        EXPECT_FALSE(dev.Connected);
        done = true;
    }
    ASSERT_TRUE(done);

    // The unit saw "*a", the EEPROM read and "*b", in that order.
    EXPECT_EQ(LettersSeen(driver, unit, 3), "agb");
    // The driver is stopped before the directory holding the link is removed.
    driver.Stop();
    std::error_code ec;
    fs::remove_all(devdir, ec);
}

// The window's button pressed twice: Connect after Disconnect, by an ordinary user, whom a
// port left exclusive would turn away (root would pass).
TEST(ConnectPty, ConnectsAgainAfterDisconnectAsAnOrdinaryUser) {
    sim::SimTovrel unit;
    sim::PtyDriver driver(unit);
    ASSERT_TRUE(driver.Start());
    const fs::path devdir = MakeDevDir();
    ASSERT_FALSE(devdir.empty());
    fs::create_symlink(driver.SlavePath(), devdir / "COM3");
    // Gives the ordinary user access to the slave and the directory; without it, the body below
    // could not open the port at all.
    ASSERT_TRUE(test_kit::OpenToOrdinaryUser(driver.SlavePath(), {devdir}));

    // The body runs as the ordinary user and its return value comes back as result.
    const int result = test_kit::AsOrdinaryUser([&devdir] {
        platform::HostSerialApi serial(devdir.string());
        platform::MemoryRegistry registry;
        devtest::ListCdcPort(registry, u"COM3");
        platform::MemoryWmi wmi;
        platform::HostClock clock;
        NoPump pump;
        platform::Platform bundle{serial, registry, wmi, clock, pump};
        PemsatTovrel dev(bundle);
        for (int round = 1; round <= 2; ++round) {
            // The return value names the step that failed: the round number for Connect, 10 plus
            // the round for Disconnect, so 12 means the second Disconnect.
            if (!dev.Connect(true, false, false, true)) return round;
            if (!dev.Disconnect()) return 10 + round;
        }
        return 0;
    });
    EXPECT_EQ(result, 0) << "1 or 2: that Connect failed, 11 or 12: that Disconnect; " << test_kit::kCouldNotDrop
                         << ": could not become uid " << test_kit::kNobody;

    // Two full rounds, each "*a", the EEPROM read and "*b".
    EXPECT_EQ(LettersSeen(driver, unit, 6), "agbagb");
    driver.Stop();
    std::error_code ec;
    fs::remove_all(devdir, ec);
}

}  // namespace
