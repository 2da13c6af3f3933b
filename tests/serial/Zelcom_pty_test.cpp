// The port object over the host serial backend, on a real pty in real time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "SerialTestKit.h"
#include "platform/HostSerialApi.h"
#include "serial/Zelcom.h"
#include "tests/platform/AsOrdinaryUser.h"

namespace {

namespace fs = std::filesystem;

// A pty whose slave appears as <root>/dev/TOVREL0, with the unit's registry entry naming it.
struct PtyBed {
    fs::path root;
    fs::path devdir;
    int master = -1;
    std::string slave;
    platform::HostSerialApi serial;
    platform::MemoryRegistry registry;
    platform::MemoryWmi wmi;
    sim::VirtualClock clock;  // the port object keeps no time of its own
    serial_test::NoPump pump;

    static fs::path MakeRoot() {
        std::string pattern = (fs::temp_directory_path() / "corvane-serial-XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        return made ? fs::path(made) : fs::path();
    }

    PtyBed() : root(MakeRoot()), devdir(root / "dev"), serial(devdir.string()) {
        fs::create_directory(devdir);
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) {
            slave = ::ptsname(master);
            fs::create_symlink(slave, devdir / "TOVREL0");
            if (!test_kit::OpenToOrdinaryUser(slave, {root, devdir})) {
                ::close(master);
                master = -1;
            }
        }
        serial_test::AddCdcUnit(registry, u"TOVREL0");
    }
    ~PtyBed() {
        if (master >= 0) ::close(master);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    platform::Platform Bundle() { return platform::Platform{serial, registry, wmi, clock, pump}; }

    // The file the backend would open for a port name if it took the name as a path.
    fs::path AsPath(const std::u16string& name) const {
        return devdir.string() + "/" + std::string(name.begin(), name.end());
    }
    // Puts a link to the pty there, with the folders on the way.
    void LinkTerminal(const fs::path& at) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(slave, at);
    }
    bool IsTerminal(const fs::path& p) const {
        const int fd = ::open(p.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const bool tty = fd >= 0 && ::isatty(fd);
        if (fd >= 0) ::close(fd);
        return tty;
    }

    speed_t MasterSpeed() {
        termios t{};
        ::tcgetattr(master, &t);
        return ::cfgetospeed(&t);
    }
    void MasterWrite(const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What arrives on the master within the time given.
    std::vector<std::uint8_t> MasterRead(std::size_t want, int timeoutMs = 2000) {
        std::vector<std::uint8_t> got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            std::uint8_t buf[256];
            const ssize_t n = ::read(master, buf, std::min(sizeof buf, want - got.size()));
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
    // Waits until the port reports n bytes waiting.
    bool WaitForWaiting(Zelcom& z, int n) {
        for (int i = 0; i < 200; ++i) {
            if (z.BytesWaiting() == n) return true;
            ::usleep(10000);
        }
        return false;
    }
};

TEST(ZelcomPty, OpensAt300AndSwitchesTo9600) {
    PtyBed bed;
    ASSERT_GE(bed.master, 0);
    Zelcom z(bed.Bundle());
    ASSERT_TRUE(z.Open(300)) << "OpenError " << z.OpenError;
    EXPECT_EQ(bed.MasterSpeed(), B300);
    ASSERT_TRUE(z.SetBaud(9600));
    EXPECT_EQ(bed.MasterSpeed(), B9600);
    EXPECT_EQ(z.CurrentBaud, 9600u);
    EXPECT_TRUE(z.Close());
}

TEST(ZelcomPty, AHeldPortFailsAsInUseAndOpensAgainOnceClosed) {
    PtyBed bed;
    ASSERT_GE(bed.master, 0);
    Zelcom holder(bed.Bundle());
    ASSERT_TRUE(holder.Open(9600));
    // Another program, run by an ordinary user: the kernel lets root through a busy terminal.
    // Its result is 0 when all its opens and closes went through, else minus its OpenError.
    const auto otherProgram = [&bed](int opens) {
        return test_kit::AsOrdinaryUser([&bed, opens] {
            platform::HostSerialApi serial(bed.devdir.string());
            Zelcom z(platform::Platform{serial, bed.registry, bed.wmi, bed.clock, bed.pump});
            for (int i = 0; i < opens; ++i) {
                if (!z.Open(9600)) return -z.OpenError;
                if (!z.Close()) return 20;
            }
            return 0;
        });
    };
    EXPECT_EQ(otherProgram(1), 2) << "OpenError -2, as a port in use";
    EXPECT_TRUE(holder.Close());
    EXPECT_EQ(otherProgram(2), 0) << "free again once closed, and after its own close too";
    ASSERT_TRUE(holder.Open(9600));
    EXPECT_TRUE(holder.Close());
}

// A registry value must never lead to a file outside the device folder or below it, even one
// that is there and is a terminal: each name here reaches the pty when taken as a path.
TEST(ZelcomPty, PortNamesThatAreNotPlainNamesFailLikeAMissingPort) {
    struct Case {
        const char* what;
        std::u16string name;
    } cases[] = {
        {"PortNameClimbsOut", u"../etc/passwd"},
        {"PortNameClimbsOutAndBack", u"../dev/TOVREL0"},
        {"PortNameBesideTheFolder", u"../OUTSIDE0"},
        {"PortNameWithSlash", u"a/b"},
        {"PortNameIntoASubfolder", u"dev/TOVREL0"},
        {"PortNameWithBackslash", u"..\\COM4"},  // a plain character to Linux, a separator to Windows
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PtyBed bed;
        ASSERT_GE(bed.master, 0);
        const fs::path target = bed.AsPath(c.name);
        if (!fs::exists(fs::symlink_status(target))) bed.LinkTerminal(target);
        ASSERT_TRUE(bed.IsTerminal(target));
        serial_test::AddCdcUnit(bed.registry, c.name);
        Zelcom z(bed.Bundle());
        EXPECT_FALSE(z.Open(9600));
        EXPECT_EQ(z.OpenError, -2);
        EXPECT_FALSE(z.IsOpen);
    }
    // Names that are no file name at all.
    for (const std::u16string name : {u"..", u"."}) {
        PtyBed bed;
        ASSERT_GE(bed.master, 0);
        serial_test::AddCdcUnit(bed.registry, name);
        Zelcom z(bed.Bundle());
        EXPECT_FALSE(z.Open(9600));
        EXPECT_EQ(z.OpenError, -2);
    }
}

// Bytes queued when the unit goes are gone with it: the count is 0, not the last one read.
TEST(ZelcomPty, NothingWaitsOnAHungUpLine) {
    PtyBed bed;
    ASSERT_GE(bed.master, 0);
    Zelcom z(bed.Bundle());
    ASSERT_TRUE(z.Open(9600));
    bed.MasterWrite({1, 2, 3});
    ASSERT_TRUE(bed.WaitForWaiting(z, 3));
    ::close(bed.master);
    bed.master = -1;
    EXPECT_EQ(z.BytesWaiting(), 0);
    EXPECT_EQ(z.CommStatus.cbInQue, 0u);
    EXPECT_EQ(z.Read(3), 0u);
    z.Close();
}

TEST(ZelcomPty, AOneByteReadWithNothingComingGivesUpAfterAboutASecond) {
    PtyBed bed;
    ASSERT_GE(bed.master, 0);
    Zelcom z(bed.Bundle());
    ASSERT_TRUE(z.Open(9600));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(z.Read(1), 0u);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(ms.count(), 1000);
    EXPECT_LT(ms.count(), 3000);
    EXPECT_TRUE(z.Close());
}

TEST(ZelcomPty, MovesBytesBothWaysAndPurgeDropsWaitingInput) {
    PtyBed bed;
    ASSERT_GE(bed.master, 0);
    Zelcom z(bed.Bundle());
    ASSERT_TRUE(z.Open(9600));

    const std::vector<std::uint8_t> out = {'*', 'a', 0x00, 0x0A, 0x0D, 0xFF};
    std::copy(out.begin(), out.end(), z.TxBuffer);
    ASSERT_TRUE(z.Write(static_cast<int>(out.size())));
    EXPECT_TRUE(z.Flush());
    EXPECT_EQ(bed.MasterRead(out.size()), out);

    const std::vector<std::uint8_t> in = {0x06, 0x00, 0x0D, 0x0A, 0x11, 0x13, 0x7F};
    bed.MasterWrite(in);
    ASSERT_EQ(z.Read(static_cast<int>(in.size())), in.size());
    EXPECT_EQ(std::vector<std::uint8_t>(z.RxBuffer, z.RxBuffer + in.size()), in);

    bed.MasterWrite({1, 2, 3, 4});
    ASSERT_TRUE(bed.WaitForWaiting(z, 4));
    EXPECT_TRUE(z.Purge());
    EXPECT_EQ(z.BytesWaiting(), 0);
    bed.MasterWrite({9});
    EXPECT_EQ(z.Read(1), 1u);
    EXPECT_EQ(z.RxBuffer[0], 9) << "the byte after the purge, not one from before";
    EXPECT_TRUE(z.Close());
}

}  // namespace
