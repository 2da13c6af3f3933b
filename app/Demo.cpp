/*
 * Parses the demo's command line, builds its usage text and picks the Qt platform, then turns the
 * chosen row and fault into the simulated unit, module and registry entries. It also holds the two
 * observers that repeat the window's log and progress to callbacks, and the final pass/fail check.
 * DemoFaults is the one table that parsing, usage text and the scenario builders all read.
 * ParseDemoOptions fills the DemoOptions that DemoUnit and DemoModule later consume. MemoEcho and
 * ProgressEcho only report after Attach has chained them onto a control.
 */
#include "app/Demo.h"

#include <algorithm>

#include "framework/Utf.h"

namespace app {

// A function-local static is built once, on first call, and C++ makes that first build
// thread-safe. The returned reference stays valid for the whole program. The usage text lists the
// faults in this table's order.
const std::vector<DemoFaultInfo>& DemoFaults() {
    static const std::vector<DemoFaultInfo> faults = {
        {DemoFault::NoUnit, "no-unit", "no Tovrel is listed in the registry"},
        {DemoFault::UnitTooOld, "unit-too-old", "the Tovrel runs firmware 1.7 alpha 1"},
        {DemoFault::NoModuleAnswer, "no-module-answer", "the module does not answer $PMTK605"},
        {DemoFault::NoHandshake, "no-handshake", "the boot ROM never answers the start sequence"},
        {DemoFault::WrongEcho, "wrong-echo", "the boot ROM echoes the first agent block wrongly"},
        {DemoFault::BadAgentChecksum, "bad-agent-checksum", "the boot ROM reports a wrong agent checksum"},
        {DemoFault::NoContChar, "no-cont-char", "the agent withholds CONT_CHAR once (the retry recovers)"},
    };
    return faults;
}

namespace {

// "--name=value" or "--name value"; advances i past what it took.
bool TakeValue(const std::vector<std::string>& args, std::size_t& i, const std::string& name, std::string& value,
               bool& matched, std::string& error) {
    // Returns false only when a bare name is the last argument. When nothing matches it returns
    // true with matched false, so the caller can try the next option name.
    const std::string& a = args[i];
    matched = false;
    if (a == name) {
        matched = true;
        if (i + 1 >= args.size()) {
            error = name + " needs a value";
            return false;
        }
        // For {"--row", "3"} with i at 0, value becomes "3" and i becomes 1. The caller's loop
        // increment then moves past both arguments.
        value = args[++i];
        return true;
    }
    // Only an exact "name=" prefix matches. "--rows=3" fails both tests and falls through to the
    // caller's unknown-option error.
    if (a.rfind(name + "=", 0) == 0) {
        matched = true;
        value = a.substr(name.size() + 1);
        return true;
    }
    return true;
}

}  // namespace

bool ParseDemoOptions(const std::vector<std::string>& args, DemoOptions& options, std::string& error) {
    // Resets every field first, so no value from an earlier call survives.
    options = DemoOptions{};
    bool rowSeen = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            options.help = true;
            continue;
        }
        if (a == "--headless") {
            options.headless = true;
            continue;
        }
        std::string value;
        bool matched = false;
        // Each TakeValue call resets matched, and the same value and matched variables are reused
        // for "--fault".
        if (!TakeValue(args, i, "--row", value, matched, error)) return false;
        if (matched) {
            if (rowSeen) {
                error = "--row given twice";
                return false;
            }
            rowSeen = true;
            // Only a single digit from 1 to 4 is accepted. "3" gives row 3, while "03" and "5" are
            // rejected.
            if (value.size() != 1 || value[0] < '1' || value[0] > '4') {
                error = "--row takes 1, 2, 3 or 4, not \"" + value + "\"";
                return false;
            }
            // The row is 1-based here; the caller subtracts one to index the image table.
            options.row = value[0] - '0';
            continue;
        }
        if (!TakeValue(args, i, "--fault", value, matched, error)) return false;
        if (matched) {
            // An engaged optional means a fault was already given, so a second one is rejected
            // even when it names the same fault.
            if (options.fault) {
                error = "only one --fault at a time";
                return false;
            }
            const auto& faults = DemoFaults();
            const auto it = std::find_if(faults.begin(), faults.end(), [&](const DemoFaultInfo& f) { return value == f.name; });
            if (it == faults.end()) {
                error = "unknown fault \"" + value + "\"";
                return false;
            }
            options.fault = it->fault;
            continue;
        }
        error = "unknown option \"" + a + "\"";
        return false;
    }
    return true;
}

std::string DemoUsage(const std::string& program) {
    std::string s = "Usage: " + program + " [--headless] [--row N] [--fault NAME]\n"
                    "\n"
#ifdef _WIN32
                    "Runs the Corvane upgrader against a simulated Tovrel and GNSS module, in real\n"
                    "time, with stand-in firmware images.\n"
#else
                    "Runs the Corvane upgrader against a simulated Tovrel and GNSS module behind a\n"
                    "pseudo-terminal, in real time, with stand-in firmware images.\n"
#endif
                    "\n"
                    "  --headless    no window: press the button, print each log line, exit 0 only\n"
                    "                when the run ends with \"Operation completed\" and the simulated\n"
                    "                flash equals the image (also the default when no display is found)\n"
                    "  --row N       the image-table row the module matches, 1 to 4 (default 2,\n"
                    "                the smallest image)\n"
                    "  --fault NAME  inject one fault:\n";
    for (const auto& f : DemoFaults()) {
        std::string name = f.name;
        // Pads each name to at least 20 characters and always leaves two spaces after it.
        // "no-unit" (7 characters) becomes 20 characters, so the help texts line up.
        name.resize(std::max<std::size_t>(name.size() + 2, 20), ' ');
        s += "                  " + name + f.help + "\n";
    }
    s += "  --help        show this text\n";
    return s;
}

bool NoDisplayFound(const char* display, const char* waylandDisplay) {
    // A null pointer and an empty string both count as no display named.
    const auto empty = [](const char* v) { return v == nullptr || *v == '\0'; };
    return empty(display) && empty(waylandDisplay);
}

std::string DemoQtPlatform(bool headless, const char* qtPlatform, const char* display, const char* waylandDisplay,
                           const DisplayProbe& xAnswers, const DisplayProbe& waylandAnswers) {
    const auto given = [](const char* v) { return v != nullptr && *v != '\0'; };
    // The checks run in priority order: headless, then the user's own choice, then X, then
    // Wayland. A probe that is an empty std::function counts as not answering. With DISPLAY ":0"
    // answering, the result is "xcb".
    if (headless) return "offscreen";
    if (given(qtPlatform)) return qtPlatform;
    if (given(display) && xAnswers && xAnswers(display)) return "xcb";
    if (given(waylandDisplay) && waylandAnswers && waylandAnswers(waylandDisplay)) return "wayland";
    return "";
}

void ListDemoUnit(platform::MemoryRegistry& registry, const std::u16string& portName) {
    const std::u16string instance = u"USB\\VID_04D8&PID_C9B5\\DEMO0001";
    // Writes the count first, then entry "0" naming the instance, then the port name under that
    // instance's parameters. The instance string is what links the second and third entries.
    registry.SetDword(u"SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum", u"Count", 1);
    registry.SetString(u"SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum", u"0", instance);
    registry.SetString(u"SYSTEM\\CurrentControlSet\\Enum\\" + instance + u"\\Device Parameters", u"PortName",
                       portName);
}

sim::TovrelScenario DemoUnit(const DemoOptions& options) {
    sim::TovrelScenario unit = sim::TovrelScenario::Binary();
    // The other faults leave the unit at the Binary scenario.
    if (options.fault == DemoFault::UnitTooOld) unit.SetFirmware(1, 7, 'a', 1);
    return unit;
}

sim::ModuleScenario DemoModule(const DemoOptions& options) {
    sim::ModuleScenario module = sim::ModuleScenario::ForRow(options.row);
    // Set for every run, including runs with no fault.
    module.pmtk180AloneEntersBootRom = true;
    if (!options.fault) return module;
    switch (*options.fault) {
        case DemoFault::NoModuleAnswer:
            module.answerPmtk605 = false;
            break;
        case DemoFault::NoHandshake:
            module.silentAt = sim::ModuleStep::Handshake5F;
            break;
        case DemoFault::WrongEcho:
            module.echoFault = {sim::EchoItem::Write16Block, 0, sim::EchoFaultKind::Wrong};
            break;
        case DemoFault::BadAgentChecksum:
            module.checksumAnswer = sim::AnswerFault::Wrong;
            break;
        case DemoFault::NoContChar:
            module.contCharMissingPacket = 3;
            module.contCharMissingTimes = 1;
            break;
        // These two faults act on the registry and the unit, so the module stays as built.
        case DemoFault::NoUnit:
        case DemoFault::UnitTooOld:
            break;
    }
    return module;
}

void MemoEcho::Attach(framework::TMemo& memo) {
    auto previous = memo.OnChangeTracking;
    // Captures the previous handler by value and calls it before this echo. The lambda holds this
    // and a reference to the memo, so both must outlive the memo's handler.
    memo.OnChangeTracking = [this, &memo, previous] {
        if (previous) previous();
        Changed(memo);
    };
}

void MemoEcho::Changed(const framework::TMemo& memo) {
    // A clear starts the count again; a change that adds nothing prints nothing.
    if (memo.Lines.Count() < echoed_) echoed_ = 0;
    while (echoed_ < memo.Lines.Count()) {
        if (sink_) sink_(framework::ToUtf8(memo.Lines[echoed_]));
        ++echoed_;
    }
}

void ProgressEcho::Attach(framework::TProgressBar& bar) {
    auto previous = bar.OnChanged;
    bar.OnChanged = [this, &bar, previous] {
        if (previous) previous();
        Changed(bar);
    };
}

void ProgressEcho::Changed(const framework::TProgressBar& bar) {
    const double span = bar.Max() - bar.Min();
    // The negated comparison also returns early when the span is NaN.
    if (!(span > 0)) return;  // no range to speak of (a bar being set up)
    // With Min 0, Max 200 and Value 50, the share is 0.25, which gives 25 percent.
    double share = (bar.Value() - bar.Min()) / span;
    if (!(share > 0)) share = 0;  // below the minimum, or not a number
    if (share > 1) share = 1;
    const int percent = static_cast<int>(share * 100.0);
    // A reset clears shown_ but keeps shownAt_, so the interval still applies to the first
    // percentage after the reset.
    if (percent == 0) {
        shown_ = 0;  // back at the start: the next climb is news again
        return;
    }
    if (percent == shown_) return;
    // Without a clock, now is always 0, so only the first new percentage is ever reported.
    const std::int64_t now = nowMs_ ? nowMs_() : 0;
    // A suppressed change leaves shown_ unchanged. For example, with a 5000 ms interval and a
    // report at 1000, a change at 4000 prints nothing, and a change at 6000 prints.
    if (shownAt_ && now - *shownAt_ < intervalMs_) return;
    shown_ = percent;
    shownAt_ = now;
    if (sink_) sink_(percent);
}

bool DemoSucceeded(const std::vector<std::u16string>& lines, std::span<const std::uint8_t> flash,
                   std::span<const std::uint8_t> image, std::string* why) {
    const auto fail = [why](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    if (lines.empty()) return fail("the run logged nothing");
    if (lines.back() != u"Operation completed")
        return fail("the run did not end with \"Operation completed\" but with \"" + framework::ToUtf8(lines.back()) +
                    "\"");
    // The sizes are compared first because three-iterator std::equal reads as many bytes from
    // image as flash holds.
    if (flash.size() != image.size()) return fail("the simulated flash does not hold as many bytes as the image");
    if (!std::equal(flash.begin(), flash.end(), image.begin())) return fail("the simulated flash differs from the image");
    // On success the reason is emptied, so the caller never sees text left over from an earlier
    // failure.
    if (why) why->clear();
    return true;
}

}  // namespace app
