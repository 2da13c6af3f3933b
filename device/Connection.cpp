// The device object's life, and opening and closing a connection: the line-rate signal, the
// binary identification and the texts that describe the unit.
#include "device/PemsatTovrel.h"
#include "platform/NumberText.h"

namespace {

// The value DeviceDate keeps when no stored date is read: 17 August 1971, midnight.
platform::TDateTime NoDeviceDate() { return platform::EncodeDate(1971, 8, 17); }

// Sets the 32Mbit geometry first; bit 0x02 is tested after bit 0x01, so it wins when both are set.
// With options 0x03 the result is 4096 × 4096 = 16,777,216 bytes. With neither bit it is 528 ×
// 8192 = 4,325,376 bytes.
void ApplyFlashGeometry(PemsatTovrel& d, std::uint8_t options) {
    d.FlashPageSize = 528;
    d.FlashPageCount = 8192;
    d.Texts[FlashText] = u"32Mbit";
    d.EepromSize = 128;
    d.BigFlash = false;
    if (options & 0x01) {
        d.FlashPageSize = 1056;
        d.FlashPageCount = 8192;
        d.Texts[FlashText] = u"64Mbit";
        d.EepromSize = 128;
        d.BigFlash = false;
    }
    if (options & 0x02) {
        d.FlashPageSize = 4096;
        d.FlashPageCount = 4096;
        d.Texts[FlashText] = u"128Mbit";
        d.EepromSize = 512;
        d.BigFlash = true;
    }
    d.FlashBytes = static_cast<std::uint32_t>(d.FlashPageSize) * d.FlashPageCount;
}

// The date and time stored in the EEPROM, moved past the GPS week roll-over. A date or time the
// encoder refuses leaves DeviceDate as it was.
void ReadStoredDate(PemsatTovrel& d) {
    const std::uint8_t* e = d.BinaryEeprom;
    // Both date-mark bytes zero means no date is stored. That case returns at once, as does a unit
    // without a logger.
    if (!d.HasLogger || (e[DateMark] == 0 && e[DateMark + 1] == 0)) return;
    try {
        // A one-byte year below 80 is read as 20xx, otherwise as 19xx.
        int year = e[DateYear] < 80 ? 2000 + e[DateYear] : 1900 + e[DateYear];
        platform::TDateTime date = platform::EncodeDateTime(year, e[DateMonth], e[DateDay], e[TimeHour],
                                                            e[TimeMinute], e[TimeSecond], 0);
        // 7168 days is 1024 weeks. A stored 1 January 1995 moves once and lands in August 2014.
        // Any date from 2009 on is kept as it is.
        while (year < 2009) {
            date = platform::IncDay(date, 7168);
            year = platform::YearOf(date);
        }
        d.DeviceDate = date;
    } catch (const platform::EConvertError&) {
    }
}

void BuildModelText(PemsatTovrel& d) {
    d.Texts[ModelName] = u"Tovrel";
    // A unit with WIFI gets HardwareModel 5 even without GPRS. This is because the WIFI test runs
    // second and overwrites the value set here.
    if (d.Identity[3] & 0x40) {
        d.Texts[ModelName] += u" GPRS";
        d.HardwareModel = 5;
        d.HasGprs = true;
    } else {
        d.HardwareModel = 4;
    }
    if (d.Identity[4] & 0x10) {
        d.Texts[ModelName] += u" WIFI";
        d.HardwareModel = 5;
        d.HasWifi = true;
    }
}

void BuildVersionText(PemsatTovrel& d) {
    const unsigned major = d.FirmwareMajor;
    const unsigned minor = d.FirmwareMinor;
    std::u16string& text = d.Texts[VersionText];
    std::u16string& type = d.Texts[ReleaseType];
    text = platform::IntToStr(major) + u"." + platform::IntToStr(minor);
    type.clear();
    // Only firmware from 1.1 up carries a release letter and number in the EEPROM copy.
    if (major > 1 || (major == 1 && minor >= 1)) {
        switch (d.BinaryEeprom[ReleaseLetter]) {
            case 'a': type = u"alpha"; break;
            case 'b': type = u"beta"; break;
            case 'c': type = u"release"; break;
            default: break;
        }
        // An unknown letter is shown as alpha, and the release number in BinaryEeprom is zeroed to
        // match. For example, 1.8 with 'b' and 3 gives "1.8 beta 3", while a release with number 0
        // shows just "1.8".
        if (type.empty()) {
            type = u"alpha";
            d.BinaryEeprom[ReleaseNumber] = 0;
        }
        if (!(type == u"release" && d.BinaryEeprom[ReleaseNumber] == 0))
            text += u" " + type + u" " + platform::IntToStr(d.BinaryEeprom[ReleaseNumber]);
    }
    // This reads the raw letter byte, not the alpha fallback. Version 1.8 with 'a' needs release
    // number 6 or more; 1.8 with 'a' and 5 cannot read checksums, but 1.8 with 'b' and 0 can.
    const auto letter = static_cast<signed char>(d.BinaryEeprom[ReleaseLetter]);
    d.CanChecksumRead = major >= 2 || (major == 1 && minor >= 9) ||
                        (major == 1 && minor == 8 && (letter > 'a' || d.BinaryEeprom[ReleaseNumber] >= 6));
    if (d.HasLogger) text += u" Logger";
    if (d.HasPaymentStation) text += u" Betalstation";
    if (d.HasCam) text += u" Cam";
    if (d.Identity[4] & 0x04) text += u" OBD2";
    if (d.Identity[4] & 0x08) text += u" RFID";
}

}  // namespace

PemsatTovrel::PemsatTovrel(const platform::Platform& platform) : platform_(platform) {
    DeviceDate = 0;
    for (auto& t : Texts) t.clear();
    ErrorText.clear();
    // The constructor allocates the port before anything else, because the host user, computer and
    // OS texts are copied from it.
    Port = new Zelcom(platform_);
    Connected = false;
    BinaryLinkUp = false;
    TextLinkUp = false;
    LastError = 0;
    ProgressBar = nullptr;
    Texts[HostUserName] = Port->UserName;
    Texts[HostComputerName] = Port->ComputerName;
    Texts[HostOsDescription] = Port->OsDescription;
    FailedPorts = new std::vector<std::u16string>;
}

PemsatTovrel::~PemsatTovrel() {
    // Disconnect still needs Port, so it must run before Port is deleted.
    Disconnect();
    delete Port;
    Port = nullptr;
    delete FailedPorts;
    FailedPorts = nullptr;
}

bool PemsatTovrel::Connect(bool tryBinary, bool tryText, bool probeText, bool acceptStatusReport) {
    BinaryConnectResult = 0;
    TextConnectResult = 0;
    PortOpenResult = 0;
    WmiResult = 0;
    // The result fields are cleared even when already connected. A repeat call therefore reports
    // zeros and leaves the present link untouched.
    if (Connected) return true;

    // Every capability flag is reset before trying, so a failed attempt leaves nothing from an
    // earlier unit.
    Connected = false;
    BinaryLinkUp = false;
    TextLinkUp = false;
    HasLogger = false;
    CanSwitchBaud = false;
    HasPaymentStation = false;
    HasCam = false;
    HasGprs = false;
    HasWifi = false;
    BigFlash = false;
    HasEeprom = false;
    CanChecksumRead = false;
    HardwareModel = 0;
    LastError = 0;
    DeviceDate = NoDeviceDate();

    CommandBaud = 300;
    // Any failure after this point that leaves the port open goes through Disconnect, so Connected
    // is never left true on a false return.
    if (!Port->Open(300)) {
        LastError = -1;
        PortOpenResult = Port->OpenError;
        WmiResult = Port->WmiError;
        return false;
    }
    Texts[CurrentPortName] = Port->PortName;
    Connected = true;

    // Opening at 300 baud and switching straight to 9600 is the unit's cue to enter command mode.
    CommandBaud = 9600;
    if (!Port->SetBaud(9600)) {
        LastError = -4;
        Disconnect();
        PortOpenResult = -7;
        return false;
    }
    PumpAndSleep(250);

    // An FTDI-attached unit speaks only the hex-text protocol: it never gets a binary command.
    if (tryBinary && !Port->IsFtdi) {
        auto identify = [&]() -> bool {
            // The reply is 7 bytes: 6 identity bytes followed by the ACK. WaitForReply drops
            // anything older, ReadBytes takes the six, and CheckAck reads the seventh.
            if (!WaitForReply(7)) return false;
            if (ReadBytes(6) != 6) return false;
            if (!CheckAck(true, acceptStatusReport, true, 0)) return false;
            for (std::size_t i = 0; i < Identity.Bytes.size(); ++i) Identity[i] = ReplyBuffer[i];
            HasLogger = (Identity[5] & 0x04) != 0;
            HasPaymentStation = (Identity[5] & 0x08) != 0;
            HasCam = (Identity[5] & 0x02) != 0;
            ApplyFlashGeometry(*this, Identity[4]);
            FirmwareMinor = Identity[1];
            FirmwareMajor = Identity[0];
            CanSwitchBaud = FirmwareMajor != 0 || FirmwareMinor >= 8;
            if (!ReadEeprom(true)) return false;
            ReadStoredDate(*this);
            BinaryLinkUp = true;
            HasEeprom = true;
            BuildModelText(*this);
            BuildVersionText(*this);
            return true;
        };
        BeginBinaryCommand('a');
        if (!SendCommand()) {
            BinaryConnectResult = -99;
        } else if (identify()) {
            return true;
        } else {
            BinaryConnectResult = -1;
            // LastError is cleared so that the text attempt starts from zero. BinaryConnectResult
            // still records that the binary attempt failed.
            LastError = 0;
        }
    }

    if (tryText && ConnectText(probeText)) return true;

    Disconnect();
    LastError = -4;
    return false;
}

bool PemsatTovrel::Disconnect() {
    if (!Connected) return true;
    // A unit with a binary link gets the 'b' command, followed by a short pause.
    if (BinaryLinkUp) {
        BeginBinaryCommand('b');
        SendCommand();
        PumpAndSleep(100);
    }
    // If the text link fails to close, the call returns early with Connected still true and the
    // port still open.
    if (TextLinkUp && !DisconnectTextSteps()) return false;
    // LastPortName records the port only if a link had actually come up. A bare open that reached
    // no unit leaves it empty.
    Texts[LastPortName] = (BinaryLinkUp || TextLinkUp) ? Texts[CurrentPortName] : std::u16string();
    Texts[CurrentPortName].clear();
    Connected = false;
    if (!Port->Close()) return false;
    // The extra pause after closing follows a text link only.
    if (TextLinkUp) PumpAndSleep(250);
    return true;
}
