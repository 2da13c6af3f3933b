// The button's click handler: the whole upgrade, from finding the unit to the module's new rate.
#include "upgrader/LogText.h"
#include "upgrader/TForm1.h"

using logtext::Dec;
using logtext::FromAnsi;

// Marks the procedure as running for its whole length, however it leaves (the session's end is
// refused meanwhile), and then carries out a close that arrived meanwhile.
class TForm1::RunScope {
public:
    explicit RunScope(TForm1& form) : form_(form) { form_.BeginRun(kSessionEndReason); }
    // The run is ended before a deferred close is carried out, so any close happens only after the
    // running mark is cleared.
    ~RunScope() {
        form_.EndRun();
        form_.EndDeferredClose();
    }
    // With copying deleted, each run that is begun is ended by exactly one scope.
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

private:
    TForm1& form_;
};

// Gives true for major 0, for 1.x with x below 7, and for 1.7 with release letter 'a' and number
// below 2. For example, 1.7 'a' 1 is too old, while 1.7 'a' 2, 1.7 'b' 0, 1.8 and any major of 2
// or more pass.
bool TForm1::FirmwareTooOld(std::uint8_t major, std::uint8_t minor, std::uint8_t releaseLetter,
                            std::uint8_t releaseNumber) {
    if (major == 0) return true;
    if (major == 1 && minor < 7) return true;
    if (major == 1 && minor == 7 && releaseLetter == 'a' && releaseNumber < 2) return true;
    return false;
}

void TForm1::Button1Click() {
    // The disabled button keeps clicks out; this also keeps out a direct call made meanwhile, and
    // one after the window has closed.
    if (Running() || Device == nullptr) return;
    // The scope is created only after the guard, so a refused call starts no run. Every later
    // return, including each one inside RunProgrammingStage, ends the run in the destructor.
    RunScope scope(*this);

    // Each exit below, in this method and in RunProgrammingStage, enables the button again itself.
    Button1.SetEnabled(false);
    Memo1.Lines.Clear();
    Log(u"Searching for Tovrel...");
    if (!Device->Connect(true, false, false, true)) {
        Log(u"No Tovrel was detected, make sure it's connected and try again.");
        Button1.SetEnabled(true);
        return;
    }
    Log(Device->Texts[ModelName] + u" " + Device->Texts[VersionText]);

    if (FirmwareTooOld(Device->FirmwareMajor, Device->FirmwareMinor, Device->BinaryEeprom[ReleaseLetter],
                       Device->BinaryEeprom[ReleaseNumber])) {
        Log(u"You need to upgrade Tovrels firmware to 1.7 alpha 2 or later before using this software");
        // A module with too-old firmware is disconnected before pass-through was ever entered, so
        // there is nothing to leave.
        Device->Disconnect();
        Button1.SetEnabled(true);
        return;
    }

    if (!Device->EnterGpsPassThrough(false)) {
        Log(u"Error entering GPS/GNSS communications mode");
        Device->Disconnect();
        Button1.SetEnabled(true);
        return;
    }
    Log(u"Baudrate: " + Dec(Device->GpsBaud));

    Log(u"Identifying GPS/GNSS module...");
    // The module answers this query with a $PMTK705 sentence; WaitForNmea waits up to 1000 for it
    // and fills reply.
    Device->SendNmea("$PMTK605");
    std::string reply;
    if (!Device->WaitForNmea("$PMTK705", reply, 1000)) {
        Log(u"Error identifying GPS/GNSS module");
        Device->LeaveGpsPassThrough();
        Device->Disconnect();
        Button1.SetEnabled(true);
        return;
    }

    std::string field;
    // Fields 1, 2 and 3 share one buffer, so each is converted before the next read overwrites it.
    PemsatTovrel::GetNmeaField(reply, 1, field);
    const std::u16string moduleReleaseName = FromAnsi(field);
    PemsatTovrel::GetNmeaField(reply, 2, field);
    const std::u16string moduleBuildId = FromAnsi(field);
    PemsatTovrel::GetNmeaField(reply, 3, field);
    std::u16string moduleModel = FromAnsi(field);

    // Select may replace moduleModel with a row's ShownModel, which is why the model is non-const
    // and is logged only after selection.
    const UpgradeTarget* selection = targets_.Select(moduleReleaseName, moduleBuildId, moduleModel);
    Log(u"GPS/GNSS Firmware release name and version: " + moduleReleaseName);
    Log(u"Build ID: " + moduleBuildId);
    Log(u"Product Model: " + moduleModel);
    if (selection == nullptr) {
        Log(u"The connected GPS/GNSS module is either already upgraded or not supported by this software");
        // From here on, each failure leaves pass-through before it disconnects.
        Device->LeaveGpsPassThrough();
        Device->Disconnect();
        Button1.SetEnabled(true);
        return;
    }

    RunProgrammingStage(*selection);
}

// The shared exit for the programming stage. A null line logs nothing, as after a failed
// handshake.
void TForm1::FailAfterPassThrough(const char16_t* operationFailedLine) {
    Device->LeaveGpsPassThrough();
    Device->Disconnect();
    ProgressBar1.SetValue(0);
    if (operationFailedLine != nullptr) Log(operationFailedLine);
    Button1.SetEnabled(true);
}

void TForm1::RunProgrammingStage(const UpgradeTarget& target) {
    Log(u"Resetting GPS/GNSS module...");
    Device->ResetGps();
    Sleep(1000);

    Log(u"Sending $PMTK180 enable programming mode command");
    // FlushPort follows the command, so the handshake starts from an emptied port.
    Device->SendNmea("$PMTK180");
    Device->FlushPort();
    Sleep(100);

    // The boot ROM always talks at 57600; setting GpsBaud also brings the port back to 57600
    // after the 300-baud signal when pass-through is left.
    if (Device->GpsBaud != 57600) {
        Log(u"Switching to " + Dec(57600) + u"bps");
        Device->GpsBaud = 57600;
        Device->SetPortBaud(57600);
        Sleep(100);
    }

    // The steps run in order: handshake, sending the agent, jumping to it, setting the block size,
    // then writing. Each step needs the one before it, and the first failure ends the stage.
    if (!CmdStartHandshake()) {
        FailAfterPassThrough(nullptr);
        return;
    }
    if (!SendDownloadAgent(target.AgentImage, target.AgentWordCount)) {
        FailAfterPassThrough(u"Operation failed (DA)");
        return;
    }
    if (!JumpAndSync()) {
        FailAfterPassThrough(u"Operation failed (JumpAndSync)");
        return;
    }
    Log(u"DA is up and running");
    Log(u"Flash size to program: " + Dec(target.FirmwareSize));
    if (!SetMemBlock(target.FirmwareSize)) {
        FailAfterPassThrough(u"Operation failed (CMD_SetMemBlock)");
        return;
    }
    if (!WriteData(target.FirmwareImage, target.FirmwareSize)) {
        FailAfterPassThrough(u"Operation failed (CMD_WriteData)");
        return;
    }

    Log(u"Flash writing completed!");
    // The module's rate is set to the row's FinalGpsBaud only after finishing, resetting and
    // leaving pass-through; for example, row 1 ends at 57600 and rows 2 to 4 end at 9600.
    Device->WriteByte(CMD_Finish);
    Sleep(1000);
    Device->ResetGps();
    Sleep(1000);
    Device->LeaveGpsPassThrough();
    Sleep(500);
    Device->SetGpsBaud(static_cast<std::int32_t>(target.FinalGpsBaud));
    Device->Disconnect();
    Log(u"Operation completed");
    ProgressBar1.SetValue(0);
    Button1.SetEnabled(true);
}
