// The host's registry view for the port search: on each Create() the tty devices are listed
// with libudev and laid out as the Windows drivers would leave them (PortKeys), in a fresh
// in-memory registry that the returned reader owns. Nothing of the system is written.
#pragma once

#include <memory>
#include <vector>

#include "platform/PortKeys.h"
#include "platform/Registry.h"

namespace platform {

class HostRegistryFactory : public RegistryFactory {
public:
    std::unique_ptr<Registry> Create() override;

    // The host's serial ports now, in the order of their node names (ttyACM2 before ttyACM10).
    static std::vector<PortDescription> EnumeratePorts();
};

}  // namespace platform
