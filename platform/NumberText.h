// The run-time library's number-to-text conversions, on UTF-16 text: decimal without leading
// zeros, and upper-case hexadecimal with leading zeros to a fixed width.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

inline std::u16string IntToStr(std::int64_t value) {
    const bool negative = value < 0;
    // Unsigned, so the most negative value has a magnitude too.
    std::uint64_t v = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    std::u16string s;
    do {
        s.insert(s.begin(), static_cast<char16_t>(u'0' + v % 10));
        v /= 10;
    } while (v != 0);
    if (negative) s.insert(s.begin(), u'-');
    return s;
}

inline std::u16string IntToHex(std::uint32_t value, int digits) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string s(static_cast<std::size_t>(digits), u'0');
    for (int i = digits - 1; i >= 0; --i) {
        s[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
        value >>= 4;
    }
    return s;
}

}  // namespace platform
