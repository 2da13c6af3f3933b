// The registry search for the COM port of a connected unit: its own USB CDC function first,
// then an FTDI converter whose port the FTDI driver lists in SERIALCOMM.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/NumberText.h"
#include "serial/Text.h"
#include "serial/Zelcom.h"

namespace {

using serial_text::Pos;

constexpr char16_t kUsbserEnumKey[] = u"\\SYSTEM\\CurrentControlSet\\Services\\usbser\\Enum";
constexpr char16_t kEnumKey[] = u"\\SYSTEM\\CurrentControlSet\\Enum\\";
constexpr char16_t kFtdiBusKey[] = u"\\SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";
constexpr char16_t kSerialCommKey[] = u"\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr char16_t kDeviceParameters[] = u"\\Device Parameters";
constexpr char16_t kFtdiDeviceParameters[] = u"\\0000\\Device Parameters";
constexpr char16_t kUnitIds[] = u"USB\\VID_04D8&PID_C9B5";
constexpr char16_t kFtdiIds[] = u"VID_0403&PID_6001";

// The numbered entries of the usbser Enum key that a loop over 0 .. count - 1 can read, in
// increasing order. Walking these instead of every index gives the same outcome (an index
// without a value never matches) while a huge "Count" costs nothing.
std::vector<std::int32_t> NumberedEntries(platform::Registry& reg, std::int32_t count) {
    std::vector<std::u16string> names;
    reg.GetValueNames(names);
    std::vector<std::int32_t> indices;
    for (const std::u16string& name : names) {
        std::int32_t i = 0;
        if (serial_text::CanonicalDecimal(name, i) && i < count) indices.push_back(i);
    }
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    return indices;
}

}  // namespace

bool Zelcom::FindPort() {
    std::unique_ptr<platform::Registry> reg = platform_.registry.Create();
    reg->SetRootKey(platform::RootKey::HKEY_LOCAL_MACHINE);
    PortName.clear();
    IsFtdi = false;

    // CDC branch.
    if (reg->OpenKeyReadOnly(kUsbserEnumKey)) {
        std::int32_t count = 0;
        // A "Count" that is not an integer reads as missing.
        if (reg->ValueExists(u"Count") && reg->ReadInteger(u"Count", count) && count > 0) {
            bool keyOpen = true;
            for (std::int32_t i : NumberedEntries(*reg, count)) {
                if (!keyOpen) {
                    // Back from an entry whose Device Parameters would not open.
                    if (!reg->OpenKeyReadOnly(kUsbserEnumKey)) break;
                    keyOpen = true;
                }
                std::u16string s;
                reg->ReadString(platform::IntToStr(i), s);  // not text: empty, no match
                s = serial_text::UpperCase(s);
                if (Pos(kUnitIds, s) != 1) continue;
                reg->CloseKey();
                keyOpen = false;
                if (reg->OpenKeyReadOnly(kEnumKey + s + kDeviceParameters)) {
                    reg->ReadString(u"PortName", PortName);
                    reg->CloseKey();
                    return true;
                }
            }
        }
        reg->CloseKey();  // no key may be current here; closing is harmless then
    }

    // FTDI branch.
    if (!reg->OpenKeyReadOnly(kFtdiBusKey)) return false;
    std::vector<std::u16string> subkeys;
    reg->GetKeyNames(subkeys);
    reg->CloseKey();
    if (subkeys.empty()) return false;

    if (!reg->OpenKeyReadOnly(kSerialCommKey)) return false;
    std::vector<std::u16string> valueNames;
    reg->GetValueNames(valueNames);
    if (valueNames.empty()) {
        reg->CloseKey();
        return false;
    }
    std::vector<std::u16string> vcpPorts;
    for (const std::u16string& v : valueNames) {
        const std::u16string t = serial_text::Trim(v);
        if (t.empty() || Pos(u"VCP", t) == 0) continue;
        std::u16string port;
        reg->ReadString(t, port);
        // A VCP entry that yields no text names no port. Kept, it would match a converter whose
        // own "PortName" is missing and end the search on it, past a converter that works.
        if (!port.empty()) vcpPorts.push_back(port);
    }
    reg->CloseKey();
    if (vcpPorts.empty()) return false;

    for (const std::u16string& k : subkeys) {
        std::u16string t = k;
        // The driver names its devices VID_0403+PID_6001+...: the first '+' in ninth place
        // reads as the '&' of the usual id text.
        if (Pos(u"+", t) == 9) t[8] = u'&';
        if (Pos(kFtdiIds, t) != 1) continue;
        if (!reg->OpenKeyReadOnly(std::u16string(kFtdiBusKey) + u"\\" + k + kFtdiDeviceParameters)) continue;
        std::u16string p;
        reg->ReadString(u"PortName", p);
        reg->CloseKey();
        if (std::find(vcpPorts.begin(), vcpPorts.end(), p) != vcpPorts.end()) {
            PortName = p;
            IsFtdi = true;
            return true;
        }
    }
    return false;
}
