/*
 * Runs a PtyDriver in front of a ScriptedDevice over a real pseudo-terminal and checks what the
 * device records: opens, closes, line-rate changes and bytes in both directions. The fixture
 * starts the driver in SetUp and opens the slave side raw through termios. The device's state
 * belongs to the driver thread, so it is read only through RunOnDriverThread, and Eventually polls
 * it because host actions reach the driver some time after they happen. PtyDriverHangUpTest adds
 * the host serial backend, which finds the pty through a link in a temp folder named after the
 * process. It checks that a hang-up makes every call on an open handle fail, and that Reattach
 * makes the port work again under the same name.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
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
    // If the pty cannot be made, the assertion fails here and the test body does not run.
    void SetUp() override { ASSERT_TRUE(driver.Start()); }
    void TearDown() override {
        // Tests that close the slave themselves set fd to -1, so the descriptor is never closed
        // twice.
        if (fd >= 0) ::close(fd);
    }

    // Waits (bounded) until the device's record satisfies pred, reading it on the driver thread.
    bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        // The predicate runs once before the deadline is checked, so a state that holds on the
        // last round still counts. Each round runs a lambda on the driver thread and then sleeps 2
        // ms, so the shortest time to detect a change is one round trip to that thread.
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
        // O_NOCTTY keeps the slave from becoming the controlling terminal of the test process.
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
    // Returns early with fewer than n bytes if the limit passes. It can return more than n,
    // because each read takes up to 256 bytes.
    std::string ReadSome(std::size_t n, std::chrono::milliseconds limit = 3000ms) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            // The 50 ms poll time-out brings the loop back to the deadline check even when nothing
            // arrives. A poll error is treated the same as a time-out.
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
    // The reply rule is installed on the driver thread before the slave is opened, so it is in
    // place when "ping" arrives.
    driver.RunOnDriverThread([&] { dev.Reply({'p', 'i', 'n', 'g'}, {'p', 'o', 'n', 'g'}); });
    OpenSlave(B9600);
    ASSERT_EQ(::write(fd, "ping", 4), 4);
    EXPECT_EQ(ReadSome(4), "pong");
    ASSERT_TRUE(Eventually([&] { return Count(Kind::Open) == 1; }));
    // The open has to be the first event recorded, ahead of the rate change made by OpenSlave and
    // ahead of the bytes.
    EXPECT_EQ(dev.Events().front().kind, Kind::Open);  // before any rate change or byte

    ::close(fd);
    // Cleared so that TearDown does not close the descriptor a second time.
    fd = -1;
    ASSERT_TRUE(Eventually([&] { return Count(Kind::Close) == 1; }));
    driver.RunOnDriverThread([&] {
        EXPECT_FALSE(dev.Link()->HostOpen());
        EXPECT_TRUE(dev.Link()->CoalescesLineChanges());
        EXPECT_FALSE(dev.Link()->HasModemLines());
        EXPECT_EQ(dev.Received(), (std::vector<std::uint8_t>{'p', 'i', 'n', 'g'}));
    });
    // TraceCopy returns a copy, so the trace can be inspected here, off the driver thread.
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
        // LineRate events carry the old rate in a and the new rate in b. The change before the
        // last one must end at 300, so no other rate was recorded between 300 and 9600.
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
        // Merged notices may drop the middle rates, but a recorded change never has the same rate
        // on both sides.
        for (const auto& r : dev.EventsOf(Kind::LineRate)) EXPECT_NE(r.a, r.b);
    });
}

// The device's bytes go at the line rate, not as fast as the pty takes them.
TEST_F(PtyDriverTest, DeviceBytesArePacedAtTheLineRate) {
    OpenSlave(B57600);
    ASSERT_TRUE(Eventually([&] { return dev.Link()->HostBaud() == 57600; }));
    // The start time is taken before the send. At 10 bits a byte, 576 bytes at 57600 baud take 100
    // ms, so requiring 90 ms leaves room for timer slack.
    const auto t0 = std::chrono::steady_clock::now();
    driver.RunOnDriverThread([&] { dev.Send(std::vector<std::uint8_t>(576, 0x55)); });
    EXPECT_EQ(ReadSome(576).size(), 576u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);  // 576 bytes at 57600 baud take 100 ms
}

// Unpaced, the device's bytes go as soon as it sends them: at 300 baud these would take 20 s.
TEST_F(PtyDriverTest, UnpacedDeviceBytesGoAtOnce) {
    // Pacing is turned off before the open. 600 bytes at 300 baud take 20 s when paced, so
    // receiving them all within 3 s proves they were not paced.
    driver.SetPaced(false);
    OpenSlave(B300);
    ASSERT_TRUE(Eventually([&] { return dev.Link()->HostBaud() == 300; }));
    driver.RunOnDriverThread([&] { dev.Send(std::vector<std::uint8_t>(600, 0x55)); });
    EXPECT_EQ(ReadSome(600, 3000ms).size(), 600u);
}

// The host serial backend on the driver's link, in a folder of its own.
class PtyDriverHangUpTest : public PtyDriverTest {
protected:
    void SetUp() override {
        PtyDriverTest::SetUp();
        // Clears anything left in the folder by an earlier process that had the same pid.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        // LinkAs publishes the slave as dir/ttySIM. The HostSerialApi rooted at dir finds it under
        // the name "\\\\.\\ttySIM".
        ASSERT_TRUE(driver.LinkAs((dir / "ttySIM").string()));
    }
    void TearDown() override {
        // Only a handle that a test left open is closed here. Tests that close their handle reset
        // h to INVALID_HANDLE_VALUE.
        if (h != platform::INVALID_HANDLE_VALUE) host.CloseHandle(h);
        std::filesystem::remove_all(dir);
        PtyDriverTest::TearDown();
    }
    platform::Handle Open() {
        return host.CreateFileW(u"\\\\.\\ttySIM", platform::GENERIC_READ | platform::GENERIC_WRITE, 0,
                                platform::OPEN_EXISTING, 0);
    }
    // Opens the port at 57600 with the program's time-outs; the device must see the open.
    void OpenPort() {
        h = Open();
        ASSERT_NE(h, platform::INVALID_HANDLE_VALUE);
        platform::Dcb d;
        ASSERT_TRUE(host.GetCommState(h, d));
        d.BaudRate = 57600;
        d.ByteSize = 8;
        ASSERT_TRUE(host.SetCommState(h, d));
        ASSERT_TRUE(host.SetCommTimeouts(h, platform::CommTimeouts{0, 2, 1000, 2, 1000}));
        // Waits until the device has seen the open, so later writes do not race the driver's
        // notice of it.
        ASSERT_TRUE(Eventually([&] { return dev.Link()->HostOpen(); }));
    }
    bool Write(const std::string& s) {
        std::uint32_t n = 0;
        // Succeeds only when the whole string went out in one call.
        return host.WriteFile(h, reinterpret_cast<const std::uint8_t*>(s.data()), static_cast<std::uint32_t>(s.size()),
                              &n) &&
               n == s.size();
    }
    std::string Read(std::uint32_t count, bool* ok = nullptr) {
        std::vector<std::uint8_t> buf(count);
        std::uint32_t n = 0;
        const bool r = host.ReadFile(h, buf.data(), count, &n);
        if (ok) *ok = r;
        // Returns only the n bytes actually read. After a failed read this is expected to be
        // empty.
        return std::string(buf.begin(), buf.begin() + n);
    }
    // What the host sees of a pulled-out unit: every call on the open port fails.
    void ExpectPortDead() {
        bool ok = true;
        EXPECT_EQ(Read(4, &ok), "");
        EXPECT_FALSE(ok) << "a read of a hung-up port must fail, not time out";
        EXPECT_FALSE(Write("x"));
        std::uint32_t errors = 0;
        platform::ComStat stat{};
        EXPECT_FALSE(host.ClearCommError(h, &errors, &stat));
        platform::Dcb d;
        d.BaudRate = 9600;
        EXPECT_FALSE(host.SetCommState(h, d));
        EXPECT_EQ(Open(), platform::INVALID_HANDLE_VALUE);  // the device is gone
        // symlink_status checks the link itself, so a link left dangling after the device vanished
        // would still count as existing.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "ttySIM")));
    }

    // The pid in the folder name keeps test processes that run at the same time apart.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("ptydriver-hangup-" + std::to_string(::getpid()));
    platform::HostSerialApi host{dir.string()};
    platform::Handle h = platform::INVALID_HANDLE_VALUE;
};

TEST_F(PtyDriverHangUpTest, HangUpKillsTheOpenPortAndReattachWorks) {
    driver.RunOnDriverThread([&] { dev.Reply({'p', 'i', 'n', 'g'}, {'p', 'o', 'n', 'g'}); });
    OpenPort();
    ASSERT_TRUE(Write("ping"));
    EXPECT_EQ(Read(4), "pong");

    // A read under way when the unit goes ends with a failure, not at its time-out.
    auto reading = std::async(std::launch::async, [&] {
        bool ok = true;
        const std::string got = Read(1, &ok);
        return got.empty() && !ok;
    });
    // The pause lets the async read get blocked inside ReadFile before the hang-up. get() is true
    // only if that read came back empty and reported failure.
    std::this_thread::sleep_for(100ms);
    driver.HangUp();
    EXPECT_TRUE(driver.HungUp());
    EXPECT_TRUE(reading.get());
    ASSERT_TRUE(Eventually([&] { return Count(Kind::Close) == 1; }));
    driver.RunOnDriverThread([&] { EXPECT_FALSE(dev.Link()->HostOpen()); });
    ExpectPortDead();
    // A second hang-up with nothing attached must leave the later steps undisturbed.
    driver.HangUp();  // nothing more to pull out
    // Closing a handle to a dead port still has to succeed, so that the handle is released.
    EXPECT_TRUE(host.CloseHandle(h));
    h = platform::INVALID_HANDLE_VALUE;

    // Plugged in again: found under the same name, and it works.
    ASSERT_TRUE(driver.Reattach());
    EXPECT_FALSE(driver.HungUp());
    OpenPort();
    ASSERT_TRUE(Write("ping"));
    EXPECT_EQ(Read(4), "pong");
    // The count is two because each OpenPort caused one open, one before the hang-up and one after
    // it.
    driver.RunOnDriverThread([&] { EXPECT_EQ(Count(Kind::Open), 2u); });
}

TEST_F(PtyDriverHangUpTest, HangUpAfterTheNthHostByte) {
    OpenPort();
    // Armed before any byte is sent. "abc" brings the host-byte count to 3, and "defghij" crosses
    // 6 at 'f', so 'g' through 'j' never reach the device or the trace.
    driver.HangUpAfterHostBytes(6);
    ASSERT_TRUE(Write("abc"));
    ASSERT_TRUE(Eventually([&] { return dev.Received().size() == 3; }));
    EXPECT_FALSE(driver.HungUp());
    ASSERT_TRUE(Write("defghij"));  // the cable goes behind the 'f'
    ASSERT_TRUE(Eventually([&] { return Count(Kind::Close) == 1; }));
    EXPECT_TRUE(driver.HungUp());
    driver.RunOnDriverThread([&] { EXPECT_EQ(dev.Received(), (std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 'e', 'f'})); });
    EXPECT_EQ(driver.TraceCopy().HostToDevice(), (std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 'e', 'f'}));
    ExpectPortDead();
}

// Through the host serial backend: any rate, and every one of quick successive opens and closes.
TEST_F(PtyDriverTest, HostBackendOpensCloseAndOddRatesAreSeen) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("ptydriver-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // This test links the slave into its own folder by hand instead of calling LinkAs. Any link
    // left from an earlier run is removed first.
    std::filesystem::remove(dir / "ttySIM");
    std::filesystem::create_symlink(driver.SlavePath(), dir / "ttySIM");
    platform::HostSerialApi host(dir.string());
    // The list includes 250000 and 14400, rates outside the usual set. Each pass opens the port,
    // sets the rate, waits for the device to see it and closes again.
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
    // The lambda runs as an ordinary user and returns the 1-based index of the first open or close
    // that failed, or 0 if all 20 pairs worked.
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
    // 25 is 5 opens from the rate loop plus 20 from the ordinary user. The test waits on closes
    // because each one comes after its open.
    ASSERT_TRUE(Eventually([&] { return Count(Kind::Close) == 25; }));
    EXPECT_EQ(Count(Kind::Open), 25u);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sim
