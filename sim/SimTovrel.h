// The simulated Tovrel: the far end of the PC's serial line, and the near end of the GNSS
// module's UART.
//
// Modes: idle after power-up (bytes from the PC are ignored), command mode (the unit answers its
// commands), pass-through (bytes are relayed between the PC and the module).
//
// Command-mode signal, from any mode:
//  - the port opened at 300 baud (the rate in force at the open, or set while opening: within
//    20 ms, before any byte) and then switched to another rate (at once is enough), or
//  - the port switched to 300 baud, held there at least `signalMinMs` (250 ms; the host holds
//    it 300 ms), then switched away.
//  On a driver that may merge quick rate changes (CoalescesLineChanges), every open counts as
//  the signal (the 300 baud of the open may never be seen), and any stay at 300 baud, however
//  short, counts.
//
// Binary unit ('*' commands, USB CDC: any line rate reaches it): "*a" identity + status, "*b"
// to pass-through, "*c" status report, "*g"/"*u" EEPROM, "*k"/"*l" module divisor, "*e"/"*s"
// data flash and its checksum. In pass-through the PC's line rate is the module UART's rate:
// bytes go to the module at that rate, and the module's bytes are received at that rate.
//
// Hex-text unit ('&' lines): its serial side runs at its own rate (`textCommandBaud` at power-up,
// changed by "&C": 0x01 250000, 0x33 9600, 0x67 4800; 9600 from "&D" on) and it answers only
// when the PC's rate matches it (otherwise it hears garbage). The line signal does not change
// that rate. "&A" status, "&B" identity, "&D" to pass-through, "&E"/"&F" data flash, "&J" EEPROM.
// A rate change of its own is not instant: it answers "&C" and "&D" with a line ending at the
// old rate, and is deaf for `textSwitchMs` before it runs at the new rate (the module's stream,
// after "&D"). In pass-through it takes the 300-baud signal only out of a quiet line at its relay
// rate (`textGuardMs`), so relayed traffic and a passing rate are not taken for the signal.
//
// A DTR low period holds the module in reset, while the port is open (the DTR drop of a close is
// no reset). All calls come on the driver's thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/SimDevice.h"
#include "sim/TovrelScenario.h"
#include "sim/Uart.h"

namespace sim {

class SimTovrel : public SimDevice, public UartEnd {
public:
    enum class Mode { Idle, Command, PassThrough };

    // A command the unit parsed in command mode (also when a fault kept it from answering).
    struct ReceivedCommand {
        char frame = '*';   // '*' binary, '&' hex-text
        char letter = 0;
        std::vector<std::uint8_t> args;
        Micros time = 0;           // when its last byte arrived
        std::uint32_t hostBaud = 0;  // the PC's line rate then
    };

    explicit SimTovrel(TovrelScenario scenario = TovrelScenario{});
    ~SimTovrel() override;
    SimTovrel(const SimTovrel&) = delete;
    SimTovrel& operator=(const SimTovrel&) = delete;

    // The module behind the unit's UART (not owned; it must outlive the unit's traffic).
    void AttachModule(GnssModuleEnd& module);
    void DetachModule();
    GnssModuleEnd* Module() const { return module_; }

    // The unit's live settings; "*l" changes `divisor` here. Tests may change faults mid-run.
    TovrelScenario& Scenario() { return scenario_; }
    const TovrelScenario& Scenario() const { return scenario_; }

    Mode CurrentMode() const { return mode_; }
    bool InCommandMode() const { return mode_ == Mode::Command; }
    bool InPassThrough() const { return mode_ == Mode::PassThrough; }
    std::uint16_t Divisor() const { return scenario_.divisor; }
    // Hex-text: the rate the unit's serial side runs at now (command rate, 250000 after "&C" 01,
    // 9600 in pass-through). Binary: 0 (it follows the PC's line coding).
    std::uint32_t UnitBaud() const { return IsText() ? unitBaud_ : 0; }
    bool ModuleHeldInReset() const { return resetHeld_; }
    int CommandModeEntries() const { return commandModeEntries_; }
    // Hex-text lines that parsed as no command (garbage, wrong argument length, no CR LF).
    int MalformedLines() const { return malformedLines_; }

    // The most recent commands (the oldest are dropped beyond 65536).
    const std::vector<ReceivedCommand>& Commands() const { return commands_; }
    int CommandCount(char letter) const;
    // The letters of all commands received, in order ("akb" ...).
    std::string CommandLetters() const;
    void ClearCommands() { commands_.clear(); }

    // SimDevice
    void Attach(DeviceLink& link) override;
    void OnHostOpen(std::uint32_t baud) override;
    void OnHostClose() override;
    void OnLineRate(std::uint32_t oldBaud, std::uint32_t newBaud) override;
    void OnDtr(bool on) override;
    void OnByteFromHost(std::uint8_t b) override;

    // UartEnd: a byte from the module.
    void OnUartByte(std::uint8_t b, std::uint32_t txBaud) override;

private:
    bool IsText() const { return scenario_.protocol != TovrelProtocol::BinaryCdc; }
    Micros Now() const;
    void EnterCommandMode();
    void ResetParsers();
    void ParseBinary(std::uint8_t b);
    void ParseText(std::uint8_t b);
    void ExecuteBinary();
    void ExecuteTextLine();
    // Looks up the faults for this occurrence of a command.
    std::vector<const TovrelFault*> FaultsFor(char letter, int occurrence) const;
    // Applies faults to a whole answer and queues it; `status` < 0: the answer has no status byte.
    void Answer(char letter, int occurrence, std::vector<std::uint8_t> data, int status);
    // `sendBaud` 0: hex-text bytes go out at the unit's rate at the time they are sent.
    void QueueToHost(std::vector<std::uint8_t> bytes, Micros extraDelay, std::uint32_t sendBaud = 0);
    // Hex-text: answers the command, then runs at `rate` (and relays, for "&D") once switched.
    void SwitchTextRate(std::uint32_t rate, bool toPassThrough);
    // Hex-text in pass-through: whether a change to 300 baud now comes out of a quiet line at
    // the relay rate.
    bool TextSignalGuarded(std::uint32_t oldBaud) const;
    void RelayToModule(std::uint8_t b);
    std::vector<std::uint8_t> FlashBytes(std::uint32_t address, std::uint32_t count) const;
    std::vector<std::uint8_t> EepromBytes(std::uint32_t start, std::uint32_t count) const;
    void Record(char frame, char letter, std::vector<std::uint8_t> args);

    TovrelScenario scenario_;
    GnssModuleEnd* module_ = nullptr;

    Mode mode_ = Mode::Idle;
    std::uint32_t unitBaud_ = 9600;
    bool freshSession_ = false;  // opened, and no byte or rate change away from 300 since
    Micros openedAt_ = 0;
    bool openedAt300_ = false;
    Micros at300Since_ = -1;
    bool signalGuarded_ = true;  // the present stay at 300 may count as the signal
    Micros hostRateSince_ = 0;   // when the PC's present line rate took effect
    Micros deafUntil_ = 0;       // hex-text: switching its rate, it hears nothing before this
    bool dtrLow_ = false;
    bool resetHeld_ = false;
    std::uint64_t dtrGeneration_ = 0;

    std::vector<std::uint8_t> cmd_;  // binary command being parsed
    int need_ = -1;                  // argument bytes of the letter in cmd_[1]
    std::string line_;               // hex-text line being parsed
    Micros lastHostByteAt_ = 0;
    std::uint32_t textAddress_ = 0;

    std::map<char, int> occurrences_;
    std::vector<ReceivedCommand> commands_;
    int commandModeEntries_ = 0;
    int malformedLines_ = 0;

    Micros replyFreeAt_ = 0;  // keeps answers in order when a fault delays one
    Micros uartFreeAt_ = 0;   // the UART to the module sends one byte at a time
    std::uint64_t epoch_ = 0;  // answers queued before a close are dropped
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace sim
