// The main window: warning, start button, log and progress bar, and the upgrade procedure behind
// the button with its boot-ROM, download-agent and flash operations.
#pragma once

#include <cstdint>
#include <string>

#include "device/PemsatTovrel.h"
#include "framework/Framework.h"
#include "platform/Platform.h"
#include "upgrader/UpgradeTargets.h"

class TForm1 : public framework::TForm {
public:
    // The image table comes from the program (real images or stand-ins) and must outlive the window.
    TForm1(const platform::Platform& platform, const UpgradeTargets& targets);
    ~TForm1() override;
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    framework::TButton Button1;
    framework::TMemo Memo1;
    framework::TLabel Label1;
    framework::TProgressBar ProgressBar1;
    PemsatTovrel* Device = nullptr;

    // Event handlers.
    void Button1Click();
    void FormClose(framework::TCloseAction& action);
    void Memo1ChangeTracking();

    // A close asked for while the procedure runs waits for its end: the device object is
    // destroyed and the close finished (TForm::FinishClose) after Button1Click has returned.
    bool CloseDeferred() const override { return closeDeferred_; }
    bool Running() const { return RunGoesOn(); }
    // What the session's end shows while the procedure runs, which it refuses meanwhile: from
    // the first step to the last, the module can be left without firmware.
    static constexpr char16_t kSessionEndReason[] =
        u"A firmware upgrade is running. Ending the session now can leave the GNSS module without firmware.";

    // The unit's firmware is older than 1.7 alpha 2.
    static bool FirmwareTooOld(std::uint8_t major, std::uint8_t minor, std::uint8_t releaseLetter,
                               std::uint8_t releaseNumber);

    // Boot ROM: handshake, value senders, agent upload.
    bool CmdStartHandshake();
    bool SendUInt32(std::uint32_t value, bool verifyEcho);
    bool SendUInt16(std::uint16_t value, bool verifyEcho);
    static void SwapUInt16(std::uint16_t& value);
    static void SwapUInt32(std::uint32_t& value);
    bool SendDownloadAgent(const std::uint16_t* words, std::uint16_t wordCount);

    // Download agent: start, memory block, flash write.
    bool JumpAndSync();
    bool SetMemBlock(std::uint32_t imageSize);
    bool WriteData(const std::uint8_t* image, std::uint32_t imageSize);

    static constexpr std::uint8_t CMD_Write16 = 0xA1;
    static constexpr std::uint8_t CMD_Checksum16 = 0xA4;
    static constexpr std::uint8_t CMD_Jump = 0xA8;
    static constexpr std::uint32_t DA_BASE_ADDRESS = 0x0C00;
    static constexpr std::uint8_t CMD_SetMemBlock = 0xD3;
    static constexpr std::uint8_t MEM_BLOCK_COUNT = 0x01;
    static constexpr std::uint8_t ACK = 0x5A;
    static constexpr std::uint8_t UNCHANGED_BLOCK_CONT = 0x00;
    static constexpr std::uint8_t CMD_WriteData = 0xD5;
    static constexpr std::uint8_t CONT_CHAR = 0x69;
    static constexpr std::uint8_t CMD_Finish = 0xD9;

private:
    class RunScope;
    void Log(const std::u16string& line) { Memo1.Lines.Add(line); }
    void ProcessMessages() { platform_.pump.ProcessMessages(); }
    void Sleep(std::uint32_t ms) { platform_.clock.Sleep(ms); }
    // The first stage's endings after the unit is connected, and the second stage.
    void RunProgrammingStage(const UpgradeTarget& target);
    void FailAfterPassThrough(const char16_t* operationFailedLine);
    void EndDeferredClose();

    platform::Platform platform_;
    const UpgradeTargets& targets_;
    bool closeDeferred_ = false;
};
