/*
 * Lists tty devices through libudev, with their USB and parent-driver details, and serves a
 * read-only registry built from them. HostRegistryFactory calls its injected lister and passes the
 * devices to DescribePorts, then passes the port descriptions to BuildPortRegistry. Each Create
 * wraps the resulting MemoryRegistry in a reader that owns it and forwards every call to one
 * session made from it.
 */
#include "platform/HostRegistry.h"

#include <libudev.h>

#include <string>

namespace platform {

namespace {

// A null from a udev getter becomes an empty string, since building std::string from a null
// pointer is undefined.
std::string Text(const char* s) { return s ? s : ""; }

// The one registry session, over the registry it was made from.
class HostRegistryReader : public Registry {
public:
    // reg_ is declared before reader_, so it is built first and can make the session. Destruction
    // runs in reverse, so the session goes before the registry it came from.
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

std::vector<TtyDevice> ListTtyDevices() {
    std::vector<TtyDevice> devices;
    udev* u = udev_new();
    // If udev cannot start, the result is an empty list rather than a failure.
    if (!u) return devices;
    udev_enumerate* e = udev_enumerate_new(u);
    // If enumeration cannot be created, matched or scanned, the list stays empty, but the handles
    // below are still released.
    if (e && udev_enumerate_add_match_subsystem(e, "tty") >= 0 && udev_enumerate_scan_devices(e) >= 0) {
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
            udev_device* dev = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
            // A device that cannot be opened from its syspath is skipped.
            if (!dev) continue;
            TtyDevice d;
            d.sysname = Text(udev_device_get_sysname(dev));
            d.hasNode = udev_device_get_devnode(dev) != nullptr;
            d.type = Text(udev_device_get_sysattr_value(dev, "type"));
            // Parents found this way are not referenced separately and belong to dev, so
            // everything is read from them before dev is released.
            udev_device* intf = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_interface");
            udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
            // The USB fields are filled only when both the interface and the device are found,
            // otherwise onUsb stays false.
            if (intf && usb) {
                d.onUsb = true;
                d.usbDriver = Text(udev_device_get_driver(intf));
                d.idVendor = Text(udev_device_get_sysattr_value(usb, "idVendor"));
                d.idProduct = Text(udev_device_get_sysattr_value(usb, "idProduct"));
                d.serial = Text(udev_device_get_sysattr_value(usb, "serial"));
            }
            // The direct parent, of any subsystem, supplies the driver name.
            if (udev_device* parent = udev_device_get_parent(dev)) {
                d.hasParent = true;
                d.parentDriver = Text(udev_device_get_driver(parent));
            }
            devices.push_back(std::move(d));
            // Every string has already been copied into d, so releasing dev here leaves nothing
            // dangling.
            udev_device_unref(dev);
        }
    }
    if (e) udev_enumerate_unref(e);
    udev_unref(u);
    return devices;
}

HostRegistryFactory::HostRegistryFactory(Lister list) : list_(std::move(list)) {}

// The lister runs on every call, so each Create reflects the devices present at that moment.
std::vector<PortDescription> HostRegistryFactory::EnumeratePorts() const { return DescribePorts(list_()); }

std::unique_ptr<Registry> HostRegistryFactory::Create() {
    return std::make_unique<HostRegistryReader>(BuildPortRegistry(EnumeratePorts()));
}

}  // namespace platform
