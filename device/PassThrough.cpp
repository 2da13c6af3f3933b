// The module's side of a binary-protocol unit: the GNSS UART divisor, pass-through in and out,
// the module's rate on the unit, and the module reset by DTR.
#include <cmath>
#include <cstdint>
#include <limits>

#include "device/PemsatTovrel.h"

namespace {

constexpr std::uint32_t kDivisorClock = 12'000'000;
constexpr std::uint32_t kBigFlashDivisorClock = 6'000'000;
constexpr std::uint32_t kSignalBaud = 300;
constexpr int kSignalMs = 300;
constexpr int kSettleMs = 100;
constexpr int kResetPulseMs = 100;

constexpr int kMaxDrainPasses = 1000;

}  // namespace

bool PemsatTovrel::EnterGpsPassThrough(bool drainInput) {
    if (!CanSwitchBaud) return false;
    if (!BinaryLinkUp) {
        if (TextLinkUp) return EnterTextPassThrough(drainInput);
        return false;
    }

    BeginBinaryCommand('k');
    SendCommand();  // a failed send shows as the missing reply
    if (ReadBytes(2) != 2) return false;
    // A NAK does not stop the switch; what CheckAck recorded stays for the caller to see.
    CheckAck(true, true, true, 0);

    const std::uint32_t divisor = static_cast<std::uint32_t>(ReplyBuffer[0]) +
                                  256u * static_cast<std::uint32_t>(ReplyBuffer[1]);
    const std::uint32_t clock = BigFlash ? kBigFlashDivisorClock : kDivisorClock;
    // Held in single precision before truncation; exact for every 16-bit divisor.
    const float quotient = static_cast<float>(static_cast<double>(clock) / static_cast<double>(divisor + 1));
    const auto rate = static_cast<std::uint32_t>(quotient);
    GpsBaud = NearestStandardBaud(rate);

    BeginBinaryCommand('b');
    SendCommand();  // from here on the unit relays
    Port->SetBaud(GpsBaud);
    PumpAndSleep(kSettleMs);

    if (drainInput) {
        // Bounded: a module that never stops talking must not hold the switch.
        for (int pass = 0; pass < kMaxDrainPasses && Port->BytesWaiting() != 0; ++pass) Port->Purge();
    }
    return true;
}

bool PemsatTovrel::LeaveGpsPassThrough() {
    if (!CanSwitchBaud) return false;
    if (BinaryLinkUp) {
        // The unit returns to command mode on the change through 300 baud; the command link
        // then goes on at the pass-through rate.
        Port->SetBaud(kSignalBaud);
        PumpAndSleep(kSignalMs);
        Port->SetBaud(GpsBaud);

        BeginBinaryCommand('a');
        SendCommand();
        // Only the status byte behind the six identity bytes is left waiting.
        if (!WaitForReply(1)) return false;
        CheckAckQuiet();
        return true;
    }
    if (TextLinkUp) return LeaveTextPassThrough();
    return false;
}

bool PemsatTovrel::SetGpsBaud(std::int32_t baud) {
    if (TextLinkUp) return false;
    // A rate below 1 has no divisor, and one whose divisor needs more than 16 bits would reach
    // the unit truncated as some other rate: refuse both, sending nothing.
    if (baud < 1) return false;
    const std::int32_t quotient = static_cast<std::int32_t>(kDivisorClock / static_cast<std::int64_t>(baud + 1LL));
    const std::int32_t divisor = RoundToInt(static_cast<float>(quotient));
    if (divisor < 0 || divisor > 0xFFFF) return false;

    BeginBinaryCommand('l');
    AppendByte(static_cast<std::uint8_t>(divisor & 0xFF));
    AppendByte(static_cast<std::uint8_t>((divisor >> 8) & 0xFF));
    if (!SendCommand()) return false;
    return CheckAck(true, true, true, 0);
}

bool PemsatTovrel::ResetGps() {
    if (TextLinkUp) return false;
    if (!Port->SetDtr(false)) return false;
    PumpAndSleep(kResetPulseMs);
    return Port->SetDtr(true);
}

std::uint32_t PemsatTovrel::NearestStandardBaud(std::uint32_t rate) {
    struct Row {
        std::uint32_t below;
        std::uint32_t result;
    };
    // Bounds midway between neighbours, except the first (600, not 750).
    static constexpr Row kRows[] = {
        {600, 300},     {1800, 1200},   {3600, 2400},   {7200, 4800},   {12000, 9600},
        {16800, 14400}, {28800, 19200}, {48000, 38400}, {86400, 57600},
    };
    for (const Row& row : kRows) {
        if (rate < row.below) return row.result;
    }
    return 115200;
}

std::int32_t PemsatTovrel::RoundToInt(float value) {
    if (std::isnan(value)) return 0;
    // The sum is kept in double so a value just below a half does not round up to it.
    const double sum = value < 0.0f ? static_cast<double>(value) - 0.5 : static_cast<double>(value) + 0.5;
    const double truncated = std::trunc(sum);
    if (truncated >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (truncated <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(truncated);
}
