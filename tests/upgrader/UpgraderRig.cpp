/*
 * Test rig and helpers for the upgrader window. A Rig wires the simulated serial API, through
 * WriteGate, together with an in-memory registry, WMI, the virtual clock and HookPump into one
 * platform bundle. It builds the window lazily on the first Form() call and records every
 * progress-bar state into bar. Helpers supply deterministic small images, a row-2 module with a
 * small flash, a registry listing for the unit's port, the set of valid final memo lines, and text
 * formatters for failure messages.
 */
#include "UpgraderRig.h"

#include <cstdio>

namespace upgtest {

// Keeps the member initializer, so targets uses images::BuiltIn().
Rig::Rig() = default;

// Replaces the default targets with the given image set.
Rig::Rig(const images::ImageSet& images) : targets{images} {}

Rig::~Rig() {
    // The window (and its device) goes before the serial API it talks to.
    form_.reset();
}

// Both steps use the same port name, so the listed unit and the served port agree.
void Rig::Attach(sim::SimDevice& device, const std::u16string& port) {
    ListUnit(registry, port);
    serial.AddPort(port, device);
}

// Every caller, including OpenPortDirect, goes through here, so the window and its progress hook
// exist before either is used.
TForm1& Rig::Form() {
    if (!form_) {
        form_ = std::make_unique<TForm1>(platform, targets);
        TForm1& f = *form_;
        // Installed only once, when the window is created, so each progress change appends exactly
        // one BarState to bar.
        f.ProgressBar1.OnChanged = [this, &f] {
            bar.push_back({f.ProgressBar1.Min(), f.ProgressBar1.Max(), f.ProgressBar1.Value()});
        };
    }
    return *form_;
}

bool Rig::OpenPortDirect(std::uint32_t baud, const std::u16string& port) {
    return Form().Device->Port->OpenPort(port, baud);
}

const images::ImageSet& SmallImages() {
    // Built once on first call, as a function-local static. One xorshift32 state runs on across
    // all six blobs, so each blob gets different bytes and every process gets the same ones. Each
    // byte is the top 8 bits of the state after one step.
    static const std::vector<std::vector<std::uint8_t>> blobs = [] {
        std::vector<std::vector<std::uint8_t>> b;
        std::uint32_t x = 0x2545F491u;
        for (std::size_t size : {700, 600, 1000, 513, 14, 24}) {
            std::vector<std::uint8_t> blob(size);
            for (std::uint8_t& v : blob) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                v = static_cast<std::uint8_t>(x >> 24);
            }
            b.push_back(std::move(blob));
        }
        return b;
    }();
    static const images::ImageSet set = [] {
        images::ImageSet s;
        // Blobs 0 to 3 become the four firmware rows. Blobs 4 and 5, of 14 and 24 bytes, become
        // the 7- and 12-word agents.
        for (std::size_t i = 0; i < 4; ++i) s.FirmwareImages[i] = images::Image(blobs[i]);
        s.Agent7048 = images::Image(blobs[4]);
        s.Agent5946 = images::Image(blobs[5]);
        s.StandIns = true;
        return s;
    }();
    return set;
}

sim::ModuleScenario SmallRowTwoModule() {
    sim::ModuleScenario ms = sim::ModuleScenario::ForRow(2);
    // 0x10000 bytes is the 64 KiB flash.
    ms.flashBytes = 0x10000;
    return ms;
}

const std::set<std::u16string>& EndingLastLines() {
    static const std::set<std::u16string> lines = {
        u"No Tovrel was detected, make sure it's connected and try again.",
        u"You need to upgrade Tovrels firmware to 1.7 alpha 2 or later before using this software",
        u"Error entering GPS/GNSS communications mode",
        u"Error identifying GPS/GNSS module",
        u"The connected GPS/GNSS module is either already upgraded or not supported by this software",
        u"Error, no response from GPS/GNSS module, unable to enter programming mode",
        u"Could not send 0x0A",
        u"Timeout, did not receive 0xF5",
        u"Counld not send 0x50",
        u"Timeout, did not receive 0xAF",
        u"Could not send 0x05",
        u"Timeout, did not receive 0xFA",
        u"Operation failed (DA)",
        u"Operation failed (JumpAndSync)",
        u"Operation failed (CMD_SetMemBlock)",
        u"Operation failed (CMD_WriteData)",
        u"Operation completed",
    };
    return lines;
}

void ListUnit(platform::MemoryRegistry& registry, const std::u16string& port) {
    // The text uses .reg syntax, so backslashes inside string values are doubled. The port name is
    // inserted into PortName as UTF-8.
    const std::string text = "Windows Registry Editor Version 5.00\n\n"
                             "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum]\n"
                             "\"Count\"=dword:00000001\n"
                             "\"0\"=\"USB\\\\VID_04D8&PID_C9B5\\\\5&1F2E3D4C&0&1\"\n\n"
                             "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_04D8&PID_C9B5\\5&1F2E3D4C&0&1\\"
                             "Device Parameters]\n"
                             "\"PortName\"=\"" +
                             Utf8(port) + "\"\n";
    std::string error;
    // A parse failure is only printed, not thrown, so the test goes on with no unit listed.
    if (!registry.LoadRegText(text, &error)) std::fprintf(stderr, "registry fixture: %s\n", error.c_str());
}

// Encodes each UTF-16 unit on its own into 1 to 3 bytes; for example 0xE9 becomes 0xC3 0xA9.
std::string Utf8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string Dump(const Lines& lines) {
    std::string out;
    for (const auto& l : lines) out += "  | " + Utf8(l) + "\n";
    return out;
}

std::string Hex(const Bytes& bytes) {
    std::string out;
    char buf[4];
    for (std::uint8_t b : bytes) {
        // buf holds two hex digits, a space and the terminator; for example 0x0A appends "0A ".
        std::snprintf(buf, sizeof buf, "%02X ", b);
        out += buf;
    }
    return out;
}

std::vector<std::uint16_t> Words(images::Image stored) {
    std::vector<std::uint16_t> w(stored.size() / 2);
    // Pairs bytes low byte first, so 0x34 then 0x12 gives 0x1234. An odd trailing byte is dropped
    // by size()/2.
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<std::uint16_t>(stored[2 * i] | stored[2 * i + 1] << 8);
    return w;
}

}  // namespace upgtest
