// The port object and the device object on the Win32 serial calls, over a real COM port of the
// Wine prefix: COM5 is linked to a pty whose other end the simulated unit with its GNSS module
// drives, in real time (tests/win/wine-port-test.sh sets this up; without it the tests skip).
//
// Where Wine on a pty differs from Windows on a real port, the tests expect Wine's behaviour
// under Wine and say so:
//  - a pty has no modem lines: EscapeCommFunction fails on it for SETDTR and CLRDTR, so the
//    module reset by a DTR pulse fails (Windows: it succeeds on a port with DTR), and
//    GetCommState reads DTR and RTS control back as enabled whatever was set;
//  - Wine gives no share-mode exclusivity: a second CreateFileW of a held port succeeds
//    (Windows: it fails, and Zelcom::Open reports -2);
//  - a rate without a termios speed (250000) is taken by SetCommState, but on a pty the line
//    runs at Wine's fallback of 38400 (see LineRatesReachTheUnit).
#include "platform/win/WinHeaders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "device/PemsatTovrel.h"
#include "serial/Zelcom.h"
#include "tests/win/RegistryKeys.h"
#include "tests/win/WinTestKit.h"

namespace {

using wintest::UnitSaw;
using wintest::Utf8;

double MsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

class WinPort : public ::testing::Test {
protected:
    void SetUp() override {
        port = wintest::Env("CORVANE_WIN_UNIT_PORT");
        if (port.empty()) {
            GTEST_SKIP() << "needs the simulated unit on a COM port of the Wine prefix: the CTest test "
                            "serial_win_port runs these (tests/win/wine-port-test.sh)";
        }
        std::string error;
        ASSERT_TRUE(keys.LoadRegText(wintest::UnitKeys(port, "COM6"), &error)) << error;
        from = wintest::UnitEvents().size();
    }

    // Waits until the port has had the same number of bytes waiting for 100 ms (at most 3 s).
    static int SettledCount(Zelcom& z) {
        int last = -1;
        int same = 0;
        for (int i = 0; i < 150 && same < 5; ++i) {
            const int n = z.BytesWaiting();
            same = n == last && n > 0 ? same + 1 : 0;
            last = n;
            ::Sleep(20);
        }
        return last;
    }

    std::string port;
    std::size_t from = 0;  // the unit's events before the test
    wintest::RegistryKeys keys;
    wintest::WinBed bed;
    wintest::NoCom wmi;  // the identity reads have their own tests
};

TEST_F(WinPort, ConnectPassThroughChainAndDisconnect) {
    PemsatTovrel dev(bed.Bundle(wmi));
    ASSERT_TRUE(dev.Connect(true, false, false, true)) << dev.LastError << " " << Utf8(dev.ErrorText);
    EXPECT_EQ(Utf8(dev.Texts[CurrentPortName]), port);
    EXPECT_EQ(Utf8(dev.Texts[ModelName]), "Tovrel");
    EXPECT_EQ(Utf8(dev.Texts[VersionText]), "1.7 alpha 2 Logger");
    EXPECT_FALSE(dev.Port->IsFtdi);
    // The unit's signal for command mode: opened at 300 baud, then 9600 (the pty may show the
    // two as one).
    EXPECT_TRUE(wintest::UnitSawRate(9600, from));

    ASSERT_TRUE(dev.EnterGpsPassThrough(false)) << dev.LastError;
    EXPECT_EQ(dev.GpsBaud, 115200u);
    EXPECT_TRUE(wintest::UnitSawRate(115200, from));
    ASSERT_TRUE(dev.SendNmea("$PMTK605"));
    std::string line;
    ASSERT_TRUE(dev.WaitForNmea("$PMTK705", line, 1000)) << dev.LastError;
    std::string release, build, model;
    PemsatTovrel::GetNmeaField(line, 1, release);
    PemsatTovrel::GetNmeaField(line, 2, build);
    PemsatTovrel::GetNmeaField(line, 3, model);
    EXPECT_EQ(release, "AXN_3.8_3333_15110900");
    EXPECT_EQ(build, "0002");
    EXPECT_EQ(model, "Quectel-L86");

    // Wine: no DTR on a pty, so the module reset fails; Windows raises and drops DTR on a port.
    EXPECT_EQ(dev.ResetGps(), !wintest::UnderWine());
    EXPECT_EQ(dev.Port->SetDtr(true), !wintest::UnderWine());

    EXPECT_TRUE(dev.LeaveGpsPassThrough()) << dev.LastError;
    EXPECT_TRUE(dev.Disconnect());
    EXPECT_FALSE(dev.Connected);
    EXPECT_TRUE(UnitSaw("close", from));
    EXPECT_GT(bed.pump.calls, 0);
}

TEST_F(WinPort, LineRatesReachTheUnit) {
    Zelcom z(bed.Bundle(wmi));
    ASSERT_TRUE(z.Open(300)) << z.OpenError;
    EXPECT_TRUE(wintest::UnitSawRate(300, from));

    // The settings as Windows holds them now: those the port object applied.
    platform::Dcb applied;
    ASSERT_TRUE(bed.serial.GetCommState(z.PortHandle, applied));
    EXPECT_EQ(applied.BaudRate, 300u);
    EXPECT_EQ(applied.ByteSize, 8);
    EXPECT_EQ(applied.Parity, platform::NOPARITY);
    EXPECT_EQ(applied.StopBits, platform::ONESTOPBIT);
    EXPECT_EQ(applied.fBinary, 1u);
    EXPECT_EQ(applied.fParity, 0u);
    EXPECT_EQ(applied.fOutxCtsFlow, 0u);
    EXPECT_EQ(applied.fOutxDsrFlow, 0u);
    EXPECT_EQ(applied.fOutX, 0u);
    EXPECT_EQ(applied.fInX, 0u);
    // Wine keeps no DTR or RTS mode for a pty and reads both back as enabled, whatever was set;
    // the mapping of these fields has its own test (WinSerialApi.EachDcbFlagIsItsWin32BitField).
    EXPECT_EQ(applied.fDtrControl, platform::DTR_CONTROL_ENABLE);
    EXPECT_EQ(applied.fRtsControl, platform::RTS_CONTROL_ENABLE);
    EXPECT_EQ(applied.fNull, 0u);

    for (std::uint32_t rate : {9600u, 57600u, 250000u, 9600u}) {
        SCOPED_TRACE(rate);
        const std::size_t before = wintest::UnitEvents().size();
        ASSERT_TRUE(z.SetBaud(rate));
        EXPECT_EQ(z.CurrentBaud, rate);
        platform::Dcb now;
        ASSERT_TRUE(bed.serial.GetCommState(z.PortHandle, now));
        // Only the rate changed.
        EXPECT_EQ(now.ByteSize, applied.ByteSize);
        EXPECT_EQ(now.Parity, applied.Parity);
        EXPECT_EQ(now.StopBits, applied.StopBits);
        EXPECT_EQ(now.fOutxCtsFlow, applied.fOutxCtsFlow);
        if (rate == 250000u && wintest::UnderWine()) {
            // Wine sets a rate without a termios speed through the serial driver's custom divisor,
            // which a pty lacks, and falls back to 38400: SetCommState succeeds, the line runs at
            // 38400, and GetCommState reads that back. Windows runs the port at 250000.
            EXPECT_EQ(now.BaudRate, 38400u);
            EXPECT_TRUE(wintest::UnitSawRate(38400, before));
        } else {
            EXPECT_EQ(now.BaudRate, rate);
            EXPECT_TRUE(wintest::UnitSawRate(rate, before));
        }
    }
    EXPECT_TRUE(z.Close());
}

TEST_F(WinPort, AReadWithNothingComingEndsAfterItsTotalTimeOut) {
    Zelcom z(bed.Bundle(wmi));
    ASSERT_TRUE(z.Open(300)) << z.OpenError;
    ASSERT_TRUE(z.SetBaud(9600));  // the unit is in command mode now, and silent
    ::Sleep(100);
    ASSERT_TRUE(z.Purge());
    for (int n : {1, 500}) {
        SCOPED_TRACE(n);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(z.Read(n), 0u);
        const double ms = MsSince(start);
        const double limit = 1000.0 + 2.0 * n;
        EXPECT_GE(ms, limit - 20.0);  // the system's timer may round a little
        EXPECT_LT(ms, limit + 1000.0);
    }
    EXPECT_TRUE(z.Close());
}

TEST_F(WinPort, PurgeEmptiesTheInputAndAReadReturnsWhatCame) {
    PemsatTovrel dev(bed.Bundle(wmi));
    ASSERT_TRUE(dev.Connect(true, false, false, true)) << dev.LastError;
    ASSERT_TRUE(dev.EnterGpsPassThrough(false)) << dev.LastError;
    Zelcom& z = *dev.Port;

    ASSERT_TRUE(dev.SendNmea("$PMTK605"));
    const int reply = SettledCount(z);
    ASSERT_GT(reply, 20);  // "$PMTK705,AXN_3.8_3333_15110900,0002,Quectel-L86*cs\r\n"
    EXPECT_EQ(z.CommStatus.cbInQue, static_cast<std::uint32_t>(reply));
    EXPECT_TRUE(z.Purge());
    EXPECT_EQ(z.BytesWaiting(), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(z.Read(1), 0u);
    EXPECT_GE(MsSince(start), 1002.0 - 20.0);

    // k of n bytes: the read returns the k at its time-out.
    ASSERT_TRUE(dev.SendNmea("$PMTK605"));
    ASSERT_EQ(SettledCount(z), reply);
    const int n = reply + 100;
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(z.Read(n), static_cast<std::uint32_t>(reply));
    EXPECT_GE(MsSince(again), 1000.0 + 2.0 * n - 20.0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(z.RxBuffer), 9), "$PMTK705,");

    EXPECT_TRUE(dev.LeaveGpsPassThrough());
    EXPECT_TRUE(dev.Disconnect());
}

TEST_F(WinPort, APortOpensAgainAfterItsClose) {
    Zelcom z(bed.Bundle(wmi));
    ASSERT_TRUE(z.Open(300)) << z.OpenError;
    EXPECT_TRUE(UnitSaw("open", from));
    EXPECT_TRUE(z.Close());
    EXPECT_EQ(z.PortHandle, platform::kNullHandle);
    EXPECT_EQ(z.RxBufferSize, 0u);
    EXPECT_FALSE(z.Close());
    EXPECT_TRUE(UnitSaw("close", from));
    const std::size_t closed = wintest::UnitEvents().size();

    ASSERT_TRUE(z.Open(9600)) << z.OpenError;
    EXPECT_EQ(z.RxBufferSize, 8192u);
    EXPECT_TRUE(UnitSaw("open", closed));
    EXPECT_TRUE(z.SetBaud(57600));
    EXPECT_TRUE(z.Close());
}

TEST_F(WinPort, ASecondOpenOfAHeldPort) {
    Zelcom holder(bed.Bundle(wmi));
    ASSERT_TRUE(holder.Open(9600)) << holder.OpenError;
    Zelcom other(bed.Bundle(wmi));
    const bool opened = other.Open(9600);
    if (wintest::UnderWine()) {
        // Wine lets a second CreateFileW with share mode 0 through.
        EXPECT_TRUE(opened);
        if (opened) {
            EXPECT_TRUE(other.Close());
        }
    } else {
        EXPECT_FALSE(opened);
        EXPECT_EQ(other.OpenError, -2);
    }
    EXPECT_TRUE(holder.Close());
}

}  // namespace
