// corvane-bench: how close one upgrade of the largest image (row 3, 684,664 bytes) comes to what
// the wire allows, and what the program itself costs. The same procedure runs three times
// against the demo's simulated unit and module:
//   paced      virtual time, the module's UART at 57600 baud, 10 bit times a byte;
//   unpaced    virtual time, bytes taking no time: what is left are the procedure's own sleeps
//              and the devices' delays;
//   real time  over a pty through the host serial backend, the unit adding no wire time: what
//              the program adds on top, in wall time and in its own thread's CPU time.
// Prints a line a run, then one JSON line. Each run must end with "Operation completed" and
// the image in the simulated flash, or the bench fails (exit status 1).
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "app/Demo.h"
#include "framework/Framework.h"
#include "framework/Utf.h"
#include "framework/headless/HeadlessBackend.h"
#include "images/Images.h"
#include "platform/HostClock.h"
#include "platform/HostSerialApi.h"
#include "platform/MemoryRegistry.h"
#include "platform/MemoryWmi.h"
#include "platform/Platform.h"
#include "sim/PtyDriver.h"
#include "sim/SimGnssModule.h"
#include "sim/SimSerialApi.h"
#include "sim/SimTovrel.h"
#include "sim/VirtualClock.h"
#include "sim/WireTrace.h"
#include "upgrader/TForm1.h"
#include "upgrader/UpgradeTargets.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRow = 3;
// The line before the module is asked for its firmware: the NMEA wait, which polls without
// sleeping by design, runs between it and the next line.
constexpr char16_t kNmeaWaitLine[] = u"Identifying GPS/GNSS module...";
// The flash write, packet after packet, runs from this line to the next.
constexpr char16_t kFlashWriteLine[] = u"Programming Flash...";

// Message processing takes a little time. On the virtual clock some must pass in it, or the NMEA
// wait would poll for ever at one instant; a microsecond is about what the headless pump takes.
constexpr sim::Micros kPumpCostUs = 1;

app::DemoOptions Options() {
    app::DemoOptions o;
    o.row = kRow;
    return o;
}

images::Image Image() { return images::BuiltIn().FirmwareImages[kRow - 1]; }

double ThreadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double SteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The window's pump, letting time pass on the virtual clock.
class VirtualPump : public platform::MessagePump {
public:
    VirtualPump(sim::VirtualClock& clock, platform::MessagePump& inner) : clock_(clock), inner_(inner) {}
    void ProcessMessages() override {
        inner_.ProcessMessages();
        clock_.Advance(kPumpCostUs);
    }

private:
    sim::VirtualClock& clock_;
    platform::MessagePump& inner_;
};

// Each log line as it is added, with the run's clock and the product thread's CPU time then.
struct Stamp {
    std::u16string line;
    double seconds;
    double cpu;
};

class LineStamps {
public:
    LineStamps(framework::TMemo& memo, std::function<double()> now) : now_(std::move(now)) {
        auto previous = memo.OnChangeTracking;
        memo.OnChangeTracking = [this, &memo, previous] {
            if (previous) previous();
            while (static_cast<int>(stamps.size()) < memo.Lines.Count())
                stamps.push_back({memo.Lines[static_cast<int>(stamps.size())], now_(), ThreadCpuSeconds()});
        };
    }
    // From the given line to the next one: its stamp and the next one's; false when missing.
    bool Span(const std::u16string& line, Stamp& from, Stamp& to) const {
        for (std::size_t i = 0; i + 1 < stamps.size(); ++i) {
            if (stamps[i].line != line) continue;
            from = stamps[i];
            to = stamps[i + 1];
            return true;
        }
        return false;
    }
    std::vector<Stamp> stamps;

private:
    std::function<double()> now_;
};

// The demo's unit and module, with or without the wire time of their own UART.
sim::TovrelScenario Unit(bool wireTime) {
    sim::TovrelScenario s = app::DemoUnit(Options());
    s.wireTime = wireTime;
    return s;
}
sim::ModuleScenario Module(bool wireTime) {
    sim::ModuleScenario s = app::DemoModule(Options());
    s.wireTime = wireTime;
    return s;
}

bool Verdict(const std::vector<std::u16string>& lines, const std::vector<std::uint8_t>& flash, std::string& why) {
    return app::DemoSucceeded(lines, flash, Image(), &why);
}

// The time of every byte the trace shows from `from` to before `to` (microseconds): 10 bit
// times at the line rate in force then.
double WireSeconds(const sim::WireTrace& trace, sim::Micros from, sim::Micros to, std::size_t* bytes = nullptr) {
    double seconds = 0;
    std::uint32_t rate = 0;
    if (bytes) *bytes = 0;
    for (const sim::TraceEvent& e : trace.Events()) {
        switch (e.kind) {
            case sim::TraceEvent::Kind::Open:
            case sim::TraceEvent::Kind::LineRate:
                rate = e.value;
                break;
            case sim::TraceEvent::Kind::HostToDevice:
            case sim::TraceEvent::Kind::DeviceToHost:
                if (e.time < from || e.time >= to) break;
                if (bytes) ++*bytes;
                if (rate != 0) seconds += 10.0 / rate;
                break;
            default:
                break;
        }
    }
    return seconds;
}

struct VirtualRun {
    double upgradeS = 0;
    double wireS = 0;
    std::size_t bytes = 0;
    // The flash write alone.
    double flashS = 0;
    double flashWireS = 0;
};

bool RunVirtual(bool paced, VirtualRun& out, std::string& why) {
    sim::VirtualClock clock;
    // The devices go after the serial API that serves them.
    sim::SimGnssModule module(Module(paced));
    sim::SimTovrel unit(Unit(paced));
    unit.AttachModule(module);
    sim::SimSerialApi serial(clock);
    // The wire alone: no USB latency on top of the byte times.
    serial.SetUsbLatencyMicros(0);
    serial.SetWireTime(paced);
    // As on the pty of the real-time run: no modem lines, so the module's reset by DTR fails
    // the same way in all three runs ("$PMTK180" alone takes the demo's module to its boot ROM).
    serial.FailDtr();
    serial.AddPort(app::kDemoPortName, unit);
    platform::MemoryRegistry registry;
    app::ListDemoUnit(registry, app::kDemoPortName);
    platform::MemoryWmi wmi;
    framework::HeadlessBackend backend;
    framework::TApplication application(backend);
    VirtualPump pump(clock, application);
    const platform::Platform bundle{serial, registry, wmi, clock, pump};
    const UpgradeTargets targets(images::BuiltIn());
    std::vector<std::u16string> lines;
    Stamp flashFrom{}, flashTo{};
    {
        TForm1 form(bundle, targets);
        LineStamps stamps(form.Memo1, [&clock] { return static_cast<double>(clock.NowUs()) / 1e6; });
        const sim::Micros start = clock.NowUs();
        form.Button1Click();
        out.upgradeS = static_cast<double>(clock.NowUs() - start) / 1e6;
        lines = form.Memo1.Lines.All();
        stamps.Span(kFlashWriteLine, flashFrom, flashTo);
    }
    const auto us = [](double seconds) { return static_cast<sim::Micros>(seconds * 1e6 + 0.5); };
    out.wireS = WireSeconds(serial.Trace(), 0, std::numeric_limits<sim::Micros>::max(), &out.bytes);
    out.flashS = flashTo.seconds - flashFrom.seconds;
    out.flashWireS = WireSeconds(serial.Trace(), us(flashFrom.seconds), us(flashTo.seconds));
    return Verdict(lines, module.WrittenFlash(), why);
}

// A private folder standing in for /dev, with the unit's link in it.
class DevFolder {
public:
    bool Make() {
        std::error_code ec;
        fs::path tmp = fs::temp_directory_path(ec);
        if (ec) tmp = "/tmp";
        std::string pattern = (tmp / "corvane-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return false;
        path_ = pattern;
        return true;
    }
    ~DevFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

struct RealTimeRun {
    double wallS = 0;
    double cpuS = 0;
    double nmeaWallS = 0;
    double nmeaCpuS = 0;
    double simCpuS = 0;  // the simulated unit's thread
};

bool RunRealTime(RealTimeRun& out, std::string& why) {
    sim::SimGnssModule module(Module(false));
    sim::SimTovrel unit(Unit(false));
    unit.AttachModule(module);
    sim::PtyDriver driver(unit);
    driver.SetPaced(false);
    DevFolder folder;
    const std::string portName = framework::ToUtf8(app::kDemoPortName);
    if (!folder.Make() || !driver.LinkAs((folder.Path() / portName).string()) || !driver.Start()) {
        why = "cannot set up the simulated unit's pty";
        return false;
    }
    platform::HostSerialApi serial(folder.Path().string());
    platform::HostClock clock;
    platform::MemoryRegistry registry;
    app::ListDemoUnit(registry, app::kDemoPortName);
    platform::MemoryWmi wmi;
    framework::HeadlessBackend backend;
    framework::TApplication application(backend);
    const platform::Platform bundle{serial, registry, wmi, clock, application};
    const UpgradeTargets targets(images::BuiltIn());
    const auto simCpu = [&driver] {
        double cpu = 0;
        driver.RunOnDriverThread([&cpu] { cpu = ThreadCpuSeconds(); });
        return cpu;
    };
    std::vector<std::u16string> lines;
    {
        TForm1 form(bundle, targets);
        LineStamps stamps(form.Memo1, SteadySeconds);
        const double simStart = simCpu();
        const double start = SteadySeconds();
        const double cpu = ThreadCpuSeconds();
        form.Button1Click();
        out.cpuS = ThreadCpuSeconds() - cpu;
        out.wallS = SteadySeconds() - start;
        out.simCpuS = simCpu() - simStart;
        Stamp from{}, to{};
        if (stamps.Span(kNmeaWaitLine, from, to)) {
            out.nmeaWallS = to.seconds - from.seconds;
            out.nmeaCpuS = to.cpu - from.cpu;
        }
        lines = form.Memo1.Lines.All();
    }
    std::vector<std::uint8_t> flash;
    driver.RunOnDriverThread([&] { flash = module.WrittenFlash(); });
    driver.Stop();
    return Verdict(lines, flash, why);
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string why;

    VirtualRun paced;
    if (!RunVirtual(true, paced, why)) {
        std::fprintf(stderr, "corvane-bench: the paced run failed: %s\n", why.c_str());
        return 1;
    }
    VirtualRun unpaced;
    if (!RunVirtual(false, unpaced, why)) {
        std::fprintf(stderr, "corvane-bench: the unpaced run failed: %s\n", why.c_str());
        return 1;
    }
    const double excess = (paced.upgradeS - unpaced.upgradeS - paced.wireS) / paced.wireS;
    // Over the whole run the agent's echoes come back while its blocks still go out, so their
    // wire times overlap and the excess reads low; the flash write, one way at a time, shows its
    // own.
    const double flashExcess = (paced.flashS - unpaced.flashS - paced.flashWireS) / paced.flashWireS;
    std::printf("paced, virtual time:   upgrade %.3f s, wire %.3f s (%zu bytes at the line rates in force), "
                "excess %.4f of the wire time (the flash write alone: %.3f s, wire %.3f s, excess %.4f)\n",
                paced.upgradeS, paced.wireS, paced.bytes, excess, paced.flashS, paced.flashWireS, flashExcess);
    std::printf("unpaced, virtual time: upgrade %.3f s (the procedure's sleeps and the devices' delays alone)\n",
                unpaced.upgradeS);

    RealTimeRun real;
    if (!RunRealTime(real, why)) {
        std::fprintf(stderr, "corvane-bench: the real-time run failed: %s\n", why.c_str());
        return 1;
    }
    const double overhead = real.wallS - unpaced.upgradeS;
    const double restCpu = real.cpuS - real.nmeaCpuS;
    std::printf("real time over a pty:  upgrade %.3f s wall, %.3f s over unpaced; product thread CPU %.3f s "
                "(%.1f %% of wall), of it %.3f s in the NMEA wait's %.3f s of polling, the rest %.3f s "
                "(%.1f %% of wall); the simulated unit's thread %.3f s\n",
                real.wallS, overhead, real.cpuS, 100 * real.cpuS / real.wallS, real.nmeaCpuS, real.nmeaWallS, restCpu,
                100 * restCpu / real.wallS, real.simCpuS);
    std::printf("{\"paced_upgrade_s\": %.3f, \"wire_s\": %.3f, \"unpaced_virtual_s\": %.3f, "
                "\"paced_excess_ratio\": %.5f, \"realtime_wall_s\": %.3f, \"realtime_overhead_s\": %.3f, "
                "\"realtime_cpu_s\": %.3f}\n",
                paced.upgradeS, paced.wireS, unpaced.upgradeS, excess, real.wallS, overhead, real.cpuS);
    return 0;
}
