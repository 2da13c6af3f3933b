// Numbers for the log: hexadecimal upper case with leading zeros to a fixed width, decimal plain.
#pragma once

#include <cstdint>
#include <string>

namespace logtext {

inline std::u16string Hex(std::uint32_t value, int digits) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string s(static_cast<std::size_t>(digits), u'0');
    for (int i = digits - 1; i >= 0; --i) {
        s[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
        value >>= 4;
    }
    return s;
}

inline std::u16string Dec(std::int64_t value) {
    const bool negative = value < 0;
    std::uint64_t v = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    std::u16string s;
    do {
        s.insert(s.begin(), static_cast<char16_t>(u'0' + v % 10));
        v /= 10;
    } while (v != 0);
    if (negative) s.insert(s.begin(), u'-');
    return s;
}

// The module's 8-bit texts, one character a byte.
inline std::u16string FromAnsi(const std::string& s) {
    std::u16string out;
    out.reserve(s.size());
    for (char c : s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace logtext
