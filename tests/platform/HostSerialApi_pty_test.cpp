// The host serial backend over a real pty, in real time: the slave is linked into a test
// folder as the device, and the test plays the other end on the master.
#include "platform/HostSerialApi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "AsOrdinaryUser.h"
#include "PtyRate.h"

using platform::Dcb;
using platform::Handle;
using platform::HostSerialApi;
using platform::INVALID_HANDLE_VALUE;
namespace fs = std::filesystem;
using Ms = std::chrono::milliseconds;

namespace {

constexpr std::uint32_t kAccess = platform::GENERIC_READ | platform::GENERIC_WRITE;

class HostSerialPty : public ::testing::Test {
protected:
    void SetUp() override {
        char slaveName[256] = {};
        // The slave stays open here as an onlooker: it reads the terminal's exclusive flag.
        ASSERT_EQ(::openpty(&master_, &slave_, slaveName, nullptr, nullptr), 0);
        char tmpl[] = "/tmp/corvane-pty-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        devdir_ = root_ / "dev";
        fs::create_directories(devdir_);
        fs::create_symlink(slaveName, devdir_ / "ttyTEST0");
        ASSERT_TRUE(test_kit::OpenToOrdinaryUser(slaveName, {root_, devdir_}));
        api_ = std::make_unique<HostSerialApi>(devdir_.string());
    }

    void TearDown() override {
        api_.reset();
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    Handle Open(const std::u16string& name = u"ttyTEST0") { return OpenWith(*api_, name); }
    static Handle OpenWith(HostSerialApi& api, const std::u16string& name = u"ttyTEST0") {
        return api.CreateFileW(u"\\\\.\\" + name, kAccess, 0, platform::OPEN_EXISTING, 0);
    }
    // An ordinary user's attempt in a backend of its own: 0 when it opened (and closed) the port,
    // 1 when it was refused.
    int OrdinaryUserOpens() {
        return test_kit::AsOrdinaryUser([&] {
            HostSerialApi api(devdir_.string());
            const Handle h = OpenWith(api);
            if (h == INVALID_HANDLE_VALUE) return 1;
            api.CloseHandle(h);
            return 0;
        });
    }

    // Opens and configures the port as the port object does.
    Handle OpenConfigured(std::uint32_t baud, platform::CommTimeouts to = {0, 2, 1000, 2, 1000}) {
        const Handle h = Open();
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(api_->SetupComm(h, 8192, 8192));
        Dcb dcb;
        EXPECT_TRUE(api_->GetCommState(h, dcb));
        dcb.BaudRate = baud;
        dcb.fBinary = 1;
        dcb.fParity = 0;
        dcb.fOutxCtsFlow = 0;
        dcb.fOutxDsrFlow = 0;
        dcb.fDtrControl = platform::DTR_CONTROL_ENABLE;
        dcb.fOutX = 0;
        dcb.fInX = 0;
        dcb.fRtsControl = platform::RTS_CONTROL_ENABLE;
        dcb.fAbortOnError = 1;
        dcb.ByteSize = 8;
        dcb.Parity = platform::NOPARITY;
        dcb.StopBits = platform::ONESTOPBIT;
        EXPECT_TRUE(api_->SetCommState(h, dcb));
        EXPECT_TRUE(api_->SetCommTimeouts(h, to));
        return h;
    }

    std::string ReadMaster(std::size_t n) {
        std::string out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (out.size() < n && std::chrono::steady_clock::now() < until) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            const ssize_t r = ::read(master_, buf, sizeof buf);
            if (r > 0) out.append(buf, static_cast<std::size_t>(r));
        }
        return out;
    }

    std::uint32_t WaitInQueue(Handle h, std::uint32_t n) {
        platform::ComStat st;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        do {
            std::uint32_t errors = 0;
            EXPECT_TRUE(api_->ClearCommError(h, &errors, &st));
            if (st.cbInQue >= n) break;
            std::this_thread::sleep_for(Ms(2));
        } while (std::chrono::steady_clock::now() < until);
        return st.cbInQue;
    }

    int master_ = -1;
    int slave_ = -1;
    fs::path root_;
    fs::path devdir_;
    std::unique_ptr<HostSerialApi> api_;
};

}  // namespace

TEST_F(HostSerialPty, OpensRawAt300ThenSwitchesAnyRateSeenOnTheMaster) {
    const Handle h = OpenConfigured(300);
    termios t{};
    ASSERT_EQ(::tcgetattr(master_, &t), 0);  // a pty master reads the slave's settings
    EXPECT_EQ(::cfgetospeed(&t), B300);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);

    Dcb dcb;
    ASSERT_TRUE(api_->GetCommState(h, dcb));
    EXPECT_EQ(dcb.BaudRate, 300u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, platform::NOPARITY);
    EXPECT_EQ(dcb.StopBits, platform::ONESTOPBIT);
    EXPECT_EQ(dcb.fAbortOnError, 1u);  // kept from the settings applied

    for (std::uint32_t baud : {9600u, 250000u, 14400u, 57600u}) {
        dcb.BaudRate = baud;
        ASSERT_TRUE(api_->SetCommState(h, dcb)) << baud;
        EXPECT_EQ(platform_test::TerminalRate(master_), baud);
        Dcb back;
        ASSERT_TRUE(api_->GetCommState(h, back));
        EXPECT_EQ(back.BaudRate, baud);
        if (baud == 9600) {
            ASSERT_EQ(::tcgetattr(master_, &t), 0);
            EXPECT_EQ(::cfgetospeed(&t), B9600);
        }
    }
    // Settings termios cannot carry are refused, like Windows refuses them.
    for (auto bad : {Dcb{.BaudRate = 0, .ByteSize = 8}, Dcb{.BaudRate = 9600, .ByteSize = 9},
                     Dcb{.BaudRate = 9600, .ByteSize = 8, .Parity = 3},
                     Dcb{.BaudRate = 9600, .ByteSize = 8, .StopBits = 1}}) {
        EXPECT_FALSE(api_->SetCommState(h, bad));
    }
    EXPECT_EQ(platform_test::TerminalRate(master_), 57600u);
    EXPECT_TRUE(api_->CloseHandle(h));
}

TEST_F(HostSerialPty, APortHeldElsewhereFailsToOpen) {
    const Handle h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(test_kit::ExclusiveFlag(slave_), 1);
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    HostSerialApi other(devdir_.string());
    EXPECT_EQ(OpenWith(other), INVALID_HANDLE_VALUE);
    EXPECT_EQ(OrdinaryUserOpens(), 1);
    EXPECT_EQ(test_kit::ExclusiveFlag(slave_), 1) << "the holder's port as it was";
    ASSERT_TRUE(api_->CloseHandle(h));
    EXPECT_FALSE(api_->CloseHandle(h));
    EXPECT_FALSE(api_->SetupComm(h, 8192, 8192));
    EXPECT_EQ(OrdinaryUserOpens(), 0) << "free again once closed";
    const Handle again = OpenWith(other);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_NE(again, platform::kNullHandle);
}

// A terminal outlives our descriptor (here the onlooker and the master keep it), so the
// exclusive mode must go with the close, or the next ordinary open fails as busy.
TEST_F(HostSerialPty, AClosedPortOpensAgainForAnOrdinaryUser) {
    const Handle h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(api_->CloseHandle(h));
    EXPECT_EQ(test_kit::ExclusiveFlag(slave_), 0);
    const int r = test_kit::AsOrdinaryUser([&] {
        HostSerialApi api(devdir_.string());
        for (int round = 1; round <= 3; ++round) {
            const Handle mine = OpenWith(api);
            if (mine == INVALID_HANDLE_VALUE) return round;
            if (round < 3 && !api.CloseHandle(mine)) return 10 + round;
        }
        return 0;  // the third stays open for the backend's destructor to close
    });
    EXPECT_EQ(r, 0) << "1 to 3: that open failed; " << test_kit::kCouldNotDrop << ": could not become uid "
                    << test_kit::kNobody;
    EXPECT_EQ(test_kit::ExclusiveFlag(slave_), 0) << "closed by the destructor";
}

// Another program's port is left as it was: one that only locks (as picocom does) keeps a
// terminal that is not exclusive, one that only set the exclusive mode keeps it.
TEST_F(HostSerialPty, AnotherProgramsPortIsLeftAsItWas) {
    ASSERT_EQ(::flock(slave_, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(OrdinaryUserOpens(), 1);
    EXPECT_EQ(test_kit::ExclusiveFlag(slave_), 0);
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(test_kit::ExclusiveFlag(slave_), 0);
    ASSERT_EQ(::flock(slave_, LOCK_UN), 0);
    EXPECT_EQ(OrdinaryUserOpens(), 0);

    ASSERT_EQ(::ioctl(slave_, TIOCEXCL), 0);
    EXPECT_EQ(OrdinaryUserOpens(), 1);
    const Handle h = Open();  // root gets through; anyone else is refused by the kernel
    if (h != INVALID_HANDLE_VALUE) {
        EXPECT_TRUE(api_->CloseHandle(h));
    }
    EXPECT_EQ(test_kit::ExclusiveFlag(slave_), 1);
    ASSERT_EQ(::ioctl(slave_, TIOCNXCL), 0);
}

TEST_F(HostSerialPty, OnlyAPlainNameOfATerminalOpens) {
    // Every name below would reach a terminal if it were used as a path.
    const std::string slave = fs::read_symlink(devdir_ / "ttyTEST0").string();
    fs::create_directories(root_ / "etc");
    fs::create_symlink(slave, root_ / "etc" / "passwd");
    fs::create_directories(devdir_ / "a");
    fs::create_symlink(slave, devdir_ / "a" / "b");
    { std::FILE* f = std::fopen((devdir_ / "plain").c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    struct Case {
        std::u16string path;
    } cases[] = {
        {u"\\\\.\\../etc/passwd"}, {u"\\\\.\\a/b"}, {u"\\\\.\\a\\b"}, {u"\\\\.\\.."}, {u"\\\\.\\."},
        {u"\\\\.\\"},              {u""},            {u"ttyTEST0"},    {u"\\\\.\\missing"},
        {u"\\\\.\\plain"},  // a file, not a terminal
        {std::u16string(u"\\\\.\\tty\0TEST0", 13)},
        {u"\\\\?\\ttyTEST0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(api_->CreateFileW(c.path, kAccess, 0, platform::OPEN_EXISTING, 0), INVALID_HANDLE_VALUE)
            << std::string(c.path.begin(), c.path.end());
    }
    EXPECT_EQ(api_->DevicePath(u"\\\\.\\../etc/passwd"), "");
    EXPECT_EQ(api_->DevicePath(u"\\\\.\\ttyACM0"), devdir_.string() + "/ttyACM0");
    // The terminal itself was never opened by any of them: it is still free.
    const Handle h = Open();
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(api_->CreateFileW(u"\\\\.\\ttyTEST0", kAccess, 0, 2 /* CREATE_ALWAYS */, 0), INVALID_HANDLE_VALUE);
}

TEST_F(HostSerialPty, ReadsEndAtTheTotalTimeoutOrAtTheCount) {
    const Handle h = OpenConfigured(9600);
    std::uint8_t buf[16] = {};
    std::uint32_t got = 99;

    // Nothing arrives: a one-byte read gives up after 1000 + 2 ms with nothing.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(api_->ReadFile(h, buf, 1, &got));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(got, 0u);
    EXPECT_GE(took, Ms(900));
    EXPECT_LT(took, Ms(5000));

    // A long read waits its 2 ms a byte on top: 500 bytes, nothing coming, 1000 + 1000 ms.
    std::vector<std::uint8_t> many(500);
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(api_->ReadFile(h, many.data(), 500, &got));
    took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(got, 0u);
    EXPECT_GE(took, Ms(1900));
    EXPECT_LE(took, Ms(2400));

    // All bytes there: the read returns without waiting out the time-out.
    ASSERT_EQ(::write(master_, "\x01\x00\xFFxy", 5), 5);
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(api_->ReadFile(h, buf, 5, &got));
    took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 5), (std::vector<std::uint8_t>{1, 0, 0xFF, 'x', 'y'}));
    EXPECT_LT(took, Ms(900));

    // Three of ten bytes: those three, once the (shorter) constant has run out.
    ASSERT_TRUE(api_->SetCommTimeouts(h, {0, 0, 200, 2, 1000}));
    ASSERT_EQ(::write(master_, "abc", 3), 3);
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(api_->ReadFile(h, buf, 10, &got));
    took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
    EXPECT_GE(took, Ms(180));
    EXPECT_LT(took, Ms(5000));
}

TEST_F(HostSerialPty, BytesBothWaysAndWritesBoundedByTheirTimeout) {
    const Handle h = OpenConfigured(57600);
    const std::string text("*l\xD0\x00\r\n", 6);
    std::uint32_t written = 0;
    ASSERT_TRUE(api_->WriteFile(h, reinterpret_cast<const std::uint8_t*>(text.data()), 6, &written));
    EXPECT_EQ(written, 6u);
    EXPECT_TRUE(api_->FlushFileBuffers(h));
    EXPECT_EQ(ReadMaster(6), text.substr(0, 6));  // raw: no CR/LF translation

    // Nobody reads the master: the kernel's buffers fill and the write gives up in time.
    ASSERT_TRUE(api_->SetCommTimeouts(h, {0, 2, 1000, 0, 200}));
    const std::vector<std::uint8_t> big(1 << 20, 0x55);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(api_->WriteFile(h, big.data(), static_cast<std::uint32_t>(big.size()), &written));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(written, big.size());
    EXPECT_GE(took, Ms(180));
    EXPECT_LT(took, Ms(5000));
}

TEST_F(HostSerialPty, PurgeDropsWaitingInputAndModemLinesFailOnAPty) {
    const Handle h = OpenConfigured(9600, {0, 0, 100, 2, 1000});
    ASSERT_EQ(::write(master_, "1234", 4), 4);
    EXPECT_EQ(WaitInQueue(h, 4), 4u);
    EXPECT_TRUE(api_->PurgeComm(h, platform::PURGE_TXABORT | platform::PURGE_RXABORT | platform::PURGE_TXCLEAR |
                                        platform::PURGE_RXCLEAR));
    platform::ComStat st;
    std::uint32_t errors = 7;
    ASSERT_TRUE(api_->ClearCommError(h, &errors, &st));
    EXPECT_EQ(st.cbInQue, 0u);
    EXPECT_EQ(errors, 0u);
    std::uint8_t buf[4];
    std::uint32_t got = 9;
    EXPECT_TRUE(api_->ReadFile(h, buf, 4, &got));
    EXPECT_EQ(got, 0u);

    // A pty has no DTR or RTS; the port still works after the refused change.
    for (auto f : {platform::SETDTR, platform::CLRDTR, platform::SETRTS, platform::CLRRTS}) {
        EXPECT_FALSE(api_->EscapeCommFunction(h, f)) << f;
    }
    EXPECT_FALSE(api_->EscapeCommFunction(h, 77));
    ASSERT_EQ(::write(master_, "z", 1), 1);
    EXPECT_TRUE(api_->ReadFile(h, buf, 1, &got));
    EXPECT_EQ(got, 1u);

    // The other end goes away (a unit unplugged) with bytes queued: they are gone, so nothing
    // is reported waiting, and reads fail at once instead of waiting.
    ASSERT_TRUE(api_->SetCommTimeouts(h, {0, 2, 1000, 2, 1000}));
    ASSERT_EQ(::write(master_, "qr", 2), 2);
    EXPECT_EQ(WaitInQueue(h, 2), 2u);
    ::close(master_);
    master_ = -1;
    st.cbInQue = 2;
    errors = 7;
    EXPECT_FALSE(api_->ClearCommError(h, &errors, &st));
    EXPECT_EQ(st.cbInQue, 0u);
    EXPECT_EQ(errors, 0u);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(api_->ReadFile(h, buf, 1, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, Ms(900));
}
