#include "platform/win/WinHeaders.h"
#include "platform/win/WinRegistry.h"

#include <string_view>
#include <vector>

namespace platform {

namespace {

const wchar_t* Wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// A name with a NUL in it would reach Windows cut short, as another name.
bool HasNul(std::u16string_view s) { return s.find(u'\0') != std::u16string_view::npos; }

// The path below the root as RegOpenKeyExW takes it, or false when it names no key.
bool SubkeyPath(std::u16string_view path, std::u16string& out) {
    if (HasNul(path)) return false;
    if (!path.empty() && path.front() == u'\\') path.remove_prefix(1);
    if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
    if (!path.empty() && (path.front() == u'\\' || path.back() == u'\\' ||
                          path.find(u"\\\\") != std::u16string_view::npos))
        return false;
    out.assign(path);
    return true;
}

class WinRegistryReader : public Registry {
public:
    ~WinRegistryReader() override { CloseKey(); }

    void SetRootKey(RootKey) override { CloseKey(); }

    bool OpenKeyReadOnly(const std::u16string& path) override {
        std::u16string sub;
        if (!SubkeyPath(path, sub)) return false;
        HKEY key = nullptr;
        if (::RegOpenKeyExW(win::LocalMachineKey(), Wide(sub), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        CloseKey();
        current_ = key;
        return true;
    }

    void CloseKey() override {
        if (current_ != nullptr) ::RegCloseKey(current_);
        current_ = nullptr;
    }

    bool ValueExists(const std::u16string& name) override {
        if (current_ == nullptr || HasNul(name)) return false;
        return ::RegQueryValueExW(current_, Wide(name), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    }

    bool ReadInteger(const std::u16string& name, std::int32_t& value) override {
        if (current_ == nullptr || HasNul(name)) return false;
        DWORD type = 0;
        DWORD data = 0;
        DWORD size = sizeof data;
        // A larger value answers ERROR_MORE_DATA, a shorter one a size below four: neither is
        // an integer.
        if (::RegQueryValueExW(current_, Wide(name), nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
                ERROR_SUCCESS ||
            type != REG_DWORD || size != sizeof data)
            return false;
        value = static_cast<std::int32_t>(data);
        return true;
    }

    bool ReadString(const std::u16string& name, std::u16string& value) override {
        value.clear();
        if (current_ == nullptr || HasNul(name)) return false;
        std::vector<BYTE> data;
        DWORD type = 0;
        DWORD size = 0;
        // The value may change between asking its size and reading it: ask again, a few times.
        for (int attempt = 0;; ++attempt) {
            if (::RegQueryValueExW(current_, Wide(name), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
            if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
            if (size > WinRegistry::kMaxValueBytes) return false;
            data.assign(size, 0);
            DWORD got = size;
            const LONG r = ::RegQueryValueExW(current_, Wide(name), nullptr, &type, data.empty() ? nullptr : data.data(), &got);
            if (r == ERROR_SUCCESS) {
                if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
                size = got <= size ? got : size;
                break;
            }
            if (r != ERROR_MORE_DATA || attempt == 2) return false;
        }
        // Whole UTF-16 code units only, up to the first NUL: the data need not end in one.
        const std::size_t units = size / 2;
        value.reserve(units);
        for (std::size_t i = 0; i < units; ++i) {
            const char16_t c = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
            if (c == u'\0') break;
            value.push_back(c);
        }
        return true;
    }

    void GetKeyNames(std::vector<std::u16string>& names) override {
        names.clear();
        if (current_ == nullptr) return;
        // A key name has at most 255 characters.
        wchar_t buffer[256];
        for (DWORD i = 0; i < WinRegistry::kMaxNames; ++i) {
            DWORD length = sizeof buffer / sizeof buffer[0];
            const LONG r = ::RegEnumKeyExW(current_, i, buffer, &length, nullptr, nullptr, nullptr, nullptr);
            if (r == ERROR_MORE_DATA) continue;  // cannot happen; passed over rather than overrun
            if (r != ERROR_SUCCESS) break;
            names.emplace_back(reinterpret_cast<const char16_t*>(buffer), length);
        }
    }

    void GetValueNames(std::vector<std::u16string>& names) override {
        names.clear();
        if (current_ == nullptr) return;
        // A value name has at most 16,383 characters.
        std::vector<wchar_t> buffer(16384);
        for (DWORD i = 0; i < WinRegistry::kMaxNames; ++i) {
            DWORD length = static_cast<DWORD>(buffer.size());
            const LONG r = ::RegEnumValueW(current_, i, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
            if (r == ERROR_MORE_DATA) continue;  // cannot happen; passed over rather than overrun
            if (r != ERROR_SUCCESS) break;
            names.emplace_back(reinterpret_cast<const char16_t*>(buffer.data()), length);
        }
    }

private:
    HKEY current_ = nullptr;
};

}  // namespace

std::unique_ptr<Registry> WinRegistry::Create() { return std::make_unique<WinRegistryReader>(); }

}  // namespace platform
