// The module's boot ROM: the CMD_Start handshake and the big-endian value senders.
#include <bit>

#include "upgrader/LogText.h"
#include "upgrader/TForm1.h"

using logtext::Dec;

namespace {

constexpr double kHandshakeSeconds = 10.0;
constexpr std::uint32_t kTryPauseMs = 40;
// At most the port's input queue per try: a port whose unit went away can keep reporting bytes
// that no read brings, and the ten seconds are only checked between tries.
constexpr int kMaxReadsPerTry = 8192;

}  // namespace

bool TForm1::CmdStartHandshake() {
    platform::Clock& clock = platform_.clock;
    const platform::TimePoint start = clock.Now();
    ProgressBar1.SetMax(10);
    ProgressBar1.SetValue(0);
    Device->PurgePort();
    int tries = 0;
    bool answered = false;

    while (!answered && platform::SecondSpan(clock.Now(), start) <= kHandshakeSeconds) {
        if (!Device->WriteByte(0xA0)) Log(u"Could not send 0xA0");
        ++tries;
        ProcessMessages();
        for (int reads = 0; !answered && reads < kMaxReadsPerTry && Device->BytesAvailable() > 0; ++reads) {
            if (Device->ReadByte() == 0x5F) {
                answered = true;
                Log(u"GPS/GNSS module responded with 0x5F after " + Dec(tries) + u" tries");
            }
        }
        if (!answered) Sleep(kTryPauseMs);
        ProgressBar1.SetValue(platform::SecondSpan(clock.Now(), start));
    }
    ProgressBar1.SetValue(10);

    if (!answered) {
        Log(u"Error, no response from GPS/GNSS module, unable to enter programming mode");
        return false;
    }

    struct Pair {
        std::uint8_t send;
        std::uint8_t answer;
        const char16_t* sendFailed;
        const char16_t* noAnswer;
    };
    static constexpr Pair kPairs[] = {
        {0x0A, 0xF5, u"Could not send 0x0A", u"Timeout, did not receive 0xF5"},
        {0x50, 0xAF, u"Counld not send 0x50", u"Timeout, did not receive 0xAF"},
        {0x05, 0xFA, u"Could not send 0x05", u"Timeout, did not receive 0xFA"},
    };
    for (const Pair& p : kPairs) {
        if (!Device->WriteByte(p.send)) {
            Log(p.sendFailed);
            return false;
        }
        if (!Device->WaitForByte(p.answer)) {
            Log(p.noAnswer);
            return false;
        }
    }
    Log(u"Successful transmission of CMD_Start");
    return true;
}

bool TForm1::SendUInt32(std::uint32_t value, bool verifyEcho) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                   static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    if (verifyEcho) return Device->WriteBlockEcho(bytes, 4, false);
    return Device->WriteBlock(bytes, 4);
}

bool TForm1::SendUInt16(std::uint16_t value, bool verifyEcho) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    if (verifyEcho) return Device->WriteBlockEcho(bytes, 2, false);
    return Device->WriteBlock(bytes, 2);
}

// The module's fields arrive most significant byte first; reversing gives host order on the
// little-endian hosts this program runs on.
static_assert(std::endian::native == std::endian::little, "SwapUInt16/SwapUInt32 assume a little-endian host");

void TForm1::SwapUInt16(std::uint16_t& value) { value = static_cast<std::uint16_t>((value >> 8) | (value << 8)); }

void TForm1::SwapUInt32(std::uint32_t& value) {
    value = (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) | (value << 24);
}
