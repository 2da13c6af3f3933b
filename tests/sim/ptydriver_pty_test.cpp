#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/HostSerialApi.h"
#include "sim/PtyDriver.h"
#include "sim/ScriptedDevice.h"
#include "tests/platform/AsOrdinaryUser.h"

namespace sim {
namespace {

using Kind = ScriptedDevice::Seen::Kind;
using namespace std::chrono_literals;

class PtyDriverTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(driver.Start()); }
    void TearDown() override {
        if (fd >= 0) ::close(fd);
    }

    // Waits (bounded) until the device's record satisfies pred, reading it on the driver thread.
    bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            bool ok = false;
            driver.RunOnDriverThread([&] { ok = pred(); });
            if (ok) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(2ms);
        }
    }
    std::size_t Count(Kind k) { return dev.EventsOf(k).size(); }

    void OpenSlave(speed_t speed) {
        fd = ::open(driver.SlavePath().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(::tcgetattr(fd, &t), 0);
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, speed);
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    }
    void SetSpeed(speed_t speed) {
        termios t{};
        ASSERT_EQ(::tcgetattr(fd, &t), 0);
        ::cfsetspeed(&t, speed);
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    }
    std::string ReadSome(std::size_t n, std::chrono::milliseconds limit = 3000ms) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[256];
            const ssize_t k = ::read(fd, buf, sizeof buf);
            if (k > 0) got.append(buf, static_cast<std::size_t>(k));
        }
        return got;
    }

    ScriptedDevice dev;
    PtyDriver driver{dev};
    int fd = -1;
};

TEST_F(PtyDriverTest, BytesBothWaysAndOpenCloseAreSeen) {
    driver.RunOnDriverThread([&] { dev.Reply({'p', 'i', 'n', 'g'}, {'p', 'o', 'n', 'g'}); });
    OpenSlave(B9600);
    ASSERT_EQ(::write(fd, "ping", 4), 4);
    EXPECT_EQ(ReadSome(4), "pong");
    ASSERT_TRUE(Eventually([&] { return Count(Kind::Open) == 1; }));
    EXPECT_EQ(dev.Events().front().kind, Kind::Open);  // before any rate change or byte

    ::close(fd);
    fd = -1;
    ASSERT_TRUE(Eventually([&] { return Count(Kind::Close) == 1; }));
    driver.RunOnDriverThread([&] {
        EXPECT_FALSE(dev.Link()->HostOpen());
        EXPECT_TRUE(dev.Link()->CoalescesLineChanges());
        EXPECT_FALSE(dev.Link()->HasModemLines());
        EXPECT_EQ(dev.Received(), (std::vector<std::uint8_t>{'p', 'i', 'n', 'g'}));
    });
    const WireTrace trace = driver.TraceCopy();
    EXPECT_EQ(trace.HostToDevice(), (std::vector<std::uint8_t>{'p', 'i', 'n', 'g'}));
    EXPECT_EQ(trace.DeviceToHost(), (std::vector<std::uint8_t>{'p', 'o', 'n', 'g'}));
    EXPECT_EQ(trace.OfKind(TraceEvent::Kind::Close).size(), 1u);
}

TEST_F(PtyDriverTest, ASwitchFrom300To9600IsSeen) {
    OpenSlave(B300);
    ASSERT_TRUE(Eventually([&] { return dev.Link()->HostBaud() == 300; }));
    SetSpeed(B9600);
    ASSERT_TRUE(Eventually([&] { return dev.Link()->HostBaud() == 9600; }));
    driver.RunOnDriverThread([&] {
        const auto rates = dev.EventsOf(Kind::LineRate);
        ASSERT_GE(rates.size(), 2u);
        EXPECT_EQ(rates[rates.size() - 2].b, 300u);
        EXPECT_EQ(rates.back().a, 300u);
        EXPECT_EQ(rates.back().b, 9600u);
    });

    // Made at once, the two changes may arrive as one notice; the last rate is always seen.
    SetSpeed(B300);
    SetSpeed(B9600);
    SetSpeed(B57600);
    ASSERT_TRUE(Eventually([&] { return dev.Link()->HostBaud() == 57600; }));
    driver.RunOnDriverThread([&] {
        for (const auto& r : dev.EventsOf(Kind::LineRate)) EXPECT_NE(r.a, r.b);
    });
}

// The device's bytes go at the line rate, not as fast as the pty takes them.
TEST_F(PtyDriverTest, DeviceBytesArePacedAtTheLineRate) {
    OpenSlave(B57600);
    ASSERT_TRUE(Eventually([&] { return dev.Link()->HostBaud() == 57600; }));
    const auto t0 = std::chrono::steady_clock::now();
    driver.RunOnDriverThread([&] { dev.Send(std::vector<std::uint8_t>(576, 0x55)); });
    EXPECT_EQ(ReadSome(576).size(), 576u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);  // 576 bytes at 57600 baud take 100 ms
}

// Through the host serial backend: any rate, and every one of quick successive opens and closes.
TEST_F(PtyDriverTest, HostBackendOpensCloseAndOddRatesAreSeen) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("ptydriver-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::remove(dir / "ttySIM");
    std::filesystem::create_symlink(driver.SlavePath(), dir / "ttySIM");
    platform::HostSerialApi host(dir.string());
    for (std::uint32_t baud : {250000u, 14400u, 300u, 9600u, 57600u}) {
        const platform::Handle h = host.CreateFileW(u"\\\\.\\ttySIM", platform::GENERIC_READ | platform::GENERIC_WRITE,
                                                    0, platform::OPEN_EXISTING, 0);
        ASSERT_NE(h, platform::INVALID_HANDLE_VALUE);
        platform::Dcb d;
        ASSERT_TRUE(host.GetCommState(h, d));
        d.BaudRate = baud;
        d.ByteSize = 8;
        ASSERT_TRUE(host.SetCommState(h, d));
        ASSERT_TRUE(Eventually([&] { return dev.Link()->HostBaud() == baud; })) << baud;
        ASSERT_TRUE(host.CloseHandle(h));
    }
    // Closed and opened again at once, many times, by an ordinary user (root would pass a port
    // left exclusive): none may go unseen.
    ASSERT_TRUE(test_kit::OpenToOrdinaryUser(driver.SlavePath(), {dir}));
    const int failedAt = test_kit::AsOrdinaryUser([&dir] {
        platform::HostSerialApi mine(dir.string());
        for (int i = 1; i <= 20; ++i) {
            const platform::Handle h = mine.CreateFileW(
                u"\\\\.\\ttySIM", platform::GENERIC_READ | platform::GENERIC_WRITE, 0, platform::OPEN_EXISTING, 0);
            if (h == platform::INVALID_HANDLE_VALUE || !mine.CloseHandle(h)) return i;
        }
        return 0;
    });
    ASSERT_EQ(failedAt, 0) << "the open or close that failed";
    ASSERT_TRUE(Eventually([&] { return Count(Kind::Close) == 25; }));
    EXPECT_EQ(Count(Kind::Open), 25u);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sim
