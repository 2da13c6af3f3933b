// The registry seam on the Win32 registry, for the Windows build: a read-only view of
// HKEY_LOCAL_MACHINE through RegOpenKeyExW (KEY_READ), RegQueryValueExW, RegEnumKeyExW,
// RegEnumValueW and RegCloseKey.
//
// The value rules are those of MemoryRegistry: a text is REG_SZ or REG_EXPAND_SZ (not expanded),
// an integer a four-byte REG_DWORD, and a value of any other type or size reads as missing.
// Values are outside input: a text is taken up to its first NUL or the end of its data, whichever
// comes first, an odd last byte is dropped, and a value above kMaxValueBytes reads as missing.
// Paths are taken from HKEY_LOCAL_MACHINE, with or without a leading backslash (one trailing
// backslash is allowed); a path with an empty name in it does not open.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/Registry.h"

namespace platform {

class WinRegistry : public RegistryFactory {
public:
    static constexpr std::size_t kMaxValueBytes = 64 * 1024;
    // Entries looked at per key at most; a key holds far fewer in any registry a driver writes.
    static constexpr std::size_t kMaxNames = 65536;

    std::unique_ptr<Registry> Create() override;
};

}  // namespace platform
