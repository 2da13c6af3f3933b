// The bundle of OS services handed down TForm1 -> PemsatTovrel -> Zelcom. Product code reaches
// the OS, the clock and the toolkit only through it.
#pragma once

#include "platform/Clock.h"
#include "platform/MessagePump.h"
#include "platform/Registry.h"
#include "platform/SerialApi.h"
#include "platform/Wmi.h"

namespace platform {

struct Platform {
    SerialApi& serial;
    RegistryFactory& registry;
    ComApi& com;
    Clock& clock;
    MessagePump& pump;
};

}  // namespace platform
