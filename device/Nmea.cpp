// NMEA framing: checksummed sentences out, prefix-matched and checksum-tested sentences in, and
// picking fields out of a sentence.
#include <cstdint>
#include <cstring>
#include <string>

#include "device/PemsatTovrel.h"

namespace {

// A received sentence longer than the port's buffer cannot be a sentence the module sends.
constexpr std::size_t kMaxSentence = Zelcom::kBufferSize;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The XOR of the characters between the leading '$' and the '*' must equal the two hex digits
// behind the '*'; anything after those two digits is not looked at.
bool ChecksumPasses(const std::string& line) {
    const std::size_t star = line.find('*', 1);
    if (star == std::string::npos) return false;
    if (line.size() < star + 3) return false;
    const int hi = HexValue(line[star + 1]);
    const int lo = HexValue(line[star + 2]);
    if (hi < 0 || lo < 0) return false;
    std::uint8_t x = 0;
    for (std::size_t i = 1; i < star; ++i) x ^= static_cast<std::uint8_t>(line[i]);
    return x == hi * 16 + lo;
}

}  // namespace

bool PemsatTovrel::SendNmea(const std::string& sentence) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::uint8_t x = 0;
    for (std::size_t i = 1; i < sentence.size(); ++i) x ^= static_cast<std::uint8_t>(sentence[i]);
    std::string framed = sentence;
    framed += '*';
    framed += kHex[x >> 4];
    framed += kHex[x & 0x0F];
    framed += "\r\n";

    // The framed sentence goes out in one write from the transmit buffer, which exists only
    // while the port is open; one that does not fit is not sent at all.
    if (!Port->IsOpen || Port->TxBuffer == nullptr || framed.size() > Port->TxBufferSize) return false;
    std::memcpy(Port->TxBuffer, framed.data(), framed.size());
    if (!Port->Write(static_cast<int>(framed.size()))) return false;
    return FlushPort();
}

bool PemsatTovrel::WaitForNmea(const std::string& prefix, std::string& line, std::int32_t timeoutMs) {
    return WaitForNmeaEx(prefix, line, timeoutMs, false);
}

bool PemsatTovrel::WaitForNmeaEx(const std::string& prefix, std::string& line, std::int32_t timeoutMs,
                                 bool acceptGn) {
    line.clear();
    std::string collected;
    std::size_t matched = 0;
    const platform::TimePoint deadline = platform::IncMilliSecond(platform_.clock.Now(), timeoutMs);

    auto restart = [&](char ch) {
        collected.clear();
        line.clear();
        matched = 0;
        if (!prefix.empty() && ch == prefix[0]) {
            collected = ch;
            matched = 1;
        }
    };

    while (!(platform_.clock.Now() > deadline)) {
        platform_.pump.ProcessMessages();
        // The waiting bytes are counted anew whenever the count runs out, so while bytes keep
        // coming the pass goes on without processing messages. The clock is looked at after
        // every byte all the same: a stream that never pauses cannot hold the wait past its
        // deadline.
        int n = Port->BytesWaiting();
        for (; n > 0 && !(platform_.clock.Now() > deadline); n = (n > 1) ? n - 1 : Port->BytesWaiting()) {
            if (Port->Read(1) != 1) break;  // nothing came after all: no byte to look at
            const char ch = static_cast<char>(Port->RxBuffer[0]);

            if (matched < prefix.size()) {
                const char c = prefix[matched];
                if (ch == c || (acceptGn && matched == 2 && ch == 'N' && c == 'P')) {
                    collected += ch;
                    ++matched;
                } else if (matched > 0) {
                    restart(ch);
                }
                continue;
            }
            if (ch == '\r' || ch == '\n') {
                line = collected;
                return ChecksumPasses(line);
            }
            if (collected.size() >= kMaxSentence) {
                // A line that never ends is dropped; matching starts again from this byte.
                restart(ch);
                continue;
            }
            collected += ch;
        }
    }
    line.clear();
    return false;
}

void PemsatTovrel::GetNmeaField(const std::string& line, std::int32_t index, std::string& field) {
    field.clear();
    if (index < 0 || line.empty()) return;
    std::size_t pos = 0;
    std::int32_t commas = 0;
    while (commas < index) {
        // The last character is never looked at while counting commas.
        if (pos + 1 >= line.size()) return;
        if (line[pos] == ',') ++commas;
        ++pos;
    }
    while (pos < line.size() && line[pos] != ',' && line[pos] != '*') field += line[pos++];
}
