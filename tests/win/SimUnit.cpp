// corvane-sim-unit: the simulated Tovrel with its GNSS module behind a pty, in real time, for the
// Windows serial tests under Wine, whose COM port is linked to the slave this prints.
//
//   corvane-sim-unit [--events FILE]
//
// Prints the pty slave's path as the first line of stdout, then serves until SIGTERM or SIGINT
// (or until its parent ends). With --events it appends one line to FILE for every line event the
// unit sees, within about 20 ms: "open N" (N: the line rate when the open was seen), "close",
// "rate N", "dtr 0|1", "rts 0|1"; the tests on the Windows side read it to learn what reached the
// unit. The pty shows only the rate in force when the driver looks: quick successive changes may
// show as one.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/PtyDriver.h"
#include "sim/SimGnssModule.h"
#include "sim/SimTovrel.h"

namespace {

int Usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--events FILE]\n", program);
    return 2;
}

// Appends the events past the first `done` of the trace; returns the new count.
std::size_t WriteEvents(const sim::WireTrace& trace, std::size_t done, std::FILE* out) {
    const auto& events = trace.Events();
    for (std::size_t i = done; i < events.size(); ++i) {
        const sim::TraceEvent& e = events[i];
        using Kind = sim::TraceEvent::Kind;
        switch (e.kind) {
            case Kind::Open: std::fprintf(out, "open %u\n", e.value); break;
            case Kind::Close: std::fputs("close\n", out); break;
            case Kind::LineRate: std::fprintf(out, "rate %u\n", e.value); break;
            case Kind::Dtr: std::fprintf(out, "dtr %u\n", e.value); break;
            case Kind::Rts: std::fprintf(out, "rts %u\n", e.value); break;
            default: break;
        }
    }
    std::fflush(out);
    return events.size();
}

}  // namespace

int main(int argc, char** argv) {
    std::string eventsPath;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--events") == 0 && i + 1 < argc) {
            eventsPath = argv[++i];
        } else {
            return Usage(argv[0]);
        }
    }
    // Ends with the script that started it, however that one ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);

    // The ending signals are taken here, synchronously; the driver's thread inherits the mask.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    std::FILE* events = nullptr;
    if (!eventsPath.empty()) {
        events = std::fopen(eventsPath.c_str(), "a");
        if (events == nullptr) {
            std::fprintf(stderr, "%s: cannot open %s: %s\n", argv[0], eventsPath.c_str(), std::strerror(errno));
            return 1;
        }
    }

    sim::SimGnssModule module{sim::ModuleScenario{}};
    sim::SimTovrel unit{sim::TovrelScenario::Binary()};
    unit.AttachModule(module);
    sim::PtyDriver driver(unit);
    if (!driver.Start()) {
        std::fprintf(stderr, "%s: cannot start the pty\n", argv[0]);
        return 1;
    }
    std::printf("%s\n", driver.SlavePath().c_str());
    std::fflush(stdout);

    std::size_t written = 0;
    const timespec tick{0, 20 * 1000 * 1000};
    while (::sigtimedwait(&ending, nullptr, &tick) < 0) {
        if (events) written = WriteEvents(driver.TraceCopy(), written, events);
    }
    if (events) {
        WriteEvents(driver.TraceCopy(), written, events);
        std::fclose(events);
    }
    driver.Stop();
    return 0;
}
