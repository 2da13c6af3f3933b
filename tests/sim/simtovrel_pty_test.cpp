// The simulated Tovrel behind a pty, in real time, reached through the host serial backend as the
// product reaches a real port: the line signals and answers must survive a driver that sees line
// rates only when it looks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/HostSerialApi.h"
#include "sim/PtyDriver.h"
#include "sim/SimTovrel.h"
#include "sim/TovrelScenario.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each test gets its own directory holding a COM7 symlink to the pty slave. The host backend is
// rooted at that directory, so opening "\\.\COM7" reaches the pty that the driver serves from the
// simulated unit.
class SimTovrelPtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and the test name in the path keep concurrent or repeated runs from sharing one
        // COM7 link.
        dir_ = std::filesystem::temp_directory_path() /
               ("simtovrel-pty-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        // The pty must exist before its slave path can be linked, so the driver starts before the
        // symlink is made.
        ASSERT_TRUE(driver_.Start());
        std::filesystem::create_symlink(driver_.SlavePath(), dir_ / "COM7");
        api_ = std::make_unique<platform::HostSerialApi>(dir_.string());
    }
    // The handle and the backend go before the pty they point at is stopped, and the directory
    // with its symlink goes last.
    void TearDown() override {
        if (h_ != platform::INVALID_HANDLE_VALUE) api_->CloseHandle(h_);
        api_.reset();
        driver_.Stop();
        std::filesystem::remove_all(dir_);
    }

    void Open(std::uint32_t baud) {
        h_ = api_->CreateFileW(u"\\\\.\\COM7", platform::GENERIC_READ | platform::GENERIC_WRITE, 0,
                               platform::OPEN_EXISTING, 0);
        ASSERT_NE(h_, platform::INVALID_HANDLE_VALUE);
        platform::Dcb dcb;
        ASSERT_TRUE(api_->GetCommState(h_, dcb));
        dcb.BaudRate = baud;
        dcb.ByteSize = 8;
        ASSERT_TRUE(api_->SetCommState(h_, dcb));
        platform::CommTimeouts t;
        t.ReadTotalTimeoutMultiplier = 2;
        t.ReadTotalTimeoutConstant = 1000;
        t.WriteTotalTimeoutMultiplier = 2;
        t.WriteTotalTimeoutConstant = 1000;
        ASSERT_TRUE(api_->SetCommTimeouts(h_, t));
    }
    void SetBaud(std::uint32_t baud) {
        platform::Dcb dcb;
        ASSERT_TRUE(api_->GetCommState(h_, dcb));
        dcb.BaudRate = baud;
        ASSERT_TRUE(api_->SetCommState(h_, dcb));
    }
    // Unlike the virtual-time fixture, nothing is flushed here. Purging first keeps leftover bytes
    // from an earlier exchange out of the next read.
    void Write(const Bytes& cmd) {
        std::uint32_t n = 0;
        EXPECT_TRUE(api_->PurgeComm(h_, 0x0F));
        EXPECT_TRUE(api_->WriteFile(h_, cmd.data(), static_cast<std::uint32_t>(cmd.size()), &n));
    }
    Bytes Ask(const Bytes& cmd, std::uint32_t count) {
        Write(cmd);
        Bytes buf(count);
        std::uint32_t got = 0;
        EXPECT_TRUE(api_->ReadFile(h_, buf.data(), count, &got));
        buf.resize(got);
        return buf;
    }
    // The unit is driven on the driver thread in real time, so its state is read there. `out` is
    // captured by reference and returned afterwards, so RunOnDriverThread must have run fn before
    // it returns.
    template <typename T>
    T OnDriver(const std::function<T()>& fn) {
        T out{};
        driver_.RunOnDriverThread([&] { out = fn(); });
        return out;
    }

    // unit_ is declared before driver_, so it is built first and destroyed last; driver_ holds a
    // reference to it for its whole life.
    sim::SimTovrel unit_{sim::TovrelScenario::Binary()};
    sim::PtyDriver driver_{unit_};
    std::filesystem::path dir_;
    std::unique_ptr<platform::HostSerialApi> api_;
    platform::Handle h_ = platform::INVALID_HANDLE_VALUE;
};

// The unit first has to take the open at 300 and the switch to 9600 as its signal. The 250 ms
// sleep gives the real-time driver a chance to look at the line before the first command arrives.
// "*k" reports the divisor 104 as two low-first bytes and then 0x06.
TEST_F(SimTovrelPtyTest, ConnectSignalCommandsPassThroughAndTheSignalBack) {
    Open(300);
    SetBaud(9600);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(Ask({0x2A, 0x61}, 7), (Bytes{1, 7, 0, 0, 0, 0x04, 0x06}));
    EXPECT_EQ(Ask({0x2A, 0x6B}, 3), (Bytes{104, 0x00, 0x06}));

    // "*b" gets no answer, so Write is used instead of Ask, and the sleep gives the driver time to
    // act on it before the unit's state is checked.
    Write({0x2A, 0x62});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(OnDriver<bool>([&] { return unit_.InPassThrough(); }));
    // The pass-through rate is 115200. The 300-baud stay that follows is the only thing that
    // returns the unit to command mode.
    SetBaud(115200);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // Holding 300 for 300 ms is long enough to count as the signal. The identify answer then
    // arrives at 115200, the rate the host went back to.
    SetBaud(300);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SetBaud(115200);
    EXPECT_EQ(Ask({0x2A, 0x61}, 7), (Bytes{1, 7, 0, 0, 0, 0x04, 0x06}));
    EXPECT_TRUE(OnDriver<bool>([&] { return unit_.InCommandMode(); }));
}

}  // namespace
