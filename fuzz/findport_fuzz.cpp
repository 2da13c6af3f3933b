// The COM port search over arbitrary registry contents. The input fills an in-memory registry
// either as the text of a registry export file or as a series of direct operations that set
// keys, values of every type and keys that refuse to open, with names and texts built from
// bytes (blanks, controls, NULs, surrogates, letters that change under upper-casing), and then
// both. The search's outcome is held against a plain model of the search that reads the same
// registry the same way: the usbser entries in increasing order, the first whose upper-cased
// path begins with the unit's ids and whose Device Parameters opens; else the first FTDIBUS
// subkey with the converter's ids whose port is among the SERIALCOMM VCP ports.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FuzzRig.h"
#include "platform/MemoryRegistry.h"
#include "serial/Text.h"
#include "serial/Zelcom.h"

using fuzzrig::Bytes;
using fuzzrig::Input;

namespace {

const std::u16string kUsbser = u"\\SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum";
const std::u16string kEnum = u"\\SYSTEM\\CurrentControlSet\\Enum\\";
const std::u16string kFtdiBus = u"\\SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";
const std::u16string kSerialComm = u"\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

// Code units worth meeting in names: blanks and controls, Latin-1 and other letters with case,
// letters whose upper case is ASCII elsewhere, surrogates, the path separator, the match texts'
// own punctuation.
const char16_t kOddUnits[] = {0x0000, 0x0009, 0x001F, 0x0020, 0x00A0, 0x00E9, 0x00FF, 0x0131, 0x017F, 0x0178,
                              0x03C2, 0x03C3, 0x0430, 0x0450, 0x212A, 0xFF21, 0xD800, 0xDC00, 0xFEFF, 0xFFFF,
                              u'\\',  u'+',   u'&',   u'_',   u'v',   u'c',   u'p',   u'u',   u's',   u'b'};

std::u16string Text(Input& in) {
    const std::size_t n = in.Below(24);
    std::u16string s;
    for (std::size_t i = 0; i < n && !in.Empty(); ++i) {
        const std::uint8_t b = in.Byte();
        if (b < 0x80)
            s.push_back(static_cast<char16_t>(b));
        else if (b < 0xC0)
            s.push_back(kOddUnits[(b - 0x80) % std::size(kOddUnits)]);
        else
            s.push_back(static_cast<char16_t>(in.U16()));
    }
    return s;
}

std::u16string Path(Input& in) {
    switch (in.Below(10)) {
        case 0:
            return kUsbser;
        case 1:
            return u"SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum\\";
        case 2:
            return kEnum + Text(in) + u"\\Device Parameters";
        case 3:
            return kEnum + u"USB\\VID_04D8&PID_C9B5\\" + Text(in) + u"\\Device Parameters";
        case 4:
            return kFtdiBus;
        case 5:
            return kFtdiBus + u"\\" + Text(in);
        case 6:
            return kFtdiBus + u"\\VID_0403+PID_6001+" + Text(in) + u"\\0000\\Device Parameters";
        case 7:
            return kFtdiBus + u"\\" + Text(in) + u"\\0000\\Device Parameters";
        case 8:
            return kSerialComm;
        default:
            return Text(in);
    }
}

std::u16string Name(Input& in) {
    static const char16_t* const kNames[] = {u"Count", u"count", u"0", u"1", u"2", u"10", u"00", u"-1", u"PortName",
                                             u"portname", u"\\Device\\VCP0", u" \\Device\\VCP1\t"};
    const std::size_t i = in.Below(std::size(kNames) + 1);
    return i < std::size(kNames) ? std::u16string(kNames[i]) : Text(in);
}

std::u16string Value(Input& in) {
    static const char16_t* const kStarts[] = {u"USB\\VID_04D8&PID_C9B5\\", u"usb\\vid_04d8&pid_c9b5", u"COM3", u"COM4",
                                              u""};
    return kStarts[in.Below(std::size(kStarts))] + Text(in);
}

std::uint32_t Dword(Input& in) {
    switch (in.Below(4)) {
        case 0:
            return static_cast<std::uint32_t>(in.Below(4));
        case 1:
            return 0x7FFFFFFFu;
        case 2:
            return 0x80000000u | in.Byte();
        default:
            return in.U32();
    }
}

void Build(Input& in, platform::MemoryRegistry& reg) {
    for (int ops = 0; ops < 64 && !in.Empty(); ++ops) {
        const std::uint8_t op = in.Byte();
        const std::u16string path = Path(in);
        switch (op % 6) {
            case 0:
                reg.SetString(path, Name(in), Value(in));
                break;
            case 1:
                reg.SetDword(path, Name(in), Dword(in));
                break;
            case 2:
                reg.SetBinary(path, Name(in), in.Block(8));
                break;
            case 3:
                reg.AddKey(path);
                break;
            case 4:
                reg.SetUnopenable(path);
                break;
            default:
                reg.SetString(path, Name(in), Text(in));
                break;
        }
    }
}

// The model's own text helpers.
bool StartsWith(const std::u16string& s, const std::u16string& prefix) {
    return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin());
}

std::u16string TrimControls(const std::u16string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && s[b] <= 32)
        ++b;
    while (e > b && s[e - 1] <= 32)
        --e;
    return s.substr(b, e - b);
}

// The index a value name stands for when it is the decimal text of one, written as a number is.
bool DecimalName(const std::u16string& name, std::int64_t& value) {
    if (name.empty() || name.size() > 10 || (name.size() > 1 && name[0] == u'0')) return false;
    value = 0;
    for (char16_t c : name) {
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + (c - u'0');
    }
    return value <= INT32_MAX;
}

std::u16string Decimal(std::int64_t v) {
    const std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

struct Outcome {
    bool found = false;
    std::u16string port;
    bool ftdi = false;
    bool operator==(const Outcome&) const = default;
};

Outcome ModelSearch(platform::RegistryFactory& factory) {
    std::unique_ptr<platform::Registry> reg = factory.Create();
    reg->SetRootKey(platform::RootKey::HKEY_LOCAL_MACHINE);

    if (reg->OpenKeyReadOnly(kUsbser)) {
        std::int32_t count = 0;
        if (reg->ValueExists(u"Count") && reg->ReadInteger(u"Count", count) && count > 0) {
            std::vector<std::u16string> names;
            reg->GetValueNames(names);
            std::vector<std::int64_t> entries;
            for (const auto& n : names) {
                std::int64_t i = 0;
                if (DecimalName(n, i) && i < count) entries.push_back(i);
            }
            std::sort(entries.begin(), entries.end());
            for (std::int64_t i : entries) {
                if (!reg->OpenKeyReadOnly(kUsbser)) break;
                std::u16string s;
                reg->ReadString(Decimal(i), s);
                s = serial_text::UpperCase(s);
                if (!StartsWith(s, u"USB\\VID_04D8&PID_C9B5")) continue;
                reg->CloseKey();
                if (reg->OpenKeyReadOnly(kEnum + s + u"\\Device Parameters")) {
                    Outcome o;
                    o.found = true;
                    reg->ReadString(u"PortName", o.port);
                    return o;
                }
            }
        }
        reg->CloseKey();
    }

    if (!reg->OpenKeyReadOnly(kFtdiBus)) return {};
    std::vector<std::u16string> subkeys;
    reg->GetKeyNames(subkeys);
    reg->CloseKey();
    if (subkeys.empty()) return {};
    if (!reg->OpenKeyReadOnly(kSerialComm)) return {};
    std::vector<std::u16string> names;
    reg->GetValueNames(names);
    std::vector<std::u16string> vcp;
    for (const auto& v : names) {
        const std::u16string t = TrimControls(v);
        if (t.empty() || t.find(u"VCP") == std::u16string::npos) continue;
        std::u16string port;
        reg->ReadString(t, port);
        // Our choice: an entry with no text names no port.
        if (!port.empty()) vcp.push_back(port);
    }
    reg->CloseKey();
    if (vcp.empty()) return {};
    for (const auto& k : subkeys) {
        std::u16string t = k;
        if (t.find(u'+') == 8) t[8] = u'&';
        if (!StartsWith(t, u"VID_0403&PID_6001")) continue;
        if (!reg->OpenKeyReadOnly(kFtdiBus + u"\\" + k + u"\\0000\\Device Parameters")) continue;
        std::u16string p;
        reg->ReadString(u"PortName", p);
        reg->CloseKey();
        if (std::find(vcp.begin(), vcp.end(), p) != vcp.end()) return {true, p, true};
    }
    return {};
}

std::string Describe(const Outcome& o) {
    return std::string(o.found ? "found" : "none") + " \"" + fuzzrig::Utf8(o.port) + "\"" + (o.ftdi ? " FTDI" : "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const int mode = static_cast<int>(in.Below(3));
    platform::MemoryRegistry registry;
    if (mode == 0 || mode == 2) {
        // Export text, up to a NUL; with mode 2 the header is given and operations follow.
        Bytes text;
        while (!in.Empty()) {
            const std::uint8_t b = in.Byte();
            if (b == 0 && mode == 2) break;
            text.push_back(b);
        }
        std::string reg = mode == 2 ? "Windows Registry Editor Version 5.00\n" : "";
        reg.append(text.begin(), text.end());
        registry.LoadRegText(reg);
    }
    if (mode != 0) Build(in, registry);

    fuzzrig::Line line;
    const platform::Platform platform{line.serial, registry, line.wmi, line.clock, line.pump};
    Zelcom port(platform);
    Outcome got;
    got.found = port.FindPort();
    got.port = port.PortName;
    got.ftdi = port.IsFtdi;
    FUZZ_CHECK(got.found || (got.port.empty() && !got.ftdi), "no port found, yet " + Describe(got));

    const Outcome want = ModelSearch(registry);
    FUZZ_CHECK(got == want, "FindPort gave " + Describe(got) + ", want " + Describe(want));
    return 0;
}
