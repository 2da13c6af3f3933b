// The command link: building a command, sending it, waiting for and reading the reply, and
// interpreting the status byte with which the unit ends its answer.
#include <algorithm>
#include <cstring>

#include "device/PemsatTovrel.h"
#include "platform/NumberText.h"

namespace {

constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;
constexpr std::size_t kCommandCapacity = sizeof(PemsatTovrel::CommandBuffer);
constexpr unsigned kReadCapacity = Zelcom::kBufferSize;

const char16_t* const kFlagTexts[8] = {
    u"Flash minnet svarar ej i tid ",
    u"Skrivfel rapporterat av flashminnet ",
    u"Framing Error rapporterat av serieporten till GPS ",
    u"Overrun Error rapporterat av serieporten till GPS ",
    u"Ingen kontakt med seriellt eeprom ",
    u"Ingen kontakt med seriellt flashminne ",
    u"Fel vid programmering av programminnet ",
    u"Flashminnet saknar giltig databas ",
};

std::u16string UnexpectedText(std::uint8_t b) {
    return u"Oväntat tecken i buffern, hex: 0x" + platform::IntToHex(b, 2);
}

// The status query "*c" 0: one write, no flush. No buffer to fill on a closed port.
bool SendStatusQuery(Zelcom& port) {
    if (!port.IsOpen || port.TxBuffer == nullptr) return false;
    port.TxBuffer[0] = 0x2A;
    port.TxBuffer[1] = 0x63;
    port.TxBuffer[2] = 0x00;
    return port.Write(3);
}

}  // namespace

void PemsatTovrel::BeginBinaryCommand(char letter) {
    CommandBuffer[0] = 0x2A;
    CommandBuffer[1] = static_cast<std::uint8_t>(letter);
    CommandLength = 2;
}

// A value that does not fit whole at the end of the buffer is not appended at all.
void PemsatTovrel::AppendByte(std::uint8_t value) {
    if (CommandLength + 1u > kCommandCapacity) return;
    CommandBuffer[CommandLength++] = value;
}

void PemsatTovrel::AppendUInt16(std::uint16_t value) {
    if (CommandLength + 2u > kCommandCapacity) return;
    CommandBuffer[CommandLength++] = static_cast<std::uint8_t>(value);
    CommandBuffer[CommandLength++] = static_cast<std::uint8_t>(value >> 8);
}

void PemsatTovrel::AppendUInt24(std::uint32_t value) {
    if (CommandLength + 3u > kCommandCapacity) return;
    CommandBuffer[CommandLength++] = static_cast<std::uint8_t>(value);
    CommandBuffer[CommandLength++] = static_cast<std::uint8_t>(value >> 8);
    CommandBuffer[CommandLength++] = static_cast<std::uint8_t>(value >> 16);
}

bool PemsatTovrel::SendCommand() {
    // The transmit buffer exists only while the port is open; without it nothing can be written.
    if (!Port->IsOpen || Port->TxBuffer == nullptr || CommandLength > Port->TxBufferSize) {
        ErrorText = u"Kunde ej skriva data till enhet";
        LastError = -6;
        return false;
    }
    std::memcpy(Port->TxBuffer, CommandBuffer, CommandLength);
    Port->Purge();
    if (!Port->Write(CommandLength)) {
        ErrorText = u"Kunde ej skriva data till enhet";
        LastError = -6;
        return false;
    }
    if (!Port->Flush()) {
        ErrorText = u"Kunde ej göra en flush på skrivbuffern";
        LastError = -6;
        return false;
    }
    return true;
}

bool PemsatTovrel::WaitForReply(int count) {
    if (count < 0) count = 0;
    Port->Flush();
    PumpAndSleep(400);
    int n = 0;
    for (int poll = 1; poll <= 6; ++poll) {
        PumpAndSleep(100);
        const int previous = n;
        n = Port->BytesWaiting();
        if (poll > 1 && n == previous) break;
    }
    if (n <= 0) {
        LastError = -4;
        return false;
    }
    if (n < count) {
        LastError = -5;
        return false;
    }
    // Drop the oldest bytes so that the newest count stay waiting. The receive buffer holds 8192
    // bytes, so a larger surplus goes in several reads; a read that comes up short means the
    // bytes are gone already, and the next read of the caller decides.
    unsigned surplus = static_cast<unsigned>(n - count);
    while (surplus > 0) {
        const unsigned chunk = std::min(surplus, kReadCapacity);
        const std::uint32_t got = Port->Read(static_cast<int>(chunk));
        if (got < chunk) break;
        surplus -= chunk;
    }
    return true;
}

int PemsatTovrel::ReadBytes(unsigned count) {
    // More than the receive buffer can never arrive whole: refused as a short answer, no read.
    if (count > kReadCapacity) {
        ErrorText = u"Timeout, för få tecken i inkommande buffer, " + platform::IntToStr(0) + u" av önskade " + platform::IntToStr(count);
        LastError = -5;
        return 0;
    }
    const std::uint32_t got = Port->Read(static_cast<int>(count));
    if (got == 0) {
        LastError = -4;
        ErrorText = u"Timeout, ingen inkommande data";
        return 0;
    }
    if (got < count) {
        ErrorText = u"Timeout, för få tecken i inkommande buffer, " + platform::IntToStr(got) + u" av önskade " + platform::IntToStr(count);
        LastError = -5;
        return 0;
    }
    std::memcpy(ReplyBuffer, Port->RxBuffer, count);
    return static_cast<int>(count);
}

bool PemsatTovrel::CheckAck(bool queryStatusOnNak, bool acceptStatusReport, bool readAckByte, std::uint8_t ackByte) {
    std::uint8_t s = ackByte;
    if (readAckByte) {
        if (Port->Read(1) != 1) {
            ErrorText = u"Inget svar från enhet";
            LastError = -4;
            return false;
        }
        s = Port->RxBuffer[0];
    }
    if (s == kAck) return true;
    if (s != kNak) {
        LastError = -7;
        UnexpectedByte = s;
        ErrorText = UnexpectedText(s);
        return false;
    }
    if (!queryStatusOnNak) {
        // A NAK without a status report: a failure of its own, and there is no report to accept.
        LastError = -8;
        ErrorText.clear();
        return false;
    }
    Port->Purge();
    const bool sent = SendStatusQuery(*Port);
    if (!sent) {
        ErrorText = u"Kunde ej sända data till enhet";
        LastError = -6;
    } else if (Port->Read(2) != 2) {
        ErrorText = u"Inget svar från enhet";
        LastError = -4;
    } else {
        StatusFlags = Port->RxBuffer[0];
        ErrorText.clear();
        for (int bit = 0; bit < 8; ++bit)
            if (StatusFlags & (1u << bit)) ErrorText += kFlagTexts[bit];
        LastError = -8;
        const std::uint8_t last = Port->RxBuffer[1];
        if (last != kAck) {
            UnexpectedByte = last;
            ErrorText = UnexpectedText(last);
            LastError = -7;
        }
    }
    if (acceptStatusReport && LastError == -8) {
        LastError = 0;
        ErrorText.clear();
        return true;
    }
    return false;
}

bool PemsatTovrel::CheckAckQuiet() {
    if (Port->Read(1) != 1) {
        LastError = -4;
        return false;
    }
    const std::uint8_t s = Port->RxBuffer[0];
    if (s == kAck) return true;
    if (s != kNak) {
        UnexpectedByte = s;
        LastError = -7;
        return false;
    }
    Port->Purge();
    const bool sent = SendStatusQuery(*Port);
    if (!sent) {
        LastError = -6;
        return false;
    }
    if (Port->Read(2) != 2) {
        LastError = -4;
        return false;
    }
    const std::uint8_t last = Port->RxBuffer[1];
    if (last == kAck) return true;
    UnexpectedByte = last;
    LastError = -7;
    return false;
}

void PemsatTovrel::PumpAndSleep(int milliseconds) {
    platform_.pump.ProcessMessages();
    platform_.clock.Sleep(milliseconds > 0 ? static_cast<std::uint32_t>(milliseconds) : 0u);
}
