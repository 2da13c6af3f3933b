// What a simulated Tovrel is: its protocol, identity, EEPROM image, module divisor, data flash,
// timing and faults. A plain value: tests build one, change fields, and hand it to SimTovrel.
// The defaults are a healthy binary-protocol USB CDC unit, firmware 1.7 alpha 2 with logger,
// 32-Mbit data flash, 128-byte EEPROM with correct check bytes, module UART at 115200 baud.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace sim {

enum class TovrelProtocol {
    BinaryCdc,    // '*' commands over USB CDC (the line rate does not matter to it)
    HexTextCdc,   // '&' commands over USB CDC, answered only at its command rate
    HexTextFtdi,  // '&' commands through an FTDI bridge: a real UART at its command rate
};

// One fault on the answers to one command. Occurrences count the times the unit received that
// command, from 1; the fault applies to occurrences first..last (last 0: no end).
struct TovrelFault {
    enum class Kind {
        Silence,        // no answer at all
        Short,          // only the first `keep` bytes of the answer ('&' commands: characters)
        StrayBefore,    // `bytes` go out before the answer
        Nak,            // the status byte is NAK (binary); "*c" then reports the flags
        StatusByte,     // the status byte is `value` instead of ACK (binary)
        WrongChecksum,  // "*s" answers a checksum that does not match the data
        Replace,        // the whole answer is `bytes`, verbatim
        Delay,          // the answer goes out `delayMs` later than usual
    };
    Kind kind = Kind::Silence;
    char command = 'a';  // the command letter: lower case '*' commands, upper case '&' commands
    int first = 1;
    int last = 0;
    std::size_t keep = 0;
    std::vector<std::uint8_t> bytes;
    std::uint8_t value = 0;
    int delayMs = 0;

    bool AppliesTo(int occurrence) const { return occurrence >= first && (last == 0 || occurrence <= last); }

    static TovrelFault Silence(char command) { return Make(Kind::Silence, command); }
    static TovrelFault Short(char command, std::size_t keep) {
        TovrelFault f = Make(Kind::Short, command);
        f.keep = keep;
        return f;
    }
    static TovrelFault StrayBefore(char command, std::vector<std::uint8_t> bytes) {
        TovrelFault f = Make(Kind::StrayBefore, command);
        f.bytes = std::move(bytes);
        return f;
    }
    static TovrelFault Nak(char command) { return Make(Kind::Nak, command); }
    static TovrelFault StatusByte(char command, std::uint8_t value) {
        TovrelFault f = Make(Kind::StatusByte, command);
        f.value = value;
        return f;
    }
    // "*s" answers a wrong checksum for its first n reads.
    static TovrelFault WrongChecksum(int firstReads) { return Make(Kind::WrongChecksum, 's').Only(1, firstReads); }
    static TovrelFault Replace(char command, std::vector<std::uint8_t> bytes) {
        TovrelFault f = Make(Kind::Replace, command);
        f.bytes = std::move(bytes);
        return f;
    }
    static TovrelFault Delay(char command, int ms) {
        TovrelFault f = Make(Kind::Delay, command);
        f.delayMs = ms;
        return f;
    }
    // Limits the fault to occurrences first..last (last 0: no end).
    TovrelFault Only(int from, int to) const {
        TovrelFault f = *this;
        f.first = from;
        f.last = to;
        return f;
    }

private:
    static TovrelFault Make(Kind kind, char command) {
        TovrelFault f;
        f.kind = kind;
        f.command = command;
        return f;
    }
};

struct TovrelScenario {
    TovrelProtocol protocol = TovrelProtocol::BinaryCdc;

    // Binary units: the six bytes answered to "*a" (major, minor, -, GPRS bit 0x40,
    // flash bits 0x01/0x02 and options, option bits: 0x02 cam, 0x04 logger, 0x08 payment station).
    std::array<std::uint8_t, 6> identity{1, 7, 0x00, 0x00, 0x00, 0x04};
    // Hex-text units: the 18 bytes answered to "&B" (minor, major, feature flags 0x40 logger, ...).
    std::array<std::uint8_t, 18> textIdentity{9, 2, 0x40, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                                              0x09, 0x0A, 0x77, 0x88, 0x99, 0xAB, 0xBC, 0xCD, 0xDE};

    // The EEPROM image: 128 or 512 bytes on binary units ("*g"/"*u"), 128 on hex-text units ("&J");
    // empty: the unit has none and leaves "&J" unanswered.
    std::vector<std::uint8_t> eeprom = DefaultBinaryEeprom(128);
    // The module UART divisor reported by "*k" and replaced by "*l": 104 is 12 MHz / 105, which
    // the host takes for 115200 baud, the healthy module's NMEA rate.
    std::uint16_t divisor = 104;
    // The data flash from address 0; bytes beyond it read as erased (0xFF).
    std::vector<std::uint8_t> dataFlash = DefaultDataFlash(4096);

    // Status report of "*c": the flags and the byte that ends it (ACK on a healthy unit).
    std::uint8_t statusFlags = 0x00;
    std::uint8_t statusReportEnd = 0x06;
    // Hex-text: the status byte answered to "&A".
    std::uint8_t textStatus = 0x00;
    // Hex-text: the rate at which the unit takes commands after power-up (9600, or 4800 for a
    // unit that answers only there).
    std::uint32_t textCommandBaud = 9600;
    // Hex-text: answer with lower-case hexadecimal digits.
    bool textLowerCaseHex = false;
    // Power up in command mode (the FTDI unit cannot see the line signal of an open).
    bool startInCommandMode = false;
    // Hex-text: a change of the unit's own serial rate ("&C", and "&D" into pass-through at the
    // relay rate) is answered with `textSwitchAnswer` at the old rate and takes effect
    // `textSwitchMs` after the command; what the PC sends meanwhile is lost, at either rate
    // (0: at once, unanswered).
    int textSwitchMs = 30;
    std::vector<std::uint8_t> textSwitchAnswer{'\r', '\n'};
    // Bytes the unit sends of its own `openChatterMs` after the port opens (a line ending, the
    // tail of a stream it was relaying), at its own rate; none on a healthy unit.
    std::vector<std::uint8_t> openChatter;
    int openChatterMs = 50;
    // Hex-text: in pass-through a stay at 300 baud counts as the signal only when the line ran at
    // the relay rate (9600), with no byte from the PC, for this long before it (0: no guard).
    int textGuardMs = 50;

    // Time from the last byte of a command to the first byte of its answer.
    int replyDelayMs = 2;
    // False: bytes relayed to the module take no time on the unit's UART (a benchmark's line
    // without wire time).
    bool wireTime = true;
    // A command whose bytes are this far apart is abandoned (0: never).
    int commandTimeoutMs = 200;
    // Time the port has to stay at 300 baud before switching away counts as the command-mode
    // signal (the host holds it for 300 ms).
    int signalMinMs = 250;

    std::vector<TovrelFault> faults;

    // A healthy unit of each kind.
    static TovrelScenario Binary();
    static TovrelScenario HexTextCdc();
    static TovrelScenario HexTextFtdi(std::uint8_t chipId = 1);

    // Block check: 0xAA XOR every byte of eeprom[from..to].
    static std::uint8_t BlockCheck(const std::vector<std::uint8_t>& image, std::size_t from, std::size_t to);
    // A binary unit's image of the given size with a stored date, release 'a' 2 and right check bytes.
    static std::vector<std::uint8_t> DefaultBinaryEeprom(std::size_t size);
    static std::vector<std::uint8_t> DefaultTextEeprom();
    static std::vector<std::uint8_t> DefaultDataFlash(std::size_t size);

    // Recomputes the check bytes 31, 95, 127 and 223 of a binary image (those that fit).
    void FixCheckBytes();
    // Makes check byte `index` (31, 95, 127 or 223) wrong.
    void SpoilCheckByte(std::size_t index);
    // Binary: firmware in the identity and release letter and number in the EEPROM (check bytes
    // kept right). Hex-text: firmware in the text identity.
    void SetFirmware(std::uint8_t major, std::uint8_t minor, char releaseLetter = 'a', std::uint8_t releaseNumber = 2);
    // Binary: the data-flash bits of identity byte 4 (0x01 64 Mbit, 0x02 128 Mbit); a 128-Mbit
    // unit gets a 512-byte EEPROM, the others 128 bytes (image rebuilt with right check bytes).
    void SetFlashBits(std::uint8_t bits);
    // Byte 5 of the data flash: the chip id a hex-text FTDI unit is identified by.
    void SetChipId(std::uint8_t id);
    // Adds a fault (returns *this so they chain).
    TovrelScenario& Add(TovrelFault fault);
};

}  // namespace sim
