#include "sim/Uart.h"

namespace sim {

bool RatesAgree(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t hi = a > b ? a : b;
    const std::uint64_t lo = a > b ? b : a;
    // A UART samples mid-bit; over ten bits it tolerates a few per cent of mismatch.
    return (hi - lo) * 100 <= hi * 3;
}

std::uint8_t Garble(std::uint8_t b, std::uint32_t txBaud, std::uint32_t rxBaud) {
    if (RatesAgree(txBaud, rxBaud)) return b;
    // Deterministic, so that a run can be repeated; mixed so that patterns do not survive.
    std::uint32_t h = 2166136261u;
    auto mix = [&h](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            h ^= (v >> (8 * i)) & 0xFF;
            h *= 16777619u;
        }
    };
    mix(b);
    mix(txBaud);
    mix(rxBaud);
    auto g = static_cast<std::uint8_t>(h ^ (h >> 8) ^ (h >> 16) ^ (h >> 24));
    if (g == b) g = static_cast<std::uint8_t>(b ^ 0xA5);
    return g;
}

}  // namespace sim
