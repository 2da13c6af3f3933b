/*
 * Sets up and tears down the simulated line, stops a run on a failed check, and formats values for
 * failure messages. The Line constructor puts "COM7" on the simulated serial API, served by the
 * scripted device. OpenDevice opens a device object on that port and marks it connected and its
 * binary link up. It then settles 50 ms of virtual time and clears the trace and the device's
 * record, so checks see only later traffic.
 */
#include "FuzzRig.h"

namespace fuzzrig {

void Fail(const char* file, int line, const std::string& what) {
    std::fprintf(stderr, "\n*** fuzz check failed at %s:%d\n%s\n", file, line, what.c_str());
    // Flushed before abort so the message still reaches stderr.
    std::fflush(stderr);
    std::abort();
}

Line::Line() {
    serial.AddPort(u"COM7", device);
}

Line::~Line() {
    // The device object goes first, quietly: no "*b" towards a scripted device.
    if (dev) {
        dev->Connected = false;
        if (dev->Port->IsOpen) dev->Port->Close();
        dev.reset();
    }
}

PemsatTovrel& Line::OpenDevice(std::uint32_t baud) {
    dev = std::make_unique<PemsatTovrel>(platform);
    if (!dev->Port->OpenPort(u"COM7", baud)) Fail(__FILE__, __LINE__, "the simulated port did not open");
    dev->Connected = true;
    dev->BinaryLinkUp = true;
    dev->CommandBaud = baud;
    Settle(50'000);
    return *dev;
}

// Advancing first lets queued set-up bytes land before the trace and record are cleared.
void Line::Settle(sim::Micros us) {
    clock.Advance(us);
    serial.Trace().Clear();
    device.ClearRecord();
}

std::string Hex(const Bytes& bytes) {
    std::string s;
    char buf[4];
    for (std::uint8_t b : bytes) {
        // Each byte takes two digits and a space, plus the NUL, in buf[4]: 0x0A gives "0A ".
        std::snprintf(buf, sizeof buf, "%02X ", b);
        s += buf;
    }
    return s;
}

std::string Printable(const std::string& s) {
    std::string out = "\"";
    char buf[8];
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out + "\"";
}

std::string Utf8(const std::u16string& s) {
    std::string out;
    char buf[12];
    for (char16_t c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out;
}

std::u16string HexText(std::uint32_t value, int width) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string s(static_cast<std::size_t>(width), u'0');
    // Fills from the last digit and drops higher nibbles: HexText(0x1AB, 2) gives "AB".
    for (int i = width - 1; i >= 0; --i) {
        s[static_cast<std::size_t>(i)] = kDigits[value & 0x0F];
        value >>= 4;
    }
    return s;
}

std::u16string DecText(std::uint32_t value) {
    std::u16string s;
    // The do-while gives "0" for zero.
    do {
        s.insert(s.begin(), static_cast<char16_t>(u'0' + value % 10));
        value /= 10;
    } while (value != 0);
    return s;
}

}  // namespace fuzzrig
