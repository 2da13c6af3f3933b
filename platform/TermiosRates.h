// Line rates on Linux termios2: the standard rates keep their B-codes, so a peer reading the
// settings with plain termios (a pty master) sees them; any other rate goes as BOTHER.
// Include only where <asm/termbits.h> is used, never beside <termios.h>.
#pragma once

#include <asm/termbits.h>

#include <cstdint>

namespace platform {

struct StandardRate {
    std::uint32_t baud;
    tcflag_t code;
};

inline constexpr StandardRate kStandardRates[] = {
    {50, B50},         {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},       {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},     {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},   {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

inline std::uint32_t RateOfCode(tcflag_t code) {
    for (const auto& r : kStandardRates)
        if (r.code == code) return r.baud;
    return 0;
}

// The kernel keeps c_ospeed in step with the B-code, and holds the number itself for BOTHER.
inline std::uint32_t RateOf(const termios2& t) {
    if (t.c_ospeed != 0) return t.c_ospeed;
    return RateOfCode(t.c_cflag & CBAUD);
}

inline void SetRate(termios2& t, std::uint32_t baud) {
    tcflag_t code = BOTHER;
    for (const auto& r : kStandardRates)
        if (r.baud == baud) code = r.code;
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= code;  // input rate 0 in CIBAUD: the same as the output rate
    t.c_ospeed = baud;
    t.c_ispeed = baud;
}

}  // namespace platform
