// The read-only subset of the framework's registry class that the port search relies on.
// Paths are taken from HKEY_LOCAL_MACHINE; a leading backslash stands for the root. Key and
// value names compare without regard to case, as the Windows registry does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

enum class RootKey { HKEY_LOCAL_MACHINE };

class Registry {
public:
    virtual ~Registry() = default;
    virtual void SetRootKey(RootKey root) = 0;
    // The opened key becomes the one current key, in place of any other.
    virtual bool OpenKeyReadOnly(const std::u16string& path) = 0;
    virtual void CloseKey() = 0;
    virtual bool ValueExists(const std::u16string& name) = 0;
    // False when the value is missing or is not an integer (REG_DWORD).
    virtual bool ReadInteger(const std::u16string& name, std::int32_t& value) = 0;
    // False when the value is missing or is not text (REG_SZ); value is then empty.
    virtual bool ReadString(const std::u16string& name, std::u16string& value) = 0;
    // Names in the registry's order; empty when no key is current.
    virtual void GetKeyNames(std::vector<std::u16string>& names) = 0;
    virtual void GetValueNames(std::vector<std::u16string>& names) = 0;
};

// Creates a registry object for one search (TRegistry.Create).
class RegistryFactory {
public:
    virtual ~RegistryFactory() = default;
    virtual std::unique_ptr<Registry> Create() = 0;
};

}  // namespace platform
