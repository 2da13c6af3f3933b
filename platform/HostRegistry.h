// The host's registry view for the port search: on each Create() the tty devices are listed
// with libudev and laid out as the Windows drivers would leave them (PortKeys), in a fresh
// in-memory registry that the returned reader owns. Nothing of the system is written.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/PortKeys.h"
#include "platform/Registry.h"

namespace platform {

// The tty devices udev knows now, with the attributes DescribePorts reads.
std::vector<TtyDevice> ListTtyDevices();

class HostRegistryFactory : public RegistryFactory {
public:
    using Lister = std::function<std::vector<TtyDevice>()>;
    // The lister is asked anew for every session; tests hand in a fake list.
    explicit HostRegistryFactory(Lister list = ListTtyDevices);
    std::unique_ptr<Registry> Create() override;

    // The host's serial ports now, in the order of their node names (ttyACM2 before ttyACM10).
    std::vector<PortDescription> EnumeratePorts() const;

private:
    Lister list_;
};

}  // namespace platform
