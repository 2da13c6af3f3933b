/*
 * Shared test-rig helpers that the other device tests build on. Registry fixtures are loaded from
 * .reg text, and attaching a device only registers it with the simulated serial API. ScriptedUnit
 * gathers host bytes into frames that start with '*' and whose length depends on the letter after
 * it, then schedules a chosen reply through SendLater. The EEPROM helpers write a byte pattern and
 * a few fixed fields, and compute the XOR check bytes last so they cover those fields.
 */
#include "DeviceFixture.h"

#include <cstdio>
#include <string>

namespace devtest {
namespace {

// Keeps only the low byte of each UTF-16 unit, so it gives the right text only for ASCII names
// such as "COM3".
std::string Utf8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += static_cast<char>(c);  // test names are ASCII
    return out;
}

}  // namespace

Rig::Rig() = default;
Rig::~Rig() = default;

// Writes two keys: the usbser Enum list with one device instance, and that instance's Device
// Parameters with PortName set to port. A load failure is only printed, and the test goes on
// without the entry.
void ListCdcPort(platform::MemoryRegistry& registry, const std::u16string& port) {
    const std::string text = "Windows Registry Editor Version 5.00\n\n"
                             "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum]\n"
                             "\"Count\"=dword:00000001\n"
                             "\"0\"=\"USB\\\\VID_04D8&PID_C9B5\\\\5&2A7B0C1&0&2\"\n\n"
                             "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_04D8&PID_C9B5\\5&2A7B0C1&0&2\\"
                             "Device Parameters]\n"
                             "\"PortName\"=\"" +
                             Utf8(port) + "\"\n";
    std::string error;
    if (!registry.LoadRegText(text, &error)) std::fprintf(stderr, "registry fixture: %s\n", error.c_str());
}

// The port appears twice: as PortName under the FTDIBUS instance and as the value of a SERIALCOMM
// entry.
void ListFtdiPort(platform::MemoryRegistry& registry, const std::u16string& port) {
    const std::string text = "Windows Registry Editor Version 5.00\n\n"
                             "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+A600XYZA\\"
                             "0000\\Device Parameters]\n"
                             "\"PortName\"=\"" +
                             Utf8(port) +
                             "\"\n\n"
                             "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\n"
                             "\"\\\\Device\\\\VCP0\"=\"" +
                             Utf8(port) + "\"\n";
    std::string error;
    if (!registry.LoadRegText(text, &error)) std::fprintf(stderr, "registry fixture: %s\n", error.c_str());
}

// Touches only the simulated serial API, so a test must also list the port in the registry for the
// port search to find it.
void Rig::Attach(sim::SimDevice& device, const std::u16string& port) { serial.AddPort(port, device); }

// The lambda captures this, so the unit must outlive every event it has scheduled.
void ScriptedUnit::SendLater(sim::Micros delayUs, Bytes bytes) {
    link_->Sched().After(delayUs, [this, bytes = std::move(bytes)] { link_->SendToHost(bytes); });
}

// Byte i goes out at delayUs + periodUs * i: with delay 1000, period 500 and count 3, that is
// 1000, 1500 and 2000. A count of zero or less sends nothing.
void ScriptedUnit::Stream(sim::Micros delayUs, sim::Micros periodUs, int count, std::uint8_t value) {
    for (int i = 0; i < count; ++i) SendLater(delayUs + periodUs * i, Bytes{value});
}

// Opening or closing clears command mode and drops a half-received frame, so a frame cut off by a
// reopen never completes.
void ScriptedUnit::OnHostOpen(std::uint32_t) {
    commandMode = false;
    partial_.clear();
}

void ScriptedUnit::OnHostClose() {
    commandMode = false;
    partial_.clear();
}

// Only a change away from 300 baud sets command mode. Changes to 300 or between other rates leave
// it as it is.
void ScriptedUnit::OnLineRate(std::uint32_t oldBaud, std::uint32_t newBaud) {
    if (oldBaud == 300 && newBaud != 300) commandMode = true;
}

// Total frame length, counting '*' and the letter: 'c' carries one argument byte, 'g' and 'l' two,
// 'u' four, and any other letter none.
std::size_t ScriptedUnit::FrameLength(char letter) {
    switch (letter) {
        case 'c': return 3;
        case 'g': return 4;
        case 'l': return 4;
        case 'u': return 6;
        default: return 2;
    }
}

// Bytes are ignored unless the unit is in command mode or answerAlways is set, and stray bytes
// before a '*' are dropped. For example, '*', 'g', 0x01, 0x02 completes on the fourth byte. An
// answer function for the letter is tried first, then the fixed replies.
void ScriptedUnit::OnByteFromHost(std::uint8_t b) {
    if (!commandMode && !answerAlways) return;
    if (partial_.empty() && b != 0x2A) return;
    partial_.push_back(b);
    // The size check comes first so partial_[1] is read only once it exists.
    if (partial_.size() < 2 || partial_.size() < FrameLength(static_cast<char>(partial_[1]))) return;
    const Bytes frame = partial_;
    partial_.clear();
    frames.push_back(frame);
    const char letter = static_cast<char>(frame[1]);
    // "*b" is still recorded and still gets its reply; only later frames are ignored.
    if (letter == 'b') commandMode = false;
    Bytes reply;
    if (auto it = answers.find(letter); it != answers.end())
        reply = it->second(frame);
    else if (auto r = replies.find(letter); r != replies.end())
        reply = r->second;
    // An empty reply, or a letter with no entry, sends nothing.
    if (!reply.empty()) SendLater(replyDelayUs, std::move(reply));
}

// Each check byte is 0xAA XOR bytes first..last. A block whose check position lies beyond the
// image is skipped, so a 128-byte image gets only the first three.
void FillEepromChecks(Bytes& image) {
    auto fill = [&](std::size_t first, std::size_t last, std::size_t at) {
        if (image.size() <= at) return;
        std::uint8_t x = 0xAA;
        for (std::size_t i = first; i <= last; ++i) x ^= image[i];
        image[at] = x;
    };
    fill(0, 30, 31);
    fill(32, 94, 95);
    fill(96, 126, 127);
    fill(160, 222, 223);
}

// The pattern is i * 7 + 3 truncated to eight bits (i = 40 gives 283, stored as 27). size must
// exceed every field index written here. The checks must be filled last, or they would not cover
// the fixed fields.
Bytes MakeEeprom(std::size_t size, std::uint8_t releaseLetter, std::uint8_t releaseNumber) {
    Bytes image(size, 0);
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    // A date at or after 2009 with no date mark, unless a test sets one.
    image[DateYear] = 19;
    image[DateMonth] = 5;
    image[DateDay] = 1;
    image[DateMark] = 0;
    image[DateMark + 1] = 0;
    image[ReleaseLetter] = releaseLetter;
    image[ReleaseNumber] = releaseNumber;
    FillEepromChecks(image);
    return image;
}

// Each byte becomes two digits and a space, so the text ends in a space; buf holds those three
// characters and the terminator. Empty input gives an empty string.
std::string Hex(const Bytes& bytes) {
    std::string s;
    char buf[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", b);
        s += buf;
    }
    return s;
}

}  // namespace devtest
