// The main window: its controls as created, the memo's scrolling, and closing it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "UpgraderRig.h"

namespace upgtest {
namespace {

// Checks the window's state as built. Building it must not open a port: no CreateFile call reaches
// the simulated serial API.
TEST(Window, OpensWithItsControlsAndTouchesNoPort) {
    Rig rig;
    TForm1& f = rig.Form();
    EXPECT_EQ(Utf8(f.Caption()), "Corvane upgrader for Tovrel, Version 0.6 230710");
    EXPECT_EQ(f.ClientWidth, 556);
    EXPECT_EQ(f.ClientHeight, 472);
    EXPECT_FALSE(f.Resizable);

    // The order here is the order of Controls, and the assertion guards the indexing below.
    ASSERT_EQ(f.Controls.size(), 4u);
    EXPECT_EQ(f.Controls[0], &f.Button1);
    EXPECT_EQ(f.Controls[1], &f.Memo1);
    EXPECT_EQ(f.Controls[2], &f.Label1);
    EXPECT_EQ(f.Controls[3], &f.ProgressBar1);

    using B = framework::Bounds;
    using A = framework::Anchors;
    EXPECT_EQ(f.Button1.Bounds_, (B{8, 64, 541, 22}));
    EXPECT_EQ(f.Button1.Anchors_, (A{true, true, true, false}));
    EXPECT_EQ(f.Memo1.Bounds_, (B{8, 96, 541, 341}));
    EXPECT_EQ(f.Memo1.Anchors_, (A{true, true, true, true}));
    EXPECT_EQ(f.Label1.Bounds_, (B{8, 8, 541, 49}));
    EXPECT_EQ(f.Label1.Anchors_, (A{true, true, true, false}));
    EXPECT_EQ(f.ProgressBar1.Bounds_, (B{8, 444, 541, 20}));
    EXPECT_EQ(f.ProgressBar1.Anchors_, (A{true, false, true, true}));
    EXPECT_EQ(f.Button1.TabOrder, 0);
    EXPECT_EQ(f.Memo1.TabOrder, 1);
    EXPECT_EQ(f.Label1.TabOrder, 2);

    // The button starts enabled and the memo empty, before any click.
    EXPECT_EQ(Utf8(f.Button1.Text()), "Start Firmware Upgrade");
    EXPECT_TRUE(f.Button1.Enabled());
    EXPECT_EQ(Utf8(f.Label1.Text()),
              "WARNING! Firmware upgrade takes upto 10 minutes, program may look freezed/locked while working, do "
              "not close the program or disconnect the unit during upgrade process.");
    EXPECT_TRUE(f.Label1.CenterHorizontally);
    EXPECT_EQ(f.Memo1.Lines.Count(), 0);
    EXPECT_EQ(f.ProgressBar1.Min(), 0);
    EXPECT_EQ(f.ProgressBar1.Max(), 100);
    EXPECT_EQ(f.ProgressBar1.Value(), 0);

    // The device object exists as soon as the window does, but stays unconnected until a run
    // starts.
    ASSERT_NE(f.Device, nullptr);
    EXPECT_FALSE(f.Device->Connected);
    EXPECT_EQ(rig.serial.CreateFileCalls(), 0);
}

// Two Adds and one user edit are three changes. Each one moves the caret to the end, so
// GoToTextEndCount is 3.
TEST(Window, EveryChangeOfTheMemoScrollsToItsEnd) {
    Rig rig;
    TForm1& f = rig.Form();
    f.Memo1.Lines.Add(u"one");
    EXPECT_TRUE(f.Memo1.CaretAtEnd());
    f.Memo1.Lines.Add(u"two");
    f.Memo1.UserEdited({u"typed"});
    EXPECT_TRUE(f.Memo1.CaretAtEnd());
    EXPECT_EQ(f.Memo1.GoToTextEndCount(), 3);
}

// The first Close destroys the device and fires OnClosed. A second Close must not fire it again.
TEST(Window, CloseWhileIdleDestroysTheDeviceOnce) {
    Rig rig;
    TForm1& f = rig.Form();
    int closed = 0;
    f.OnClosed = [&] { ++closed; };
    f.Close();
    EXPECT_EQ(f.Device, nullptr);
    EXPECT_TRUE(f.Closed());
    EXPECT_EQ(closed, 1);
    f.Close();
    EXPECT_EQ(closed, 1);
    // A click that still reaches the closed window does nothing.
    f.Button1Click();
    EXPECT_EQ(f.Memo1.Lines.Count(), 0);
}

// While the procedure runs, from its first line to its last, the window tells the framework
// that the session's end must wait, with a reason that holds at every step: nothing is erased
// yet while the unit is looked for.
TEST(Window, ARunRefusesTheSessionEndFromItsFirstLineToItsLast) {
    Rig rig;  // no unit listed: the run ends after its second line
    TForm1& f = rig.Form();
    std::vector<std::pair<bool, std::string>> seen;
    // This replaces the memo's change handler, so each change records whether the run is still
    // going and the session-end reason at that moment.
    f.Memo1.OnChangeTracking = [&] { seen.emplace_back(f.RunGoesOn(), Utf8(f.SessionEndReason())); };
    f.Button1.Click();
    const std::string reason =
        "A firmware upgrade is running. Ending the session now can leave the GNSS module without firmware.";
    ASSERT_EQ(f.Memo1.Lines.Count(), 2);
    EXPECT_EQ(seen, (std::vector<std::pair<bool, std::string>>(3, {true, reason})))
        << "the clear and both lines, each with the run going on";
    // Once Click returns, the run flag is cleared and the reason is empty, so the session may end
    // again.
    EXPECT_FALSE(f.RunGoesOn());
    EXPECT_EQ(f.SessionEndReason(), u"");
}

// One version case; refused is the expected result of FirmwareTooOld.
struct GateCase {
    std::uint8_t major, minor;
    char letter;
    std::uint8_t number;
    bool refused;
};

TEST(VersionGate, RefusesFirmwareOlderThan17Alpha2) {
    // At 1.7, only letter 'a' with a number below 2 is refused. 'A' and '\0' pass, as do every
    // later letter, minor and major. Every earlier minor or major is refused whatever its letter.
    const GateCase cases[] = {
        {0, 0, 'a', 9, true},   {0, 9, 'b', 9, true},    {1, 0, 'a', 2, true},   {1, 6, 'z', 9, true},
        {1, 7, 'a', 0, true},   {1, 7, 'a', 1, true},    {1, 7, 'a', 2, false},  {1, 7, 'a', 255, false},
        {1, 7, 'b', 0, false},  {1, 7, 'c', 1, false},   {1, 7, 'A', 0, false},  {1, 7, '\0', 0, false},
        {1, 8, 'a', 0, false},  {1, 255, 'a', 0, false}, {2, 0, 'a', 0, false},  {255, 0, 'a', 0, false},
    };
    for (const GateCase& c : cases) {
        // The letter is passed as its byte value. The message shows the case as, for example, "1.7
        // a2".
        EXPECT_EQ(TForm1::FirmwareTooOld(c.major, c.minor, static_cast<std::uint8_t>(c.letter), c.number), c.refused)
            << int(c.major) << "." << int(c.minor) << " " << c.letter << int(c.number);
    }
}

}  // namespace
}  // namespace upgtest
