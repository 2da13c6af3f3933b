// The device object: every exchange with the unit goes through it. It owns the serial port and
// holds the whole state of a connection.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "platform/Platform.h"
#include "serial/Zelcom.h"

namespace framework {
class TProgressBar;
}

// The six bytes with which a binary-protocol unit answers "*a", before its status byte.
struct IdentifyRecord {
    std::array<std::uint8_t, 6> Bytes{};
    std::uint8_t& operator[](std::size_t i) { return Bytes[i]; }
    std::uint8_t operator[](std::size_t i) const { return Bytes[i]; }
};

// The 18-byte reply to "&B" of a hex-text unit.
struct TextIdentifyRecord {
    // ConnectText stores the 18 reply bytes here with bytes 9 and 10 exchanged;
    // DisconnectTextSteps compares the first three with a new reply.
    std::array<std::uint8_t, 18> Bytes{};
    std::uint8_t& operator[](std::size_t i) { return Bytes[i]; }
    std::uint8_t operator[](std::size_t i) const { return Bytes[i]; }
};

// Indices of PemsatTovrel::Texts.
enum TextIndex : int {
    // Its text is cleared when a hex-text disconnect finds the unit changed or cannot send.
    CurrentPortName = 0,
    LastPortName = 1,
    HostComputerName = 2,
    HostUserName = 3,
    HostOsDescription = 4,
    ModelName = 5,
    VersionText = 6,
    // Chip name set by ConnectText from the flash probe.
    FlashText = 7,
    UnusedText = 8,
    ReleaseType = 9,
};

// Offsets into BinaryEeprom.
enum EepromOffset : int {
    // The year byte counts from 2000 below 80 and from 1900 otherwise; ReadEeprom moves dates
    // before 2009 forward in 1024-week steps.
    DateYear = 10,
    DateMonth = 11,
    DateDay = 12,
    TimeHour = 13,
    TimeMinute = 14,
    TimeSecond = 15,
    DateMark = 26,  // 16-bit word, bytes 26 and 27
    // Each check byte holds the XOR, seeded 0xAA, of its block: bytes 0-30, 32-94, 96-126 and
    // 160-222 in turn.
    Block0Check = 31,
    ReleaseLetter = 84,
    ReleaseNumber = 85,
    Block1Check = 95,
    Block2Check = 127,
    Block3Check = 223,
};

class PemsatTovrel {
public:
    explicit PemsatTovrel(const platform::Platform& platform);
    ~PemsatTovrel();
    PemsatTovrel(const PemsatTovrel&) = delete;
    PemsatTovrel& operator=(const PemsatTovrel&) = delete;

    // Connection and identification.
    bool Connect(bool tryBinary, bool tryText, bool probeText, bool acceptStatusReport);
    bool Disconnect();

    // Command link.
    void BeginBinaryCommand(char letter);
    void AppendByte(std::uint8_t value);
    void AppendUInt16(std::uint16_t value);
    void AppendUInt24(std::uint32_t value);
    bool SendCommand();
    bool WaitForReply(int count);
    int ReadBytes(unsigned count);
    bool CheckAck(bool queryStatusOnNak, bool acceptStatusReport, bool readAckByte, std::uint8_t ackByte);
    bool CheckAckQuiet();
    void PumpAndSleep(int milliseconds);

    // Unit EEPROM.
    bool ReadEeprom(bool verify);
    bool ReadEeprom(bool verify, bool haveData, const std::uint8_t* data);

    // GNSS pass-through and module baud rate.
    bool EnterGpsPassThrough(bool drainInput);
    bool LeaveGpsPassThrough();
    bool SetGpsBaud(std::int32_t baud);
    bool ResetGps();
    static std::uint32_t NearestStandardBaud(std::uint32_t rate);
    static std::int32_t RoundToInt(float value);

    // NMEA sentences.
    bool SendNmea(const std::string& sentence);
    bool WaitForNmea(const std::string& prefix, std::string& line, std::int32_t timeoutMs);
    bool WaitForNmeaEx(const std::string& prefix, std::string& line, std::int32_t timeoutMs, bool acceptGn);
    static void GetNmeaField(const std::string& line, std::int32_t index, std::string& field);

    // Raw byte operations.
    std::uint8_t ReadByte();
    bool WaitForByte(std::uint8_t value);
    bool WriteByte(std::uint8_t value);
    bool WriteByteEcho(std::uint8_t value);
    bool WriteBlock(const std::uint8_t* data, std::int32_t length);
    bool WriteBlockEcho(const std::uint8_t* data, std::int32_t length, bool flush);
    bool ReadBlock(std::uint8_t* data, std::int32_t& length);
    std::int32_t BytesAvailable();
    bool PurgePort();
    bool SetPortBaud(std::uint32_t baud);
    bool FlushPort();

    // Hex-text protocol.
    static bool IsHexDigit(char c);
    void BeginTextCommand(char letter);
    void AppendHexByte(std::uint8_t value);
    void AppendHex24(std::uint32_t value);
    bool SendTextCommand();
    int ReadHexBytes(int count);
    bool SetFlashAddress(std::uint32_t address);
    bool ReadFlash(std::uint32_t address, int count, std::uint8_t* dest);
    bool ReadTextEeprom();
    bool ReadTextEeprom(bool haveData, const std::uint8_t* data);

    // Members, in their given order.
    framework::TProgressBar* ProgressBar = nullptr;
    std::int32_t BinaryConnectResult = 0;
    std::int32_t TextConnectResult = 0;
    std::int32_t PortOpenResult = 0;
    std::int32_t WmiResult = 0;
    std::uint8_t FirmwareMinor = 0;
    std::uint8_t FirmwareMajor = 0;
    // Set by ConnectText once a unit is identified; ReadFlash and the pass-through calls take the
    // hex-text path by it, after testing BinaryLinkUp.
    bool TextLinkUp = false;
    bool BinaryLinkUp = false;
    bool Connected = false;
    bool HasLogger = false;
    bool HasCam = false;
    bool CanSwitchBaud = false;
    bool HasPaymentStation = false;
    bool HasGprs = false;
    bool HasWifi = false;
    bool HasEeprom = false;
    // When set, ReadFlash confirms each binary chunk against the unit's checksum.
    bool CanChecksumRead = false;
    // Halves the clock from which EnterGpsPassThrough derives the module rate.
    bool BigFlash = false;
    std::int32_t HardwareModel = 0;
    platform::TDateTime DeviceDate = 0;
    // Code of the last failure: -4 for a failed hex-text address or EEPROM read, -9 for a non-hex
    // reply character. Hex-text reads test it, so it must be clear before they start.
    std::int32_t LastError = 0;
    // Rate of the GNSS module; the port moves to it on entering pass-through and again after the
    // 300-baud signal.
    std::uint32_t GpsBaud = 0;
    // Filled by the Begin and Append calls, with CommandLength as the fill level; the hex-text
    // appends check room against the array's size.
    std::uint8_t CommandBuffer[8192] = {};
    // Hex-text reads decode up to 4096 bytes here, and ReadFlash caps binary chunks at one byte
    // under its size to leave room for the status byte.
    std::uint8_t ReplyBuffer[8192] = {};
    std::uint32_t RecordCapacity = 0;
    // Written only by ReadEeprom after its checks pass, from a zero-filled copy; offsets are those
    // of EepromOffset.
    std::uint8_t BinaryEeprom[256] = {};
    std::u16string Texts[10];
    // Hex-text EEPROM image: bytes 4 and 5 exchanged on reading, the date at 32 to 36, and bytes
    // 20 and 21 tested before DeviceDate is taken.
    std::uint8_t TextEeprom[128] = {};
    std::uint16_t FlashPageSize = 0;
    std::uint32_t FlashPageCount = 0;
    std::uint32_t FlashBytes = 0;
    // ReadEeprom asks with a one-byte length ('g') below 256 and a 16-bit one ('u') otherwise;
    // ReadTextEeprom refuses anything above 128.
    std::uint16_t EepromSize = 0;
    IdentifyRecord Identity{};
    std::u16string ErrorText;
    TextIdentifyRecord TextIdentity{};
    Zelcom* Port = nullptr;
    // Collects the names of ports where the hex-text probe found no unit.
    std::vector<std::u16string>* FailedPorts = nullptr;
    std::uint16_t CommandLength = 0;
    std::uint8_t UnexpectedByte = 0;
    std::uint8_t StatusFlags = 0;
    // Rate of the command link; the probe drops it to 4800, and DisconnectTextSteps returns the
    // unit to it with '&C'.
    std::uint32_t CommandBaud = 0;

private:
    // The hex-text identification, run by Connect (its step 9).
    bool ConnectText(bool probeText);
    // The hex-text steps of Disconnect; false ends Disconnect with false.
    bool DisconnectTextSteps();
    // Called by EnterGpsPassThrough when only the hex-text link is up.
    bool EnterTextPassThrough(bool drainInput);
    // Called by LeaveGpsPassThrough when only the hex-text link is up.
    bool LeaveTextPassThrough();

    // Supplies the clock and message pump for the waits, timeouts and progress updates.
    platform::Platform platform_;
};
