// The serial line between the simulated unit and the simulated GNSS module. Each side sends at
// the rate its own UART runs at; a byte received by a UART at another rate turns into garbage
// (Garble), as on real hardware.
#pragma once

#include <cstdint>

#include "sim/SimDevice.h"

namespace sim {

// What a byte sent at txBaud looks like to a receiver at rxBaud: unchanged when the rates agree
// within 3 %, otherwise a deterministic wrong byte (never the byte sent).
std::uint8_t Garble(std::uint8_t b, std::uint32_t txBaud, std::uint32_t rxBaud);
bool RatesAgree(std::uint32_t a, std::uint32_t b);

class UartEnd {
public:
    virtual ~UartEnd() = default;
    // A byte sent by the other side at txBaud, at the time it has fully arrived.
    virtual void OnUartByte(std::uint8_t b, std::uint32_t txBaud) = 0;
};

// Implemented by the module; the unit drives it.
class GnssModuleEnd : public UartEnd {
public:
    // The unit's side of the line, to send bytes back and to read the clock.
    virtual void AttachUnit(UartEnd& unit, Scheduler& sched) = 0;
    // The module's reset line, driven by the unit from the PC's DTR (low = in reset).
    virtual void OnReset(bool held) = 0;
};

}  // namespace sim
