#include "platform/HostRegistry.h"

#include <libudev.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace platform {

namespace {

std::string Text(const char* s) { return s ? s : ""; }

std::uint16_t HexId(const char* s) {
    if (!s) return 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(s, &end, 16);
    return (end != s && v <= 0xFFFF) ? static_cast<std::uint16_t>(v) : 0;
}

// Natural order, so ttyACM2 comes before ttyACM10.
bool NodeLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            const std::string na = a.substr(i, ie - i), nb = b.substr(j, je - j);
            const std::size_t za = na.find_first_not_of('0'), zb = nb.find_first_not_of('0');
            const std::string ta = za == std::string::npos ? "" : na.substr(za);
            const std::string tb = zb == std::string::npos ? "" : nb.substr(zb);
            if (ta.size() != tb.size()) return ta.size() < tb.size();
            if (ta != tb) return ta < tb;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

// The one registry session, over the registry it was made from.
class HostRegistryReader : public Registry {
public:
    explicit HostRegistryReader(std::unique_ptr<MemoryRegistry> reg) : reg_(std::move(reg)), reader_(reg_->Create()) {}

    void SetRootKey(RootKey root) override { reader_->SetRootKey(root); }
    bool OpenKeyReadOnly(const std::u16string& path) override { return reader_->OpenKeyReadOnly(path); }
    void CloseKey() override { reader_->CloseKey(); }
    bool ValueExists(const std::u16string& name) override { return reader_->ValueExists(name); }
    bool ReadInteger(const std::u16string& name, std::int32_t& value) override {
        return reader_->ReadInteger(name, value);
    }
    bool ReadString(const std::u16string& name, std::u16string& value) override {
        return reader_->ReadString(name, value);
    }
    void GetKeyNames(std::vector<std::u16string>& names) override { reader_->GetKeyNames(names); }
    void GetValueNames(std::vector<std::u16string>& names) override { reader_->GetValueNames(names); }

private:
    std::unique_ptr<MemoryRegistry> reg_;
    std::unique_ptr<Registry> reader_;
};

}  // namespace

std::vector<PortDescription> HostRegistryFactory::EnumeratePorts() {
    std::vector<PortDescription> ports;
    udev* u = udev_new();
    if (!u) return ports;
    udev_enumerate* e = udev_enumerate_new(u);
    if (e && udev_enumerate_add_match_subsystem(e, "tty") >= 0 && udev_enumerate_scan_devices(e) >= 0) {
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
            udev_device* dev = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
            if (!dev) continue;
            const std::string node = Text(udev_device_get_sysname(dev));
            udev_device* intf = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_interface");
            udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
            if (!udev_device_get_devnode(dev) || node.empty()) {
                // no device node: nothing to open
            } else if (intf && usb) {
                PortDescription p;
                p.node = node;
                p.driver = Text(udev_device_get_driver(intf));
                p.vendorId = HexId(udev_device_get_sysattr_value(usb, "idVendor"));
                p.productId = HexId(udev_device_get_sysattr_value(usb, "idProduct"));
                p.serial = Text(udev_device_get_sysattr_value(usb, "serial"));
                ports.push_back(std::move(p));
            } else if (udev_device_get_parent(dev)) {
                // Hardware ports only: virtual consoles and ptys have no parent device, and the
                // serial core lists every possible 8250 port with type 0 when none is there.
                const char* type = udev_device_get_sysattr_value(dev, "type");
                if (!type || std::string(type) != "0") {
                    PortDescription p;
                    p.node = node;
                    p.driver = Text(udev_device_get_driver(udev_device_get_parent(dev)));
                    ports.push_back(std::move(p));
                }
            }
            udev_device_unref(dev);
        }
    }
    if (e) udev_enumerate_unref(e);
    udev_unref(u);
    std::stable_sort(ports.begin(), ports.end(),
                     [](const PortDescription& a, const PortDescription& b) { return NodeLess(a.node, b.node); });
    return ports;
}

std::unique_ptr<Registry> HostRegistryFactory::Create() {
    return std::make_unique<HostRegistryReader>(BuildPortRegistry(EnumeratePorts()));
}

}  // namespace platform
