// The far end for the app's tests on the virtual clock: the demo's unit and module behind the
// simulated serial API, the demo's registry listing, and the stand-in image table.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/Demo.h"
#include "images/Images.h"
#include "platform/MemoryRegistry.h"
#include "platform/MemoryWmi.h"
#include "platform/Platform.h"
#include "sim/SimGnssModule.h"
#include "sim/SimSerialApi.h"
#include "sim/SimTovrel.h"
#include "sim/VirtualClock.h"
#include "upgrader/UpgradeTargets.h"

namespace apptest {

struct Bench {
    // The demo's set-up for these options; NoUnit leaves the registry empty.
    explicit Bench(const app::DemoOptions& options = {});

    platform::Platform Bundle(platform::MessagePump& pump) { return {serial, registry, wmi, clock, pump}; }
    std::vector<std::uint8_t> Flash() const { return module.WrittenFlash(); }
    images::Image Image() const { return images::BuiltIn().FirmwareImages[static_cast<std::size_t>(row - 1)]; }

    int row;
    sim::VirtualClock clock;
    // The devices go after the serial API that serves them.
    sim::SimGnssModule module;
    sim::SimTovrel unit;
    sim::SimSerialApi serial{clock};
    platform::MemoryRegistry registry;
    platform::MemoryWmi wmi;
    UpgradeTargets targets{images::BuiltIn()};
};

// Message processing takes time on a real desktop: each call lets virtual time pass, so that a
// wait that polls without sleeping still sees its bytes arrive and its deadline come. The calls
// go on to the real pump when there is one (Qt's).
class ClockedPump : public platform::MessagePump {
public:
    explicit ClockedPump(sim::VirtualClock& clock, platform::MessagePump* inner = nullptr)
        : clock_(clock), inner_(inner) {}
    void ProcessMessages() override {
        ++count;
        if (inner_) inner_->ProcessMessages();
        clock_.Advance(costUs);
    }
    int count = 0;
    sim::Micros costUs = 1000;

private:
    sim::VirtualClock& clock_;
    platform::MessagePump* inner_;
};

std::string Utf8Lines(const std::vector<std::u16string>& lines);

}  // namespace apptest
