// The unit's EEPROM image: the read, the block checks, the copy rules and the date correction.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "DeviceFixture.h"
#include "sim/SimTovrel.h"

using devtest::Bytes;
using devtest::Hex;
using sim::TovrelFault;

namespace {

// Builds a fault of the given kind aimed at one command letter. Every other field keeps its
// default, and callers set keep or value afterwards where a row needs them.
TovrelFault Fault(TovrelFault::Kind kind, char command) {
    TovrelFault f;
    f.kind = kind;
    f.command = command;
    return f;
}

// Each test gets a simulated unit attached to a listed CDC port and a fresh PemsatTovrel set to
// firmware 1.7 with a 128-byte EEPROM. LastError and ErrorText start at -99 and "earlier", so a
// test can tell whether a call wrote them.
class EepromTest : public ::testing::Test {
protected:
    void SetUp() override {
        rig.ListCdcPort();
        rig.Attach(unit);
        dev = std::make_unique<PemsatTovrel>(rig.platform);
        dev->FirmwareMajor = 1;
        dev->FirmwareMinor = 7;
        dev->EepromSize = 128;
        // The 0xEE fill is what Untouched looks for, so a failed read that wrote even one byte is
        // caught.
        std::fill(std::begin(dev->BinaryEeprom), std::end(dev->BinaryEeprom), 0xEE);
        dev->LastError = -99;
        dev->ErrorText = u"earlier";
    }
    void TearDown() override {
        // The port is closed only when open, because the block-check test never opens it.
        if (dev->Port->IsOpen) dev->Port->Close();
    }
    // The line-rate signal by hand, without an identification.
    void OpenInCommandMode() {
        ASSERT_TRUE(dev->Port->Open(300));
        ASSERT_TRUE(dev->Port->SetBaud(9600));
        // The ten seconds of virtual time let the unit reach command mode after the rate change.
        // ClearTrace then drops this traffic, so rig.Sent() afterwards holds only the read's own
        // request.
        rig.clock.Advance(10'000);
        ASSERT_TRUE(unit.InCommandMode());
        rig.ClearTrace();
    }
    // The whole 256-byte buffer is compared, so bytes past EepromSize must come back as zero after
    // a successful read; the expectations are padded with 0x00 to match.
    Bytes Image() const { return Bytes(dev->BinaryEeprom, dev->BinaryEeprom + 256); }
    bool Untouched() const {
        return std::all_of(std::begin(dev->BinaryEeprom), std::end(dev->BinaryEeprom), [](auto b) { return b == 0xEE; });
    }
    sim::TovrelScenario& S() { return unit.Scenario(); }

    sim::SimTovrel unit;
    devtest::Rig rig;
    std::unique_ptr<PemsatTovrel> dev;
};

TEST_F(EepromTest, Reads128BytesWithStarG) {
    OpenInCommandMode();
    ASSERT_TRUE(dev->ReadEeprom(true)) << dev->LastError;
    // The request is the two command characters followed by the size 128 as two bytes, high first.
    EXPECT_EQ(rig.Sent(), (Bytes{0x2A, 0x67, 0x00, 0x80})) << Hex(rig.Sent());
    Bytes expect = S().eeprom;
    expect.resize(256, 0x00);
    EXPECT_EQ(Image(), expect);
    // A successful read leaves the earlier error code in place.
    EXPECT_EQ(dev->LastError, -99);
}

TEST_F(EepromTest, Reads512BytesWithStarUAndKeepsTheFirst256) {
    // These flash bits make the scenario's EEPROM 512 bytes long, as the assertion checks.
    S().SetFlashBits(0x02);
    ASSERT_EQ(S().eeprom.size(), 512u);
    S().SpoilCheckByte(223);  // not compared for a 512-byte EEPROM
    dev->EepromSize = 512;
    OpenInCommandMode();
    ASSERT_TRUE(dev->ReadEeprom(true)) << dev->LastError;
    // A 512-byte EEPROM is asked for with the '*u' request rather than the two-byte '*g' form
    // above.
    EXPECT_EQ(rig.Sent(), (Bytes{0x2A, 0x75, 0x00, 0x00, 0x00, 0x02})) << Hex(rig.Sent());
    // BinaryEeprom holds 256 bytes, so only the first half of the 512 read is kept.
    EXPECT_EQ(Image(), Bytes(S().eeprom.begin(), S().eeprom.begin() + 256));
}

// The block checks on a given image. The buffers are exactly as large as the image is said to
// be read from, so a read past them shows under the sanitizers.
TEST_F(EepromTest, BlockChecksAndTheirConditions) {
    struct Row {
        const char* name;
        std::uint16_t size;
        std::uint8_t major, minor;
        int spoil;  // check byte made wrong, or -1
        bool verify, result;
    };
    const Row rows[] = {
        {"all right", 128, 1, 7, -1, true, true},
        {"byte 31", 128, 1, 7, 31, true, false},
        {"byte 95", 128, 1, 7, 95, true, false},
        {"byte 127 on 0.7", 128, 0, 7, 127, true, true},
        {"byte 127 on 0.8", 128, 0, 8, 127, true, false},
        {"byte 127 on 1.0", 128, 1, 0, 127, true, false},
        {"byte 223 on 256", 256, 1, 7, 223, true, false},
        {"256 all right", 256, 1, 7, -1, true, true},
        {"byte 127 on 256 and 0.7", 256, 0, 7, 127, true, true},
        {"byte 223 on 512", 512, 1, 7, 223, true, true},
        {"not verified", 128, 1, 7, 31, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::fill(std::begin(dev->BinaryEeprom), std::end(dev->BinaryEeprom), 0xEE);
        // The image is 128 bytes for a 128-byte size and 256 otherwise, even for 512. The third
        // argument makes ReadEeprom take its bytes from this buffer instead of the port. The rows
        // show which check bytes are compared: 31 and 95 always, 127 except on firmware 0.7, 223
        // only at size 256, and none when verify is false.
        Bytes image = devtest::MakeEeprom(r.size == 128 ? 128 : 256);
        // Flipping the low bit is enough to make the check byte disagree.
        if (r.spoil >= 0) image[r.spoil] ^= 0x01;
        dev->EepromSize = r.size;
        dev->FirmwareMajor = r.major;
        dev->FirmwareMinor = r.minor;
        EXPECT_EQ(dev->ReadEeprom(r.verify, true, image.data()), r.result);
        // Neither outcome of a given-image read writes the error fields.
        EXPECT_EQ(dev->LastError, -99);
        EXPECT_EQ(dev->ErrorText, u"earlier");
        if (r.result) {
            Bytes expect = image;
            expect.resize(256, 0x00);
            EXPECT_EQ(Image(), expect);
        } else {
            EXPECT_TRUE(Untouched());
        }
    }
    // No bytes were sent, so reading a given image never uses the port.
    EXPECT_TRUE(rig.Sent().empty());
}

// One failure row. Its setup gets the scenario, the serial API and the device, so it can fault the
// unit, the port or the device settings before the read.
struct ReadFailure {
    const char* name;
    std::function<void(sim::TovrelScenario&, sim::SimSerialApi&, PemsatTovrel&)> setup;
    int code;
    std::u16string text;
};

class EepromReadFailureTest : public EepromTest, public ::testing::WithParamInterface<ReadFailure> {};

TEST_P(EepromReadFailureTest, LeavesTheImageAlone) {
    const ReadFailure& c = GetParam();
    OpenInCommandMode();
    c.setup(S(), rig.serial, *dev);
    EXPECT_FALSE(dev->ReadEeprom(true));
    EXPECT_EQ(dev->LastError, c.code);
    EXPECT_EQ(dev->ErrorText, c.text);
    EXPECT_TRUE(Untouched());
}

// The first row fails verification alone and keeps the earlier error. The size rows count one byte
// more than the EEPROM (129 for 128, 9001 for 9000): the trailing status byte, whose wrong value
// 0x41 gives -7. A NAK with status flag 0x01 gives -8. Without flags, the 'c' exchange that
// follows the NAK decides, and its one-byte reply gives -4.
const ReadFailure kReadFailures[] = {
    {"wrong_byte_95", [](sim::TovrelScenario& s, sim::SimSerialApi&, PemsatTovrel&) { s.SpoilCheckByte(95); }, -99,
     u"earlier"},
    {"128_of_129", [](sim::TovrelScenario& s, sim::SimSerialApi&, PemsatTovrel&) {
         TovrelFault f = Fault(TovrelFault::Kind::Short, 'g');
         f.keep = 128;
         s.Add(f);
     }, -5, u"Timeout, för få tecken i inkommande buffer, 128 av önskade 129"},
    {"silent", [](sim::TovrelScenario& s, sim::SimSerialApi&, PemsatTovrel&) {
         s.Add(Fault(TovrelFault::Kind::Silence, 'g'));
     }, -4, u"Timeout, ingen inkommande data"},
    {"nak_with_flags", [](sim::TovrelScenario& s, sim::SimSerialApi&, PemsatTovrel&) {
         s.statusFlags = 0x01;
         s.Add(Fault(TovrelFault::Kind::Nak, 'g'));
     }, -8, u"Flash minnet svarar ej i tid "},
    {"nak_report_short", [](sim::TovrelScenario& s, sim::SimSerialApi&, PemsatTovrel&) {
         s.Add(Fault(TovrelFault::Kind::Nak, 'g'));
         TovrelFault f = Fault(TovrelFault::Kind::Short, 'c');
         f.keep = 1;
         s.Add(f);
     }, -4, u"Inget svar från enhet"},
    {"last_byte_not_ack", [](sim::TovrelScenario& s, sim::SimSerialApi&, PemsatTovrel&) {
         TovrelFault f = Fault(TovrelFault::Kind::StatusByte, 'g');
         f.value = 0x41;
         s.Add(f);
     }, -7, u"Oväntat tecken i buffern, hex: 0x41"},
    // The failed send is not looked at: the empty read that follows decides.
    {"send_fails", [](sim::TovrelScenario&, sim::SimSerialApi& serial, PemsatTovrel&) { serial.FailWrites(); }, -4,
     u"Timeout, ingen inkommande data"},
    {"larger_than_the_receive_buffer", [](sim::TovrelScenario&, sim::SimSerialApi&, PemsatTovrel& d) {
         // A size past the receive buffer is refused before anything is counted, hence 0 of 9001.
         d.EepromSize = 9000;
     }, -5, u"Timeout, för få tecken i inkommande buffer, 0 av önskade 9001"},
};

// Printed as its name, not as the bytes of the struct.
void PrintTo(const ReadFailure& f, std::ostream* os) { *os << f.name; }

// Each instance is named after its row, so a failure report shows the case.
INSTANTIATE_TEST_SUITE_P(Rows, EepromReadFailureTest, ::testing::ValuesIn(kReadFailures),
                         [](const ::testing::TestParamInfo<ReadFailure>& i) { return std::string(i.param.name); });

// Two-digit years 80 to 99 and 0 to 8 are moved forward in steps of 7168 days until they are on or
// after 2009. For example, 1999-08-22 becomes 2019-04-07, while 1980-01-06 needs two steps to
// reach the same day. Years 9, 79 and 150 stay, and so does any day that is not a real date, such
// as 2-30 or 1999-02-29.
TEST_F(EepromTest, StoredDatesBefore2009MoveOnByWholeRollOvers) {
    struct Row {
        Bytes in, out;  // year, month, day
    };
    const Row rows[] = {
        {{99, 8, 22}, {19, 4, 7}},   {{80, 1, 6}, {19, 4, 7}},    {{8, 12, 31}, {28, 8, 16}},
        {{89, 12, 31}, {9, 8, 16}},  {{0, 2, 29}, {19, 10, 15}},  {{9, 1, 1}, {9, 1, 1}},
        {{150, 1, 1}, {150, 1, 1}},  {{79, 12, 31}, {79, 12, 31}}, {{5, 13, 1}, {5, 13, 1}},
        {{5, 2, 30}, {5, 2, 30}},    {{5, 0, 1}, {5, 0, 1}},      {{5, 1, 0}, {5, 1, 0}},
        {{99, 2, 29}, {99, 2, 29}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(Hex(r.in));
        Bytes image = devtest::MakeEeprom(128);
        std::copy(r.in.begin(), r.in.end(), image.begin() + DateYear);
        image[TimeHour] = 10;
        image[TimeMinute] = 20;
        image[TimeSecond] = 30;
        const std::uint8_t check = image[Block0Check];
        // Verify is off because the image's check byte is not updated for the corrected date, as
        // the last expectation shows.
        ASSERT_TRUE(dev->ReadEeprom(false, true, image.data()));
        EXPECT_EQ(Bytes(dev->BinaryEeprom + DateYear, dev->BinaryEeprom + DateYear + 3), r.out);
        EXPECT_EQ(Bytes(dev->BinaryEeprom + TimeHour, dev->BinaryEeprom + TimeHour + 3), (Bytes{10, 20, 30}));
        EXPECT_EQ(dev->BinaryEeprom[Block0Check], check);  // not recomputed
    }
}

}  // namespace
