// Numbers for the log: hexadecimal upper case with leading zeros to a fixed width, decimal plain.
#pragma once

#include <cstdint>
#include <string>

#include "platform/NumberText.h"

namespace logtext {

inline std::u16string Hex(std::uint32_t value, int digits) { return platform::IntToHex(value, digits); }
inline std::u16string Dec(std::int64_t value) { return platform::IntToStr(value); }

// The module's 8-bit texts, one character a byte.
inline std::u16string FromAnsi(const std::string& s) {
    std::u16string out;
    out.reserve(s.size());
    for (char c : s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace logtext
