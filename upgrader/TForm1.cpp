#include "upgrader/TForm1.h"

namespace {

constexpr char16_t kCaption[] = u"Corvane upgrader for Tovrel, Version 0.6 230710";
constexpr char16_t kWarning[] =
    u"WARNING! Firmware upgrade takes upto 10 minutes, program may look freezed/locked while working, do not "
    u"close the program or disconnect the unit during upgrade process.";

}  // namespace

TForm1::TForm1(const platform::Platform& platform, const UpgradeTargets& targets)
    : platform_(platform), targets_(targets) {
    SetCaption(kCaption);
    ClientWidth = 556;
    ClientHeight = 472;
    Resizable = false;
    OnClose = [this](framework::TCloseAction& action) { FormClose(action); };

    Button1.Bounds_ = {8, 64, 541, 22};
    Button1.Anchors_ = {true, true, true, false};
    Button1.TabOrder = 0;
    Button1.SetText(u"Start Firmware Upgrade");
    Button1.OnClick = [this] { Button1Click(); };

    Memo1.Bounds_ = {8, 96, 541, 341};
    Memo1.Anchors_ = {true, true, true, true};
    Memo1.TabOrder = 1;
    Memo1.OnChangeTracking = [this] { Memo1ChangeTracking(); };

    Label1.Bounds_ = {8, 8, 541, 49};
    Label1.Anchors_ = {true, true, true, false};
    Label1.TabOrder = 2;
    Label1.CenterHorizontally = true;
    Label1.SetText(kWarning);

    ProgressBar1.Bounds_ = {8, 444, 541, 20};
    ProgressBar1.Anchors_ = {true, false, true, true};

    Controls = {&Button1, &Memo1, &Label1, &ProgressBar1};

    Device = new PemsatTovrel(platform_);
}

TForm1::~TForm1() {
    // Normally FormClose has already destroyed it; a window torn down without a close must not
    // leak the port.
    delete Device;
    Device = nullptr;
}

void TForm1::FormClose(framework::TCloseAction& action) {
    (void)action;
    if (Running()) {
        // The procedure still uses the device; Button1Click finishes the close when it returns.
        closeDeferred_ = true;
        return;
    }
    delete Device;
    Device = nullptr;
}

void TForm1::Memo1ChangeTracking() { Memo1.GoToTextEnd(); }

void TForm1::EndDeferredClose() {
    if (!closeDeferred_) return;
    delete Device;
    Device = nullptr;
    closeDeferred_ = false;
    // Last, because the backend may leave its loop and destroy the window from here.
    FinishClose();
}
