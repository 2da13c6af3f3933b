// The simulated GNSS module behind the unit's UART: NMEA firmware at its own rate, the boot ROM
// it drops into after a reset and "$PMTK180", and the download agent that writes its flash. It
// sends its own bytes paced at its own rate (10 bit times a byte), one after the other, and hears
// a byte sent at another rate as garbage.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/ModuleScenario.h"
#include "sim/SimDevice.h"
#include "sim/Uart.h"

namespace sim {

class SimGnssModule : public GnssModuleEnd {
public:
    enum class State {
        Nmea,       // firmware running (or, with no valid firmware, quiet)
        Reset,      // reset line held
        Handshake,  // boot ROM, waiting for the start sequence
        BootRom,    // boot ROM command mode
        Agent,      // download agent running
        Finished,   // agent took CMD_Finish
        Silent,     // fell silent at the scenario's step; only a reset wakes it
        Hung,       // jumped to RAM that holds nothing
    };

    struct Counters {
        std::uint32_t bytesHeard = 0;
        std::uint32_t bytesGarbled = 0;
        std::uint32_t sentencesHeard = 0;  // with a correct checksum
        std::uint32_t pmtk605Answered = 0;
        std::uint32_t bootRomEntries = 0;
        std::uint32_t handshakeTries = 0;  // 0xA0 bytes seen since the boot ROM last started
        std::uint32_t wordsWritten = 0;    // by CMD_Write16
        std::uint32_t checksumRequests = 0;
        std::uint32_t packetAttempts = 0;  // packets received with their sum
        std::uint32_t packetsTaken = 0;
        std::uint32_t badSums = 0;
        std::uint32_t retries = 0;  // packets not taken (bad sum or withheld CONT_CHAR)
        std::uint32_t resets = 0;
        std::uint32_t protocolErrors = 0;
    };

    explicit SimGnssModule(ModuleScenario scenario = {});
    ~SimGnssModule() override;
    SimGnssModule(const SimGnssModule&) = delete;
    SimGnssModule& operator=(const SimGnssModule&) = delete;

    // GnssModuleEnd
    void AttachUnit(UartEnd& unit, Scheduler& sched) override;
    void OnUartByte(std::uint8_t b, std::uint32_t txBaud) override;
    void OnReset(bool held) override;

    // The scenario may be changed between runs: rates take effect at the next boot, faults at
    // once; the RAM and flash sizes are fixed when the module is made.
    ModuleScenario& Scenario() { return scenario_; }
    const ModuleScenario& Scenario() const { return scenario_; }

    State CurrentState() const { return state_; }
    std::uint32_t CurrentBaud() const { return ownBaud_; }
    // The flash holds a whole firmware (false between an erase and the last packet).
    bool FirmwareValid() const { return firmwareValid_; }
    // A whole image has been written; after the next reset the module reports the upgraded
    // identity at the upgraded rate.
    bool Upgraded() const { return upgraded_; }
    bool FinishReceived() const { return finishReceived_; }

    const std::vector<std::uint8_t>& Flash() const { return flash_; }
    // The block of the last CMD_SetMemBlock and how many of its bytes the agent has taken.
    std::uint32_t FlashBlockStart() const { return blockStart_; }
    std::uint32_t FlashBlockEnd() const { return blockEnd_; }
    std::uint32_t FlashExtent() const { return offset_; }
    std::vector<std::uint8_t> WrittenFlash() const;

    // RAM as 16-bit words, indexed by byte address / 2.
    const std::vector<std::uint16_t>& Ram() const { return ram_; }
    std::vector<std::uint16_t> RamWords(std::uint32_t address, std::uint32_t count) const;

    const Counters& Stats() const { return stats_; }
    // The last NMEA sentences heard with a correct checksum, without "*CS" (at most 32).
    const std::deque<std::string>& SentencesHeard() const { return heard_; }
    const std::string& LastProtocolError() const { return lastError_; }

    // "$BODY" -> "$BODY*CS\r\n" with upper-case digits.
    static std::string FrameNmea(const std::string& sentence);
    static std::uint8_t NmeaChecksum(const std::string& sentence);

private:
    struct Out {
        std::uint8_t b;
        Micros pauseBefore;
    };
    enum class RomPhase { Cmd, Addr, Count, Data };
    enum class AgentPhase {
        Idle, MemCount, MemAddrs, WriteLen, Saving, Erasing, Packet, Sum,
        RetryWaitAck, RetryWaitCont, FinalAcks, Done,
    };

    // Output
    void Send(std::uint8_t b, Micros pauseBefore = 0);
    void Send(const std::string& s);
    void ClearOutput();
    void Pump();
    void Refill();
    void Later(Micros delay, std::function<void()> fn);
    Micros Now() const;
    bool SilentAt(ModuleStep step, int packet = -1);
    void FallSilent();
    void ProtocolError(const std::string& what);

    // Firmware
    void StartFirmware();
    void BackgroundTick();
    std::string BackgroundSentence() const;
    void OnNmeaByte(std::uint8_t b);
    void OnSentence(const std::string& line);
    void AnswerPmtk605();
    void EnterBootRom();

    // Boot ROM
    void OnHandshakeByte(std::uint8_t b);
    void OnRomByte(std::uint8_t b);
    void Echo(std::uint8_t b, EchoItem item, bool lastOfItem, int block = 0);
    void AnswerChecksum();
    void Jump();

    // Agent
    void OnAgentByte(std::uint8_t b);
    void DefineMemBlock();
    void StartWriteData();
    void OnPacketSum();
    void BeginRetry();
    void SendFinalAcks();
    std::uint32_t BlockBytes() const { return blockEnd_ - blockStart_ + 1; }

    ModuleScenario scenario_;
    UartEnd* unit_ = nullptr;
    Scheduler* sched_ = nullptr;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    State state_ = State::Nmea;
    std::uint64_t epoch_ = 0;     // bumped when pending timers must die
    std::uint64_t outEpoch_ = 0;  // bumped when the output on its way must die
    std::uint32_t ownBaud_;
    bool resetHeld_ = false;
    Micros lastResetRelease_ = -1;

    std::deque<Out> out_;
    bool sending_ = false;

    bool firmwareValid_ = true;
    bool upgraded_ = false;
    bool finishReceived_ = false;
    bool endless_ = false;
    std::uint32_t endlessCount_ = 0;

    std::string rxLine_;
    bool rxCollecting_ = false;
    std::deque<std::string> heard_;

    int hsStage_ = 0;
    Micros bootRomStart_ = 0;

    RomPhase romPhase_ = RomPhase::Cmd;
    std::uint8_t romCmd_ = 0;
    std::uint32_t acc_ = 0;
    int accGot_ = 0;
    std::uint32_t romAddress_ = 0;
    std::uint32_t romCount_ = 0;
    std::uint32_t romWord_ = 0;  // words of the CMD_Write16 received so far
    bool romHighByte_ = true;
    std::uint8_t romHigh_ = 0;
    std::vector<std::uint16_t> ram_;
    std::vector<bool> ramWritten_;

    AgentPhase agentPhase_ = AgentPhase::Idle;
    std::uint32_t memCount_ = 0;
    std::uint32_t memGot_ = 0;
    std::uint8_t memBuf_[8] = {};
    bool blockDefined_ = false;
    std::uint32_t blockStart_ = 0;
    std::uint32_t blockEnd_ = 0;
    std::uint32_t packetLen_ = 0;
    std::uint32_t offset_ = 0;
    std::vector<std::uint8_t> packet_;
    std::uint16_t sum_ = 0;
    int sumGot_ = 0;
    std::uint32_t contMissed_ = 0;
    std::uint32_t refusals_ = 0;  // of the packet now due
    std::vector<std::uint8_t> flash_;

    Counters stats_;
    std::string lastError_;
};

}  // namespace sim
