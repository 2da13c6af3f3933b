/*
 * Wires the demo module to the demo unit, serves the unit under the demo port name, and lists it
 * in the registry unless the fault is NoUnit; Utf8Lines indents lines for failure output.
 */
#include "AppBench.h"

#include "framework/Utf.h"

namespace apptest {

Bench::Bench(const app::DemoOptions& options)
    : row(options.row), module(app::DemoModule(options)), unit(app::DemoUnit(options)) {
    unit.AttachModule(module);
    serial.AddPort(app::kDemoPortName, unit);
    if (options.fault != app::DemoFault::NoUnit) app::ListDemoUnit(registry, app::kDemoPortName);
}

std::string Utf8Lines(const std::vector<std::u16string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "  | " + framework::ToUtf8(l) + "\n";
    return out;
}

}  // namespace apptest
