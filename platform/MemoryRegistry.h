// An in-memory registry: keys with ordered values, loaded from the text of registry export files
// ("Windows Registry Editor Version 5.00" or REGEDIT4). Tests build fixtures with it; the host
// view fills one from the system's serial devices.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/Registry.h"

namespace platform {

class MemoryRegistry : public RegistryFactory {
public:
    using Value = std::variant<std::u16string, std::uint32_t, std::vector<std::uint8_t>>;

    MemoryRegistry();
    ~MemoryRegistry() override;

    // Parses export text (UTF-8). Key paths in [..] may start with "HKEY_LOCAL_MACHINE\".
    // Supports "name"="text", "name"=dword:0000000a, "name"=hex:..; @ for the default value;
    // a line "[-path]" removes a key. Returns false with a message on malformed text.
    bool LoadRegText(const std::string& text, std::string* error = nullptr);

    // Paths are below HKEY_LOCAL_MACHINE, with or without a leading backslash.
    void AddKey(const std::u16string& path);
    void SetString(const std::u16string& path, const std::u16string& name, const std::u16string& value);
    void SetDword(const std::u16string& path, const std::u16string& name, std::uint32_t value);
    void SetBinary(const std::u16string& path, const std::u16string& name, std::vector<std::uint8_t> value);
    // The key exists (its parent lists it) but refuses to open, as with missing access rights.
    void SetUnopenable(const std::u16string& path);

    // Number of OpenKeyReadOnly calls made through objects of this registry, for tests.
    int OpenCount() const;

    std::unique_ptr<Registry> Create() override;

    struct Node;

private:
    std::unique_ptr<Node> root_;
    int openCount_ = 0;
    friend class MemoryRegistryReader;
};

}  // namespace platform
