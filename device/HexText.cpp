// The older hex-text protocol: '&' commands as ASCII lines of hexadecimal digits, replies as
// pairs of hexadecimal digits; flash and EEPROM reads on both links; the hex-text steps of
// Disconnect and of the pass-through switch; and the hex-text identification of Connect.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "device/PemsatTovrel.h"
#include "platform/NumberText.h"
#include "framework/Framework.h"

namespace {

// Arguments of the '&C' rate command, each sent as two hex digits after the letter; the port
// itself is moved to the named rate separately with SetBaud.
constexpr std::uint8_t kRate250000 = 0x01;
constexpr std::uint8_t kRate9600 = 0x33;
constexpr std::uint8_t kRate4800 = 0x67;

// The longest reply any caller reads is 1025 bytes; the port's buffer holds 4096 byte pairs.
constexpr int kMaxHexReply = 4096;

// The probe's purge loop runs while bytes keep arriving; a line that never falls silent must not
// hold the probe for ever.
constexpr int kMaxPurgePasses = 10;

// Called only after IsHexDigit has passed the character, so anything outside 0-9 and a-f is taken
// as A-F; for example 'C' gives 12.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

}  // namespace

// Both cases are accepted, so replies in upper- or lower-case hex digits decode alike.
bool PemsatTovrel::IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 0x26 is '&', the lead byte of every hex-text command. Resetting CommandLength to 2 discards
// whatever the previous command left, so each command must start here before any Append call.
void PemsatTovrel::BeginTextCommand(char letter) {
    CommandBuffer[0] = 0x26;
    CommandBuffer[1] = static_cast<std::uint8_t>(letter);
    CommandLength = 2;
}

// The high nibble goes first, so 0x3C becomes the characters '3' and 'C'. When fewer than two
// bytes of CommandBuffer remain, the byte is dropped without notice and the command goes out
// shorter.
void PemsatTovrel::AppendHexByte(std::uint8_t value) {
    static const char kDigits[] = "0123456789ABCDEF";
    if (static_cast<std::size_t>(CommandLength) + 2 > sizeof(CommandBuffer)) return;
    CommandBuffer[CommandLength++] = static_cast<std::uint8_t>(kDigits[value >> 4]);
    CommandBuffer[CommandLength++] = static_cast<std::uint8_t>(kDigits[value & 0x0F]);
}

// Six digits, most significant byte first; bits above 23 are cut off, so 0x012345 appends 012345.
void PemsatTovrel::AppendHex24(std::uint32_t value) {
    AppendHexByte(static_cast<std::uint8_t>(value >> 16));
    AppendHexByte(static_cast<std::uint8_t>(value >> 8));
    AppendHexByte(static_cast<std::uint8_t>(value));
}

// CR LF ends the line only when it still fits; the command is sent in either case, and the result
// is that of SendCommand.
bool PemsatTovrel::SendTextCommand() {
    if (static_cast<std::size_t>(CommandLength) + 2 <= sizeof(CommandBuffer)) {
        CommandBuffer[CommandLength++] = 0x0D;
        CommandBuffer[CommandLength++] = 0x0A;
    }
    return SendCommand();
}

// Each byte arrives as two characters, so count bytes need count*2 from the port; the 4096 cap
// keeps the decoded bytes within ReplyBuffer. A short read returns the number of whole pairs
// received, undecoded (5 characters give 2). A pair with a non-hex character sets LastError to -9
// and returns -1, leaving the bytes before it decoded. LastError is never cleared here, so callers
// that also test it see any earlier code.
int PemsatTovrel::ReadHexBytes(int count) {
    if (count < 0 || count > kMaxHexReply) return 0;
    const std::uint32_t want = static_cast<std::uint32_t>(count) * 2;
    const std::uint32_t got = Port->Read(static_cast<int>(want));
    if (got != want) return static_cast<int>(got / 2);
    const std::uint8_t* rx = Port->RxBuffer;
    for (int i = 0; i < count; ++i) {
        const char c1 = static_cast<char>(rx[2 * i]);
        const char c2 = static_cast<char>(rx[2 * i + 1]);
        if (!IsHexDigit(c1) || !IsHexDigit(c2)) {
            LastError = -9;
            return -1;
        }
        ReplyBuffer[i] = static_cast<std::uint8_t>(16 * HexValue(c1) + HexValue(c2));
    }
    return count;
}

// Sends '&E' with the 24-bit address, so 0x012345 goes out as &E012345 plus CR LF. Only the
// arrival of one reply byte and a clear LastError count; the byte's value is not looked at. Any
// failure leaves LastError at -4.
bool PemsatTovrel::SetFlashAddress(std::uint32_t address) {
    BeginTextCommand('E');
    AppendHex24(address);
    SendTextCommand();
    if (ReadHexBytes(1) == 1 && LastError == 0) return true;
    LastError = -4;
    ErrorText = u"Kan ej sätta adressen";
    return false;
}

// Reads count bytes from address into dest over the link that is up, the binary one taking
// precedence. A count of 0 reads nothing and returns true; a positive count needs a non-null dest.
bool PemsatTovrel::ReadFlash(std::uint32_t address, int count, std::uint8_t* dest) {
    if (count < 0 || (count > 0 && dest == nullptr)) return false;
    if (ProgressBar) {
        ProgressBar->SetValue(0);
        ProgressBar->SetMax(count);
    }
    int offset = 0;
    if (BinaryLinkUp) {
        unsigned chunk = FlashPageSize;
        // A page never exceeds what one read can carry with its status byte.
        if (chunk == 0 || chunk > sizeof(ReplyBuffer) - 1) chunk = sizeof(ReplyBuffer) - 1;
        platform::Stopwatch watch(platform_.clock);
        watch.Start();
        while (count > 0) {
            // The last chunk shrinks to what is left: with 264-byte pages and count 600 the reads
            // are 264, 264 and 72.
            chunk = std::min<unsigned>(chunk, static_cast<unsigned>(count));
            int tries = 0;
            for (;;) {
                // Each chunk is an 'e' command with address and length as 24-bit values; the reply
                // is chunk data bytes followed by a status byte that CheckAck judges.
                BeginBinaryCommand('e');
                AppendUInt24(address);
                AppendUInt24(chunk);
                if (!SendCommand()) return false;
                if (ReadBytes(chunk + 1) != static_cast<int>(chunk + 1)) return false;
                if (!CheckAck(true, false, false, ReplyBuffer[chunk])) return false;
                std::memcpy(dest + offset, ReplyBuffer, chunk);
                // Units that support it are asked with 's' for their XOR of the same range, seeded
                // 0xAA; a mismatch repeats the whole chunk read. The limit lets the first read and
                // ten repeats fail before giving up.
                if (!CanChecksumRead) break;
                BeginBinaryCommand('s');
                AppendUInt24(address);
                AppendUInt24(chunk);
                if (!SendCommand()) return false;
                std::uint8_t sum = 0xAA;
                for (unsigned i = 0; i < chunk; ++i) sum ^= dest[offset + i];
                if (ReadBytes(2) != 2) return false;
                if (!CheckAck(true, false, false, ReplyBuffer[1])) return false;
                if (sum == ReplyBuffer[0]) break;
                if (++tries > 10) {
                    ErrorText = u"Checksummafel vid läsning";
                    return false;
                }
            }
            offset += static_cast<int>(chunk);
            address += chunk;
            count -= static_cast<int>(chunk);
            if (ProgressBar) {
                // The stopwatch is stopped while it is checked, and the bar and message pump are
                // touched only once more than 500 ms has built up, so fast reads do not spend
                // their time redrawing.
                watch.Stop();
                if (watch.ElapsedMilliseconds() > 500) {
                    ProgressBar->SetValue(offset);
                    platform_.pump.ProcessMessages();
                    watch.Reset();
                }
                watch.Start();
            }
        }
    } else if (TextLinkUp) {
        // '&F' carries no address: the address is set once here, before the first block.
        if (!SetFlashAddress(address)) return false;
        while (count != 0) {
            BeginTextCommand('F');
            if (!SendTextCommand()) return false;
            // Every '&F' answers with 1025 bytes, of which only the first 1024 are copied. With
            // count 2500, two full blocks take 2048 bytes and a third copies the remaining 452.
            if (ReadHexBytes(1025) != 1025) {
                ErrorText = u"Fel vid läsning av Flash";
                return false;
            }
            if (count >= 1024) {
                std::memcpy(dest + offset, ReplyBuffer, 1024);
                offset += 1024;
                count -= 1024;
                if (ProgressBar) {
                    platform_.pump.ProcessMessages();
                    ProgressBar->SetValue(offset);
                }
            } else {
                // The last, partial block sets the bar to its maximum, which is the count given at
                // the start.
                std::memcpy(dest + offset, ReplyBuffer, static_cast<std::size_t>(count));
                if (ProgressBar) {
                    platform_.pump.ProcessMessages();
                    ProgressBar->SetValue(ProgressBar->Max());
                }
                count = 0;
            }
        }
    }
    return true;
}

bool PemsatTovrel::ReadTextEeprom() { return ReadTextEeprom(false, nullptr); }

bool PemsatTovrel::ReadTextEeprom(bool haveData, const std::uint8_t* data) {
    // EepromSize must be set beforehand, as ConnectText does with 128 before calling; 0 means no
    // EEPROM and fails.
    if (EepromSize == 0) return false;
    // The image has room for 128 bytes; a larger size (left by a binary 128-Mbit unit) is refused.
    if (EepromSize > sizeof(TextEeprom)) return false;
    if (haveData && data == nullptr) return false;
    const std::uint8_t* source = data;
    if (!haveData) {
        // '&J' returns EepromSize bytes plus one more that is not copied; a short reply or any
        // LastError already set gives -4.
        BeginTextCommand('J');
        SendTextCommand();
        if (!(ReadHexBytes(EepromSize + 1) == EepromSize + 1 && LastError == 0)) {
            LastError = -4;
            ErrorText = u"Kan ej läsa in eeprom";
            return false;
        }
        source = ReplyBuffer;
    }
    std::memcpy(TextEeprom, source, EepromSize);
    // Bytes 4 and 5 are exchanged on every read, whether the data came from the unit or was given.
    std::swap(TextEeprom[4], TextEeprom[5]);

    // Bytes 32 to 34 hold year, month and day, the year counted from 2000 below 80 and from 1900
    // otherwise. A date before 2005 moves forward in steps of 7168 days (1024 weeks) until it
    // reaches 2005: year byte 98, month 6, day 10 (10 June 1998) becomes 24 January 2018, stored
    // as 18, 1, 24. A date that cannot be encoded is left as it is, and the read still succeeds.
    const int year = TextEeprom[32] + (TextEeprom[32] < 80 ? 2000 : 1900);
    if (year >= 2005) return true;
    platform::TDateTime d = 0;
    if (!platform::TryEncodeDate(year, TextEeprom[33], TextEeprom[34], d)) return true;
    platform::TDateTime limit = 0;
    platform::TryEncodeDate(2005, 1, 1, limit);
    while (d < limit) d = platform::IncDay(d, 7168);
    int y = 0, m = 0, day = 0;
    platform::DecodeDate(d, y, m, day);
    TextEeprom[32] = static_cast<std::uint8_t>(y - 2000);
    TextEeprom[33] = static_cast<std::uint8_t>(m);
    TextEeprom[34] = static_cast<std::uint8_t>(day);
    return true;
}

// On an FTDI port the unit is first moved back to CommandBaud with '&C' (sent without a rate
// argument for other rates), and the first three bytes of a fresh '&B' reply must match those
// stored by ConnectText. A mismatch or a failed '&D' send clears the port's name text, closes the
// port and marks the unit disconnected.
bool PemsatTovrel::DisconnectTextSteps() {
    PumpAndSleep(100);
    if (Port->IsFtdi) {
        BeginTextCommand('C');
        if (CommandBaud == 9600) AppendHexByte(kRate9600);
        if (CommandBaud == 4800) AppendHexByte(kRate4800);
        SendTextCommand();
        PumpAndSleep(200);
        Port->SetBaud(CommandBaud);
        PumpAndSleep(200);
        Port->Purge();
        BeginTextCommand('B');
        SendTextCommand();
        const bool same = ReadHexBytes(18) == 18 && ReplyBuffer[0] == TextIdentity[0] &&
                          ReplyBuffer[1] == TextIdentity[1] && ReplyBuffer[2] == TextIdentity[2];
        if (!same) {
            Texts[CurrentPortName].clear();
            Port->Close();
            Connected = false;
            return false;
        }
    }
    BeginTextCommand('D');
    if (!SendTextCommand()) {
        Texts[CurrentPortName].clear();
        Port->Close();
        Connected = false;
        return false;
    }
    PumpAndSleep(500);
    return true;
}

// The drain flag is not used; the port is purged once after moving to 9600, and GpsBaud is set to
// 9600 before anything is sent.
bool PemsatTovrel::EnterTextPassThrough(bool) {
    GpsBaud = 9600;
    BeginTextCommand('D');
    SendTextCommand();
    PumpAndSleep(100);
    Port->SetBaud(9600);
    PumpAndSleep(100);
    Port->Purge();
    return true;
}

// The port passes through 300 baud for 300 ms before returning to 9600, as the binary side does to
// bring the unit back to command mode. The '&A' reply passes when no bit other than 0x04 is set.
bool PemsatTovrel::LeaveTextPassThrough() {
    Port->SetBaud(9600);
    PumpAndSleep(100);
    Port->SetBaud(300);
    PumpAndSleep(300);
    Port->SetBaud(9600);
    BeginTextCommand('A');
    SendTextCommand();
    return ReadHexBytes(1) == 1 && (ReplyBuffer[0] & 0xFB) == 0;
}

// Result codes in TextConnectResult: -1 no unit answered, -3 no identity at the first rate, -4 no
// identity after the switch to 250000, -5 identity changed by the switch. On an FTDI port without
// probeText nothing is tried, so the result is -1.
bool PemsatTovrel::ConnectText(bool probeText) {
    // Look for the unit in command mode.
    bool found = false;
    if (Port->IsFtdi) {
        if (probeText) {
            // The probe runs with shorter timeouts, restored after it. Each attempt drains waiting
            // input first; after the eleventh failed '&A' the port and CommandBaud drop to 4800,
            // so attempts 12 to 20 are made at that rate. Here the reply must be exactly 0x00,
            // stricter than the mask used on other ports.
            Port->SetTimeouts(0, 1, 100, 2, 1000);
            for (int attempt = 1; attempt <= 20 && !found; ++attempt) {
                for (int pass = 0; pass < kMaxPurgePasses && Port->BytesWaiting() != 0; ++pass) {
                    Port->Purge();
                    PumpAndSleep(100);
                }
                BeginTextCommand('A');
                SendTextCommand();
                found = ReadHexBytes(1) == 1 && ReplyBuffer[0] == 0x00;
                if (!found && attempt == 11) {
                    CommandBaud = 4800;
                    Port->SetBaud(4800);
                }
            }
            Port->Purge();
            Port->SetTimeouts(0, 2, 1000, 2, 1000);
            // A port where no unit was found is added to FailedPorts, which must point to a list
            // before probing.
            if (!found) FailedPorts->push_back(Port->PortName);
        }
    } else {
        BeginTextCommand('A');
        SendTextCommand();
        found = ReadHexBytes(1) == 1 && (ReplyBuffer[0] & 0xFB) == 0;
    }
    if (!found) {
        TextConnectResult = -1;
        return false;
    }
    // A garbled probe reply may have left -9; the unit has answered since, and the flash and
    // EEPROM reads below count their replies only with a clear code.
    LastError = 0;

    BeginTextCommand('B');
    SendTextCommand();
    if (ReadHexBytes(18) != 18) {
        TextConnectResult = -3;
        return false;
    }
    // Byte 0 is the minor and byte 1 the major firmware number, bit 0x40 of byte 2 marks a logger,
    // and bytes 9 and 10 are exchanged once on storing.
    std::memcpy(TextIdentity.Bytes.data(), ReplyBuffer, TextIdentity.Bytes.size());
    std::swap(TextIdentity[9], TextIdentity[10]);
    if (TextIdentity[2] & 0x40) HasLogger = true;
    HasCam = true;
    FirmwareMinor = TextIdentity[0];
    FirmwareMajor = TextIdentity[1];
    FlashBytes = 0;
    RecordCapacity = 0;

    if (Port->IsFtdi) {
        BeginTextCommand('C');
        AppendHexByte(kRate250000);
        SendTextCommand();
        PumpAndSleep(100);
        Port->SetBaud(250000);
        Port->Purge();
        // The identity is asked again at the new rate; its first three bytes must equal those read
        // before the switch.
        BeginTextCommand('B');
        SendTextCommand();
        if (ReadHexBytes(18) != 18) {
            TextConnectResult = -4;
            return false;
        }
        if (ReplyBuffer[0] != TextIdentity[0] || ReplyBuffer[1] != TextIdentity[1] ||
            ReplyBuffer[2] != TextIdentity[2]) {
            TextConnectResult = -5;
            return false;
        }
        // Set before ReadFlash, which reads nothing on the text side without it. Byte 5 of the
        // first flash block selects the chip: 1 gives 1024 pages of 32 bytes (32768 bytes), 2
        // gives 2048 pages (65536 bytes).
        TextLinkUp = true;
        // A failed read leaves the buffer cleared, so the chip counts as unknown.
        std::vector<std::uint8_t> buffer(1024, 0);
        ReadFlash(0, 1024, buffer.data());
        FlashPageSize = 32;
        if (buffer[5] == 1) {
            FlashPageCount = 1024;
            Texts[FlashText] = u"24FC256";
        } else if (buffer[5] == 2) {
            FlashPageCount = 2048;
            Texts[FlashText] = u"24FC512";
        } else {
            FlashPageSize = 0;
            FlashPageCount = 0;
            Texts[FlashText] = u"Unknown";
        }
        FlashBytes = static_cast<std::uint32_t>(FlashPageSize) * FlashPageCount;
        if (FirmwareMajor == 0) HardwareModel = 1;
        if (FirmwareMajor == 1) HardwareModel = 2;
    } else {
        FlashPageSize = 264;
        FlashPageCount = 2048;
        Texts[FlashText] = u"AT45DB041";
        FlashBytes = 540672;
        HardwareModel = 3;
    }
    // Sixteen bytes are kept back and each record takes ten: 32768 bytes hold 3275 records, 540672
    // hold 54065.
    if (FlashBytes != 0) RecordCapacity = (FlashBytes - 16u) / 10u;
    // Baud switching is allowed for firmware major 3 and above, and in the 2.x line only for 2.9.
    CanSwitchBaud = FirmwareMajor > 2 || (FirmwareMajor == 2 && FirmwareMinor == 9);

    EepromSize = 0;
    // An EEPROM exists from firmware 2.5. DeviceDate is taken from bytes 32 to 36 only for a
    // logger whose bytes 20 and 21 are not both zero. ReadTextEeprom has already moved dates
    // before 2005; any year still below 2007 moves one more 1024-week step here.
    if (FirmwareMajor > 2 || (FirmwareMajor == 2 && FirmwareMinor >= 5)) {
        HasEeprom = true;
        EepromSize = 128;
        if (ReadTextEeprom() && HasLogger && (TextEeprom[20] != 0 || TextEeprom[21] != 0)) {
            const int year = TextEeprom[32] + (TextEeprom[32] < 80 ? 2000 : 1900);
            try {
                platform::TDateTime d = platform::EncodeDateTime(year, TextEeprom[33], TextEeprom[34],
                                                                 TextEeprom[35], TextEeprom[36], 0, 0);
                if (year < 2007) d = platform::IncDay(d, 7168);
                DeviceDate = d;
            } catch (const platform::EConvertError&) {
                // No date can be formed: the no-date value stays.
            }
        }
    }

    TextLinkUp = true;
    Texts[ModelName] = u"Pemsat";
    // The version reads major.minor, then L for a logger, the model for 1 to 3 and byte 2 in hex:
    // firmware 2.9 with a logger on model 1 and byte 2 of 0x45 gives 2.9L (Modell 1) 0x45.
    std::u16string version = platform::IntToStr(FirmwareMajor) + u"." + platform::IntToStr(FirmwareMinor);
    if (HasLogger) version += u"L";
    if (HardwareModel >= 1 && HardwareModel <= 3) version += u" (Modell " + platform::IntToStr(HardwareModel) + u")";
    version += u" 0x" + platform::IntToHex(TextIdentity[2], 2);
    Texts[VersionText] = version;
    return true;
}
