// What the simulated GNSS module is and how it misbehaves: its identity and rates, its
// background traffic, and one fault per way the boot ROM or the download agent can let the PC
// down. A plain value; the defaults describe a healthy module that upgrades cleanly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// How the "$PMTK705" answer ends.
enum class NmeaChecksumStyle {
    Correct,    // "*" + two upper-case digits
    Wrong,      // two digits that do not match
    LowerCase,  // right value, lower-case digits
    NoStar,     // no '*' and no digits at all
    OneDigit,   // "*" + only the first digit
    NonHex,     // "*" + 'G' + the second digit
};

// A boot-ROM item whose echo can be spoilt.
enum class EchoItem {
    None,
    Write16Command,
    Write16Address,
    Write16Count,
    Write16Block,  // the data words of one block as the PC groups them (5 words, or 1 at the end)
    Checksum16Command,
    Checksum16Address,
    Checksum16Count,
    JumpCommand,
    JumpAddress,
};

enum class EchoFaultKind {
    Missing,  // no echo at all for the item
    Short,    // the item's last byte is not echoed
    Wrong,    // the item's last byte comes back with its lowest bit flipped
};

struct EchoFault {
    EchoItem item = EchoItem::None;
    int block = 0;  // for Write16Block: the block index, from 0
    EchoFaultKind kind = EchoFaultKind::Missing;
};

// A spoilt answer of several bytes (the CMD_Checksum16 answer).
enum class AnswerFault { None, Wrong, Short, Missing };

// Points at which the module can fall silent for good (until the next reset).
enum class ModuleStep {
    None,
    Answer605,          // the "$PMTK705" answer
    Handshake5F,        // the answer to 0xA0
    HandshakeF5,
    HandshakeAF,
    HandshakeFA,
    Checksum16Answer,
    SyncBlock,
    SetMemBlockAck,     // 0x5A after CMD_SetMemBlock
    UnchangedBlockCont, // 0x00 after that
    SaveAck,            // 0x5A when unchanged data are saved
    EraseAck,           // 0x5A when the flash is erased
    ContChar,           // 0x69 after packet silentPacket
    RetryAck,           // 0x5A after a packet that was not taken
    FirstFinalAck,
    SecondFinalAck,
};

// The agent's 20-byte report; the defaults give 0C 04 0A 01 00 20 00 00 12 34 56 78 9A BC DE F0
// 00 00 80 00.
struct SyncBlockFields {
    std::uint8_t syncChar = 0x0C;
    std::uint8_t versionMajor = 4;
    std::uint8_t versionMinor = 10;
    std::uint8_t flashId = 0x01;
    std::uint32_t flashSize = 0x00200000;
    std::uint16_t manufactureCode = 0x1234;
    std::uint16_t deviceCode = 0x5678;
    std::uint16_t extDeviceCode1 = 0x9ABC;
    std::uint16_t extDeviceCode2 = 0xDEF0;
    std::uint32_t sramSize = 0x00008000;
};

struct ModuleScenario {
    // Identity of the firmware in flash: the fields of "$PMTK705".
    std::string release = "AXN_3.8_3333_15110900";
    std::string buildId = "0002";
    std::string model = "Quectel-L86";
    std::vector<std::string> extraFields;  // sent after the model, each behind a comma
    std::uint32_t nmeaBaud = 115200;       // the firmware's UART rate
    // False: the module's bytes take no time on its UART (a benchmark's line without wire time).
    bool wireTime = true;

    // What the firmware reports, and the rate it runs at, once a whole image has been written.
    std::string upgradedRelease = "AXN_5.1.7_3333_19020118";
    std::string upgradedBuildId = "0004";
    std::string upgradedModel = "Quectel-L86";
    std::uint32_t upgradedBaud = 9600;

    // Entering the boot ROM: "$PMTK180" within pmtk180WindowMs of a reset release, or at any time
    // when pmtk180AloneEntersBootRom is set (a pty driver carries no reset line).
    std::uint32_t bootRomBaud = 57600;
    bool pmtk180AloneEntersBootRom = false;
    std::uint32_t pmtk180WindowMs = 5000;

    // Background NMEA traffic: one sentence every backgroundPeriodMs (0: none), or back to back
    // without a gap when flood is set.
    std::uint32_t backgroundPeriodMs = 0;
    std::string backgroundTalker = "GP";  // "GN" for a multi-constellation talker
    std::string backgroundBody = "GGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,";
    bool flood = false;

    // The "$PMTK705" answer.
    bool answerPmtk605 = true;
    std::uint32_t replyDelayMs = 20;  // from the end of "$PMTK605" to the first byte of the answer
    NmeaChecksumStyle replyChecksum = NmeaChecksumStyle::Correct;
    bool correctReplyFollows = false;  // a correct answer right behind a spoilt one
    std::string noiseBeforeReply;      // bytes sent before the '$'
    std::size_t replySplitAt = 0;      // > 0: pause after this many bytes of the answer
    std::uint32_t replySplitPauseMs = 0;
    bool replyEndless = false;  // "$PMTK705," and then characters without a line end, for ever

    // Boot-ROM handshake: 0x5F only from the n-th 0xA0 on and only once fiveFAfterMs have passed
    // since the boot ROM started; fiveFCount copies of it.
    std::uint32_t fiveFAfterTries = 1;
    std::uint32_t fiveFAfterMs = 0;
    std::uint32_t fiveFCount = 1;

    EchoFault echoFault;
    AnswerFault checksumAnswer = AnswerFault::None;
    std::uint32_t ramSizeWords = 0x8000;  // RAM from address 0, 64 KiB

    // Download agent.
    SyncBlockFields syncBlock;
    std::size_t syncBlockBytes = 20;  // fewer: a short SyncBlock
    std::uint32_t syncDelayMs = 5;    // from the jump to the first byte of the SyncBlock
    std::uint32_t flashBytes = 0x00200000;
    std::uint32_t saveDelayMs = 20;   // from the packet length to the first ACK
    std::uint32_t eraseDelayMs = 100; // from the first ACK to the second; above 1002: a slow erase
    std::uint32_t retryAckDelayMs = 1500;  // silence after a packet not taken, then ACK
    std::uint32_t finalAckDelayMs = 1;
    int contCharMissingPacket = -1;   // packet index (from 0) answered without CONT_CHAR...
    std::uint32_t contCharMissingTimes = 1;  // ...this many times before it is taken
    bool omitFirstFinalAck = false;   // neither final ACK comes
    bool omitSecondFinalAck = false;  // only the first final ACK comes
    // How often the agent refuses one packet (a bad sum or a withheld CONT_CHAR) and still offers
    // the ACK to go on; at the next refusal of that packet it gives up and falls silent. A PC
    // that sends a spoilt packet for ever then meets a timeout, not an endless exchange.
    std::uint32_t refusalLimit = 8;

    // Silence from a step on, until the next reset.
    ModuleStep silentAt = ModuleStep::None;
    int silentPacket = 0;  // for ModuleStep::ContChar

    // A healthy module that matches a row of the firmware table (rows 1 to 4; releaseIndex picks
    // one of the row's accepted release names), running at the row's final rate once upgraded.
    static ModuleScenario ForRow(int row, int releaseIndex = 0);
};

}  // namespace sim
