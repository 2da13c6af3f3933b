// The port search on the Win32 registry, against keys the test writes into HKEY_LOCAL_MACHINE of
// the Wine prefix: the unit's USB CDC function, an FTDI converter and SERIALCOMM, where Wine
// lists a port of its own (COM1, not a VCP) beside the converter's.
#include "platform/win/WinHeaders.h"

#include <gtest/gtest.h>

#include <string>

#include "serial/Zelcom.h"
#include "tests/win/RegistryKeys.h"
#include "tests/win/WinTestKit.h"

namespace {

using wintest::Utf8;

class FindPortWin : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(keys.LoadRegText(wintest::UnitKeys("COM5", "COM6"), &error)) << error;
    }
    wintest::RegistryKeys keys;
    wintest::WinBed bed;
    wintest::NoCom wmi;  // the search reads no WMI
};

TEST_F(FindPortWin, TheUnitIsFoundBeforeTheConverter) {
    Zelcom z(bed.Bundle(wmi));
    EXPECT_TRUE(z.FindPort());
    EXPECT_EQ(Utf8(z.PortName), "COM5");
    EXPECT_FALSE(z.IsFtdi);
}

TEST_F(FindPortWin, TheConverterIsFoundWithoutTheUnit) {
    ASSERT_TRUE(keys.SetDword(wintest::kUsbserEnum, u"Count", 0));
    Zelcom z(bed.Bundle(wmi));
    EXPECT_TRUE(z.FindPort());
    EXPECT_EQ(Utf8(z.PortName), "COM6");
    EXPECT_TRUE(z.IsFtdi);
}

// As when the converter is unplugged: its keys stay, SERIALCOMM no longer lists its port.
TEST_F(FindPortWin, AConverterWhosePortIsNotListedIsNotChosen) {
    ASSERT_TRUE(keys.SetDword(wintest::kUsbserEnum, u"Count", 0));
    ASSERT_TRUE(keys.SetString(wintest::kSerialComm, u"\\Device\\VCP0", u"COM9"));
    Zelcom z(bed.Bundle(wmi));
    EXPECT_FALSE(z.FindPort());
    EXPECT_EQ(z.PortName, u"");
    EXPECT_FALSE(z.IsFtdi);
}

// A "Count" that is no integer reads as missing: the search goes on to the converter.
TEST_F(FindPortWin, ACountOfAnotherTypeEndsTheUnitBranch) {
    ASSERT_TRUE(keys.SetString(wintest::kUsbserEnum, u"Count", u"1"));
    Zelcom z(bed.Bundle(wmi));
    EXPECT_TRUE(z.FindPort());
    EXPECT_EQ(Utf8(z.PortName), "COM6");
    EXPECT_TRUE(z.IsFtdi);
}

TEST_F(FindPortWin, AListedPortThatIsNotThereFailsToOpenAsMissing) {
    ASSERT_TRUE(keys.LoadRegText(wintest::UnitKeys("COM250", "COM6")));
    Zelcom z(bed.Bundle(wmi));
    EXPECT_FALSE(z.Open(300));
    EXPECT_EQ(z.OpenError, -2);
    EXPECT_EQ(Utf8(z.PortName), "COM250");
    EXPECT_FALSE(z.IsOpen);
}

TEST(FindPortWinBare, APrefixWithoutTheKeysHasNoUnit) {
    wintest::WinBed bed;
    wintest::NoCom wmi;
    Zelcom z(bed.Bundle(wmi));
    EXPECT_FALSE(z.FindPort());
    EXPECT_EQ(z.PortName, u"");
    EXPECT_FALSE(z.Open(300));
    EXPECT_EQ(z.OpenError, -1);
}

}  // namespace
