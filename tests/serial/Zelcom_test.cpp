// The port object over the simulation backend, in virtual time.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "SerialTestKit.h"
#include "platform/PortKeys.h"
#include "serial/Zelcom.h"
#include "sim/ScriptedDevice.h"

namespace {

using serial_test::TestBed;
using sim::SimSerialApi;
using sim::TraceEvent;

// A machine with the unit attached as COM4, simulated behind the port.
struct UnitBed : TestBed {
    // The scripted device that answers as the unit; the constructor puts it behind the port name
    // COM4.
    sim::ScriptedDevice unit;
    // The registry entry and the simulated port carry the same name, COM4, so the search finds the
    // unit and the open reaches this device.
    UnitBed() {
        serial_test::AddCdcUnit(registry, u"COM4");
        serial.AddPort(u"COM4", unit);
    }
    // Sends bytes from the unit at a virtual time (ms since the start).
    void SendAt(double ms, std::vector<std::uint8_t> bytes) {
        // The virtual clock counts microseconds, so 300 ms is scheduled at 300000. The lambda
        // holds its own copy of the bytes, because the caller's vector is gone before the clock
        // fires.
        clock.At(static_cast<sim::Micros>(ms * 1000), [this, bytes] { unit.Send(bytes); });
    }
    // Gives -1 when no byte has reached the host yet, else the time of the last one in ms, for
    // example 1040.0 for a trace time of 1040000.
    double LastByteToHostMs() {
        const auto bytes = serial.Trace().OfKind(TraceEvent::Kind::DeviceToHost);
        return bytes.empty() ? -1 : static_cast<double>(bytes.back().time) / 1000.0;
    }
};

// Gathers every field of a Dcb into one tuple, so two states can be compared with a single
// EXPECT_EQ and any changed field shows in the failure.
auto DcbFields(const platform::Dcb& d) {
    return std::tuple(d.DCBlength, d.BaudRate, d.fBinary, d.fParity, d.fOutxCtsFlow, d.fOutxDsrFlow, d.fDtrControl,
                      d.fDsrSensitivity, d.fTXContinueOnXoff, d.fOutX, d.fInX, d.fErrorChar, d.fNull, d.fRtsControl,
                      d.fAbortOnError, d.fDummy2, d.wReserved, d.XonLim, d.XoffLim, d.ByteSize, d.Parity, d.StopBits,
                      d.XonChar, d.XoffChar, d.ErrorChar, d.EofChar, d.EvtChar, d.wReserved1);
}

// The state every closed object must show, whether it was never opened, was closed, or failed to
// open: both buffers freed, both sizes zero, no handle.
void ExpectClosed(const Zelcom& z) {
    EXPECT_FALSE(z.IsOpen);
    EXPECT_EQ(z.RxBuffer, nullptr);
    EXPECT_EQ(z.TxBuffer, nullptr);
    EXPECT_EQ(z.RxBufferSize, 0u);
    EXPECT_EQ(z.TxBufferSize, 0u);
    EXPECT_EQ(z.PortHandle, platform::kNullHandle);
}

// A successful open records the found name and that it is not FTDI, allocates 8192-byte buffers,
// sizes the port's queues to match, applies the fixed line settings and time-outs, and raises DTR
// and RTS.
TEST(ZelcomOpen, OpensTheFoundPortWithTheFixedSettings) {
    UnitBed bed;
    Zelcom z(bed.Bundle());
    ASSERT_TRUE(z.Open(300));
    EXPECT_EQ(z.OpenError, 0);
    EXPECT_EQ(z.PortName, u"COM4");
    EXPECT_FALSE(z.IsFtdi);
    EXPECT_TRUE(z.IsOpen);
    EXPECT_NE(z.RxBuffer, nullptr);
    EXPECT_NE(z.TxBuffer, nullptr);
    EXPECT_EQ(z.RxBufferSize, 8192u);
    EXPECT_EQ(z.TxBufferSize, 8192u);
    EXPECT_EQ(z.CurrentBaud, 300u);
    EXPECT_EQ(bed.serial.InputQueueSize(), 8192u);
    EXPECT_EQ(bed.serial.OutputQueueSize(), 8192u);

    const platform::Dcb d = bed.serial.AppliedDcb();
    // DCBlength must hold the size of the struct itself.
    EXPECT_EQ(d.DCBlength, sizeof(platform::Dcb));
    EXPECT_EQ(d.BaudRate, 300u);
    EXPECT_EQ(d.fBinary, 1u);
    EXPECT_EQ(d.fParity, 0u);
    EXPECT_EQ(d.fOutxCtsFlow, 0u);
    EXPECT_EQ(d.fOutxDsrFlow, 0u);
    EXPECT_EQ(d.fDtrControl, platform::DTR_CONTROL_ENABLE);
    EXPECT_EQ(d.fDsrSensitivity, 0u);
    EXPECT_EQ(d.fTXContinueOnXoff, 1u);
    EXPECT_EQ(d.fOutX, 0u);
    EXPECT_EQ(d.fInX, 0u);
    EXPECT_EQ(d.fErrorChar, 0u);
    EXPECT_EQ(d.fNull, 0u);
    EXPECT_EQ(d.fRtsControl, platform::RTS_CONTROL_ENABLE);
    EXPECT_EQ(d.fAbortOnError, 1u);
    EXPECT_EQ(d.XonLim, 512);
    EXPECT_EQ(d.XoffLim, 1024);
    EXPECT_EQ(d.ByteSize, 8);
    EXPECT_EQ(d.Parity, platform::NOPARITY);
    EXPECT_EQ(d.StopBits, platform::ONESTOPBIT);
    // Fields the settings do not name stay as the port reported them.
    EXPECT_EQ(d.XonChar, 0x11);
    EXPECT_EQ(d.XoffChar, 0x13);
    EXPECT_EQ(d.EofChar, 0x1A);

    // These time-outs give the read rule that the ZelcomRead cases check: no limit between bytes,
    // and a read of n bytes ends at the latest 1000 + 2n ms after it starts.
    const platform::CommTimeouts t = bed.serial.AppliedTimeouts();
    EXPECT_EQ(t.ReadIntervalTimeout, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 2u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 1000u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 2u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 1000u);
    EXPECT_TRUE(bed.serial.Dtr());
    EXPECT_TRUE(bed.serial.Rts());
    EXPECT_TRUE(bed.serial.Trace().OfKind(TraceEvent::Kind::Purge).empty()) << "no purge at open";
    EXPECT_TRUE(z.Close());
}

// One way an open can fail: setUp arranges the failure on a fresh bed, and openError is the code
// Open must leave. PrintTo makes test output show the name instead of raw bytes.
struct OpenFailure {
    const char* name;
    std::function<void(UnitBed&)> setUp;
    std::int32_t openError;
};
void PrintTo(const OpenFailure& c, std::ostream* os) { *os << c.name; }

// The codes follow the steps of an open: -1 when the registry search finds no port, -2 when the
// port cannot be opened, and -3 to -6 for SetupComm, GetCommState, SetCommState and
// SetCommTimeouts in that order.
const OpenFailure kOpenFailures[] = {
    {"NoUnit", [](UnitBed& b) { EXPECT_TRUE(b.registry.LoadRegText("REGEDIT4\n[-HKEY_LOCAL_MACHINE\\SYSTEM]\n")); }, -1},
    {"UnitWithoutPortName",
     [](UnitBed& b) {
         // Deletes the PortName value from the unit's Device Parameters key, so the key exists but
         // names no port.
         EXPECT_TRUE(b.registry.LoadRegText(
             "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_04D8&PID_C9B5\\"
             "6&2F3A1B0C&0&1\\Device Parameters]\n\"PortName\"=-\n"));
     },
     -1},
    {"NoSuchPort", [](UnitBed& b) { serial_test::AddCdcUnit(b.registry, u"COM9"); }, -2},
    {"PortHeldElsewhere", [](UnitBed& b) { b.serial.SetPortBusy(u"COM4", true); }, -2},
    {"SetupComm", [](UnitBed& b) { b.serial.FailStep(SimSerialApi::Step::SetupComm); }, -3},
    {"GetCommState", [](UnitBed& b) { b.serial.FailStep(SimSerialApi::Step::GetCommState); }, -4},
    {"SetCommState", [](UnitBed& b) { b.serial.FailStep(SimSerialApi::Step::SetCommState); }, -5},
    {"SetCommTimeouts", [](UnitBed& b) { b.serial.FailStep(SimSerialApi::Step::SetCommTimeouts); }, -6},
};

// Port names that are not plain names are refused by the host backend; the simulated host has
// no port to reach with them, so they are tried over a pty (Zelcom_pty_test).

class ZelcomOpenFailure : public ::testing::TestWithParam<OpenFailure> {};

// Each failure must leave the object closed, with its code, with CurrentBaud untouched, and with
// no handle left open on the port.
TEST_P(ZelcomOpenFailure, StaysClosedWithItsCode) {
    const OpenFailure& c = GetParam();
    UnitBed bed;
    c.setUp(bed);
    Zelcom z(bed.Bundle());
    // Proves that a failed open does not overwrite a rate left by an earlier open.
    z.CurrentBaud = 4800;  // as if an earlier open had left it
    EXPECT_FALSE(z.Open(300));
    EXPECT_EQ(z.OpenError, c.openError);
    ExpectClosed(z);
    EXPECT_EQ(z.CurrentBaud, 4800u);
    EXPECT_FALSE(bed.serial.IsPortOpen()) << "a handle opened on the way is closed again";
    // A failed search stops before any file is opened.
    if (c.openError == -1) {
        EXPECT_EQ(bed.serial.CreateFileCalls(), 0);
    }
    // Close on an object that never opened reports false.
    EXPECT_FALSE(z.Close());
}

// The case name becomes the test name suffix, for example
// Steps/ZelcomOpenFailure.StaysClosedWithItsCode/SetupComm.
INSTANTIATE_TEST_SUITE_P(Steps, ZelcomOpenFailure, ::testing::ValuesIn(kOpenFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The search over the registry view a Linux host makes of its tty devices: the unit on
// cdc_acm and the converter on ftdi_sio are found by their ids, nothing else is.
TEST(ZelcomFindPort, FindsTheUnitAmongTheTtysUdevLists) {
    // Builds a USB tty whose own driver and parent driver are the same, with the given vendor and
    // product ids and the fixed serial S1.
    const auto usb = [](const char* node, const char* driver, const char* vid, const char* pid) {
        platform::TtyDevice d;
        d.sysname = node;
        d.hasNode = d.hasParent = d.onUsb = true;
        d.usbDriver = d.parentDriver = driver;
        d.idVendor = vid;
        d.idProduct = pid;
        d.serial = "S1";
        return d;
    };
    // The unit is 04d8:c9b5 on cdc_acm and the converter is 0403:6001 on ftdi_sio. A device is
    // found only when both its ids and its driver match.
    const auto unit = usb("ttyACM1", "cdc_acm", "04d8", "c9b5");
    const auto converter = usb("ttyUSB0", "ftdi_sio", "0403", "6001");
    platform::TtyDevice board;
    board.sysname = "ttyS0";
    board.hasNode = board.hasParent = true;
    board.parentDriver = "serial8250";
    // Each case gets these appended after its own devices, so a match has to be picked out of
    // devices that share a driver or share ids.
    const std::vector<platform::TtyDevice> decoys = {
        board,
        usb("ttyACM0", "cdc_acm", "2341", "0043"),   // another CDC device
        usb("ttyUSB1", "ftdi_sio", "0403", "6010"),  // another FTDI chip
        usb("ttyUSB2", "pl2303", "04d8", "c9b5"),    // the unit's ids, not served as CDC
        usb("ttyUSB3", "cp210x", "0403", "6001"),    // the converter's ids, not on the FTDI driver
    };
    struct Case {
        const char* what;
        std::vector<platform::TtyDevice> devices;
        std::u16string portName;
        bool isFtdi;
    } cases[] = {
        {"the unit", {unit}, u"ttyACM1", false},
        {"the unit before the converter", {converter, unit}, u"ttyACM1", false},
        {"the converter", {converter}, u"ttyUSB0", true},
        {"neither", {}, u"", false},
    };
    // In the second case the converter comes first, yet the unit's name is the one expected, so
    // the unit wins over the converter whatever the order.
    for (auto& c : cases) {
        c.devices.insert(c.devices.end(), decoys.begin(), decoys.end());
        // The tty list is described and turned into a registry, which takes the place of the bed's
        // own registry in the Platform below.
        auto host = platform::BuildPortRegistry(platform::DescribePorts(c.devices));
        TestBed bed;
        Zelcom z(platform::Platform{bed.serial, *host, bed.wmi, bed.clock, bed.pump});
        // FindPort returns true exactly when a name is expected. In the "neither" case PortName
        // stays empty and IsFtdi stays false.
        EXPECT_EQ(z.FindPort(), !c.portName.empty()) << c.what;
        EXPECT_EQ(z.PortName, c.portName) << c.what;
        EXPECT_EQ(z.IsFtdi, c.isFtdi) << c.what;
    }
}

// COM4 is busy, so a successful open can only mean OpenPort used the given name com4x as written.
// It did not search the registry, and it did not open a name that merely resembles it.
TEST(ZelcomOpen, OpenPortPassesTheNameThroughUnchanged) {
    UnitBed bed;
    bed.serial.SetPortBusy(u"COM4", true);
    sim::ScriptedDevice other;
    bed.serial.AddPort(u"com4x", other);
    Zelcom z(bed.Bundle());
    EXPECT_TRUE(z.OpenPort(u"com4x", 9600));
    EXPECT_EQ(z.CurrentBaud, 9600u);
    EXPECT_TRUE(z.Close());
}

// A second Open on an open port succeeds at once. It clears OpenError, opens neither the registry
// nor a file, ignores the new rate, and keeps the same buffer.
TEST(ZelcomOpen, OpenOnAnOpenPortNeitherSearchesNorChangesTheRate) {
    UnitBed bed;
    Zelcom z(bed.Bundle());
    ASSERT_TRUE(z.Open(300));
    ASSERT_TRUE(z.SetBaud(9600));
    const int registryOpens = bed.registry.OpenCount();
    const int creates = bed.serial.CreateFileCalls();
    std::uint8_t* const rx = z.RxBuffer;
    // A stale error, set to check that the early return still resets it to 0.
    z.OpenError = -5;
    EXPECT_TRUE(z.Open(57600));
    EXPECT_EQ(z.OpenError, 0);
    EXPECT_EQ(bed.registry.OpenCount(), registryOpens);
    EXPECT_EQ(bed.serial.CreateFileCalls(), creates);
    EXPECT_EQ(z.CurrentBaud, 9600u);
    EXPECT_EQ(bed.serial.CurrentBaud(), 9600u);
    EXPECT_EQ(z.RxBuffer, rx);
    EXPECT_TRUE(z.Close());
}

// A closed object keeps nothing from its last search, so the next Open looks again and picks up
// the replacement unit.
TEST(ZelcomOpen, EachOpenOfAClosedPortSearchesAgain) {
    UnitBed bed;
    Zelcom z(bed.Bundle());
    ASSERT_TRUE(z.Open(300));
    ASSERT_TRUE(z.Close());
    // The unit goes; an FTDI-attached one takes its place.
    ASSERT_TRUE(bed.registry.LoadRegText(R"(REGEDIT4
[-HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\usbser]
[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Enum\FTDIBUS\VID_0403+PID_6001+A50285BIA\0000\Device Parameters]
"PortName"="COM7"
[HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM]
"\\Device\\VCP0"="COM7"
)"));
    // The converter that answers as COM7, the name the new registry entry gives.
    sim::ScriptedDevice converter;
    bed.serial.AddPort(u"COM7", converter);
    const int registryOpens = bed.registry.OpenCount();
    ASSERT_TRUE(z.Open(9600));
    // More registry opens than before the call show that a new search took place.
    EXPECT_GT(bed.registry.OpenCount(), registryOpens);
    EXPECT_EQ(z.PortName, u"COM7");
    EXPECT_TRUE(z.IsFtdi);
    EXPECT_EQ(z.RxBufferSize, 8192u);
    EXPECT_NE(z.RxBuffer, nullptr);
    EXPECT_TRUE(z.Close());
}

// Reads under the open time-outs: all n bytes return as soon as they are in; otherwise the read
// gives up 1000 + 2n ms after it began with what came.
struct ReadCase {
    const char* name;
    // The number of bytes asked of Read.
    int count;
    double sendAtMs;  // < 0: nothing is sent
    // How many bytes the device sends at sendAtMs, numbered 0xA0 upward.
    int sent;
    // The count Read must return.
    std::uint32_t returned;
    double elapsedMs;  // < 0: at the arrival of the count-th byte
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Worked limits: 1000 + 2×1 = 1002, 1000 + 2×20 = 1040, 1000 + 2×8192 = 17384. With five of twenty
// bytes sent, the read still waits the full 1040 ms. Asked for four of ten waiting, the read ends
// at the fourth byte's arrival, and six stay queued.
const ReadCase kReads[] = {
    {"OneByteNothingComes", 1, -1, 0, 0, 1002},
    {"TwentyBytesNothingComes", 20, -1, 0, 0, 1040},
    {"WholeBufferNothingComes", 8192, -1, 0, 0, 17384},
    {"SomeOfTwenty", 20, 300, 5, 5, 1040},
    {"AllTwentyAtOnce", 20, 100, 20, 20, -1},
    {"FourOfTenWaiting", 4, 0, 10, 4, -1},
};

class ZelcomRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ZelcomRead, FollowsTheReadTimeRule) {
    const ReadCase& c = GetParam();
    UnitBed bed;
    Zelcom z(bed.Bundle());
    ASSERT_TRUE(z.Open(9600));
    std::vector<std::uint8_t> bytes;
    // Distinct values, so each position of RxBuffer can be checked against what was sent.
    for (int i = 0; i < c.sent; ++i) bytes.push_back(static_cast<std::uint8_t>(0xA0 + i));
    const double start = bed.NowMs();
    // SendAt takes an absolute virtual time, so the offset is added to the time the read starts.
    if (c.sendAtMs >= 0) bed.SendAt(start + c.sendAtMs, bytes);

    EXPECT_EQ(z.Read(c.count), c.returned);
    const double elapsed = bed.NowMs() - start;
    // The clock is virtual, so a fixed give-up time matches exactly and needs no tolerance.
    if (c.elapsedMs >= 0) {
        EXPECT_DOUBLE_EQ(elapsed, c.elapsedMs);
    } else {
        // Otherwise the read must end just as the returned-th byte lands. For FourOfTenWaiting
        // that is arrivals[3], well before the 1008 ms limit.
        const auto arrivals = bed.serial.Trace().OfKind(TraceEvent::Kind::DeviceToHost);
        ASSERT_GE(arrivals.size(), c.returned);
        EXPECT_DOUBLE_EQ(elapsed, static_cast<double>(arrivals[c.returned - 1].time) / 1000.0 - start);
        EXPECT_LT(elapsed, 1000 + 2.0 * c.count);
    }
    for (std::uint32_t i = 0; i < c.returned; ++i) EXPECT_EQ(z.RxBuffer[i], bytes[i]) << "byte " << i;
    // Only FourOfTenWaiting sends more than it asks for. Once the clock has moved on, the six
    // unread bytes must still be waiting, so the read did not drop them.
    if (c.sent > c.count) {
        bed.clock.Advance(50000);
        EXPECT_EQ(z.BytesWaiting(), c.sent - c.count);
    }
    EXPECT_TRUE(z.Close());
}

INSTANTIATE_TEST_SUITE_P(Timeouts, ZelcomRead, ::testing::ValuesIn(kReads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZelcomTransfer, WritesPurgesCountsAndDrivesTheLines) {
    UnitBed bed;
    Zelcom z(bed.Bundle());
    ASSERT_TRUE(z.Open(9600));
    z.TxBuffer[0] = '*';
    z.TxBuffer[1] = 'a';
    z.TxBuffer[2] = 0x00;
    EXPECT_TRUE(z.Write(3));
    EXPECT_TRUE(z.Flush());
    EXPECT_EQ(bed.unit.Received(), (std::vector<std::uint8_t>{'*', 'a', 0x00}));

    bed.SendAt(bed.NowMs(), {1, 2, 3, 4, 5});
    bed.clock.Advance(100000);
    EXPECT_EQ(z.BytesWaiting(), 5);
    EXPECT_EQ(z.CommStatus.cbInQue, 5u);
    EXPECT_TRUE(z.Purge());
    const auto purges = bed.serial.Trace().OfKind(TraceEvent::Kind::Purge);
    ASSERT_EQ(purges.size(), 1u);
    // 0x0F sets all four purge flags, aborting and clearing both the transmit and receive sides in
    // one call.
    EXPECT_EQ(purges[0].value, 0x0Fu);
    EXPECT_EQ(z.BytesWaiting(), 0);

    EXPECT_TRUE(z.SetDtr(false));
    EXPECT_FALSE(bed.serial.Dtr());
    EXPECT_TRUE(z.SetDtr(true));
    EXPECT_TRUE(bed.serial.Dtr());

    // With each of these calls failing at the port, the object must pass the failure on as false
    // instead of reporting success.
    bed.serial.FailDtr();
    bed.serial.FailFlush();
    bed.serial.FailWrites();
    EXPECT_FALSE(z.SetDtr(false));
    EXPECT_FALSE(z.Flush());
    EXPECT_FALSE(z.Write(1));
    EXPECT_TRUE(z.Close());
}

// SetBaud reads the current state and changes only BaudRate. A rate the port refuses leaves both
// the object's and the port's rate where they were.
TEST(ZelcomSetBaud, ChangesOnlyTheRateAndKeepsItWhenRefused) {
    UnitBed bed;
    Zelcom z(bed.Bundle());
    ASSERT_TRUE(z.Open(300));
    platform::Dcb atOpen = bed.serial.AppliedDcb();
    ASSERT_TRUE(z.SetBaud(9600));
    EXPECT_EQ(z.CurrentBaud, 9600u);
    platform::Dcb now = bed.serial.AppliedDcb();
    EXPECT_EQ(now.BaudRate, 9600u);
    // The rate is put back to its value at open, so the tuple comparison checks every other field.
    now.BaudRate = atOpen.BaudRate;
    EXPECT_EQ(DcbFields(now), DcbFields(atOpen)) << "only the rate changes";

    bed.serial.RefuseBaud(14400);
    EXPECT_FALSE(z.SetBaud(14400));
    EXPECT_EQ(z.CurrentBaud, 9600u);
    EXPECT_EQ(bed.serial.CurrentBaud(), 9600u);
    EXPECT_TRUE(z.Close());
}

// Close succeeds once. A second call reports false. A close the backend fails still resets every
// field.
TEST(ZelcomClose, ClosesOnceAndFreesTheBuffers) {
    UnitBed bed;
    Zelcom z(bed.Bundle());
    ASSERT_TRUE(z.Open(300));
    EXPECT_TRUE(z.Close());
    ExpectClosed(z);
    EXPECT_FALSE(bed.serial.IsPortOpen());
    EXPECT_FALSE(z.Close());

    // A close the system reports as failed still leaves the object closed.
    ASSERT_TRUE(z.Open(300));
    bed.serial.FailClose();
    EXPECT_FALSE(z.Close());
    ExpectClosed(z);
}

// Nothing reaches the port while it is closed, and a count outside the buffer is refused
// without a call, so no transfer can run past the 8192 bytes.
TEST(ZelcomGuards, RefuseWithoutTouchingThePort) {
    // The bed's ReadFile counter shows whether Read ever reached the port.
    UnitBed bed;
    Zelcom z(bed.Bundle());
    // The same checks run on an object that was never opened and on one that was closed, and every
    // call must refuse.
    const auto expectAllRefused = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(z.Read(1), 0u);
        EXPECT_FALSE(z.Write(1));
        EXPECT_FALSE(z.Purge());
        EXPECT_EQ(z.BytesWaiting(), 0);
        EXPECT_FALSE(z.SetBaud(9600));
        EXPECT_FALSE(z.SetDtr(true));
        EXPECT_FALSE(z.Flush());
        EXPECT_FALSE(z.SetTimeouts(0, 2, 1000, 2, 1000));
        EXPECT_EQ(bed.serial.ReadFileCalls(), 0);
    };
    expectAllRefused("never opened");
    ASSERT_TRUE(z.Open(300));
    ASSERT_TRUE(z.Close());
    expectAllRefused("closed");
    // The last rate set stays recorded after close, and the refused SetBaud did not change it.
    EXPECT_EQ(z.CurrentBaud, 300u);

    ASSERT_TRUE(z.Open(300));
    // 8193 is one byte past the buffer and -1 is negative. Both are refused before any call, while
    // exactly 8192 is accepted below.
    EXPECT_EQ(z.Read(8193), 0u);
    EXPECT_EQ(z.Read(-1), 0u);
    EXPECT_FALSE(z.Write(8193));
    EXPECT_FALSE(z.Write(-1));
    EXPECT_EQ(bed.serial.ReadFileCalls(), 0);
    EXPECT_TRUE(bed.unit.Received().empty());
    EXPECT_TRUE(z.Write(8192));
    EXPECT_TRUE(z.Close());
    EXPECT_EQ(bed.unit.Received().size(), 8192u);
}

}  // namespace
