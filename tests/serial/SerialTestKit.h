// What the serial tests share: one set of simulated platform services for a Zelcom.
#pragma once

#include <cstdint>
#include <string>

#include "platform/MemoryRegistry.h"
#include "platform/MemoryWmi.h"
#include "platform/Platform.h"
#include "sim/SimSerialApi.h"
#include "sim/VirtualClock.h"

namespace serial_test {

class NoPump : public platform::MessagePump {
public:
    void ProcessMessages() override {}
};

struct TestBed {
    sim::VirtualClock clock;
    sim::SimSerialApi serial{clock};
    platform::MemoryRegistry registry;
    platform::MemoryWmi wmi;
    NoPump pump;

    platform::Platform Bundle() { return platform::Platform{serial, registry, wmi, clock, pump}; }
    // Virtual milliseconds since the clock's start.
    double NowMs() { return static_cast<double>(clock.Now().us) / 1000.0; }
};

// The registry of a machine with the unit attached as the given CDC port.
void AddCdcUnit(platform::MemoryRegistry& registry, const std::u16string& portName);

}  // namespace serial_test
