// Keys and values that a Windows test writes into HKEY_LOCAL_MACHINE (of the Wine prefix), and
// takes out again when it ends: each key it made goes, deepest first, and a value it changed in a
// key that was there gets its old data back. Tests run side by side in processes of their own and
// may make their keys below one parent: whichever made the parent must not take the others' keys
// with it, so a key goes only once nothing is below it, and one that another test still uses
// stays. Every key made is volatile, so nothing of a test that dies half-way outlives the
// registry's session, and a key can be made below HKEY_LOCAL_MACHINE\HARDWARE, which is volatile
// itself.
#pragma once

#include "platform/win/WinHeaders.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/MemoryRegistry.h"

namespace wintest {

inline const wchar_t* Wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

class RegistryKeys {
public:
    RegistryKeys() = default;
    RegistryKeys(const RegistryKeys&) = delete;
    RegistryKeys& operator=(const RegistryKeys&) = delete;
    ~RegistryKeys() { Undo(); }

    // Writes every key, text and integer of registry export text (as MemoryRegistry reads it).
    bool LoadRegText(const std::string& text, std::string* error = nullptr) {
        platform::MemoryRegistry parsed;
        if (!parsed.LoadRegText(text, error)) return false;
        std::unique_ptr<platform::Registry> reg = parsed.Create();
        return Copy(*reg, u"");
    }

    // A value of any type and data, as given.
    bool SetValue(const std::u16string& path, const std::u16string& name, DWORD type, const void* data, DWORD size) {
        HKEY key = nullptr;
        if (!MakeKey(path, key)) return false;
        Remember(key, path, name);
        const LONG r = ::RegSetValueExW(key, Wide(name), 0, type, static_cast<const BYTE*>(data), size);
        ::RegCloseKey(key);
        return r == ERROR_SUCCESS;
    }
    bool SetString(const std::u16string& path, const std::u16string& name, const std::u16string& value) {
        return SetValue(path, name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    }
    bool SetDword(const std::u16string& path, const std::u16string& name, DWORD value) {
        return SetValue(path, name, REG_DWORD, &value, sizeof value);
    }
    // Makes the key (and the keys on the way) without a value.
    bool AddKey(const std::u16string& path) {
        HKEY key = nullptr;
        if (!MakeKey(path, key)) return false;
        ::RegCloseKey(key);
        return true;
    }

    // Puts everything back as it was, latest change first.
    void Undo() {
        for (auto it = changed_.rbegin(); it != changed_.rend(); ++it) {
            HKEY key = nullptr;
            if (::RegOpenKeyExW(platform::win::LocalMachineKey(), Wide(it->path), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
                continue;
            if (it->existed) {
                ::RegSetValueExW(key, Wide(it->name), 0, it->type, it->data.data(), static_cast<DWORD>(it->data.size()));
            } else {
                ::RegDeleteValueW(key, Wide(it->name));
            }
            ::RegCloseKey(key);
        }
        changed_.clear();
        // A key made later lies below those made before it, or beside them. The registry refuses
        // to delete a key that has subkeys: one that holds another test's keys stays.
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::RegDeleteKeyW(platform::win::LocalMachineKey(), Wide(*it));
        made_.clear();
    }

private:
    struct Changed {
        std::u16string path, name;
        bool existed = false;
        DWORD type = 0;
        std::vector<BYTE> data;
    };

    static bool Exists(const std::u16string& path) {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(platform::win::LocalMachineKey(), Wide(path), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        ::RegCloseKey(key);
        return true;
    }

    // Opens the key for writing, making it and any missing key on the way; remembers each key it
    // made, to delete it again.
    bool MakeKey(const std::u16string& path, HKEY& key) {
        std::u16string prefix;
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t end = path.find(u'\\', start);
            if (end == std::u16string::npos) end = path.size();
            if (!prefix.empty()) prefix += u'\\';
            prefix += path.substr(start, end - start);
            HKEY part = nullptr;
            DWORD disposition = 0;
            if (::RegCreateKeyExW(platform::win::LocalMachineKey(), Wide(prefix), 0, nullptr, REG_OPTION_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &part, &disposition) != ERROR_SUCCESS)
                return false;
            if (disposition == REG_CREATED_NEW_KEY) made_.push_back(prefix);
            if (end == path.size()) {
                key = part;
                return true;
            }
            ::RegCloseKey(part);
            start = end + 1;
        }
        return false;
    }

    void Remember(HKEY key, const std::u16string& path, const std::u16string& name) {
        Changed c;
        c.path = path;
        c.name = name;
        DWORD size = 0;
        if (::RegQueryValueExW(key, Wide(name), nullptr, &c.type, nullptr, &size) == ERROR_SUCCESS) {
            c.data.resize(size);
            c.existed = ::RegQueryValueExW(key, Wide(name), nullptr, &c.type, c.data.data(), &size) == ERROR_SUCCESS;
            c.data.resize(size);
        }
        changed_.push_back(std::move(c));
    }

    bool Copy(platform::Registry& from, const std::u16string& path) {
        if (!from.OpenKeyReadOnly(path)) return false;
        std::vector<std::u16string> values;
        from.GetValueNames(values);
        std::vector<std::u16string> subkeys;
        from.GetKeyNames(subkeys);
        std::vector<std::pair<std::u16string, std::u16string>> texts;
        std::vector<std::pair<std::u16string, std::int32_t>> numbers;
        for (const auto& v : values) {
            std::u16string s;
            std::int32_t n = 0;
            if (from.ReadString(v, s)) {
                texts.emplace_back(v, s);
            } else if (from.ReadInteger(v, n)) {
                numbers.emplace_back(v, n);
            }
        }
        if (!path.empty()) {
            if (!AddKey(path)) return false;
            for (const auto& [name, text] : texts) {
                if (!SetString(path, name, text)) return false;
            }
            for (const auto& [name, number] : numbers) {
                if (!SetDword(path, name, static_cast<DWORD>(number))) return false;
            }
        }
        for (const auto& k : subkeys) {
            if (!Copy(from, path.empty() ? k : path + u"\\" + k)) return false;
        }
        return true;
    }

    std::vector<std::u16string> made_;
    std::vector<Changed> changed_;
};

}  // namespace wintest
