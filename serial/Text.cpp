#include "serial/Text.h"

#include <limits>

namespace serial_text {

char16_t UpperChar(char16_t c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    if (c < 0x100) {
        // Latin-1: à..þ map down by 0x20, except the division sign; ÿ goes to Latin Extended-A.
        if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
        if (c == 0xFF) return 0x0178;
        return c;
    }
    if (c < 0x180) {
        // Latin Extended-A: case pairs next to each other. U+0131 (dotless i), U+0138 (kra),
        // U+0149 and U+017F (long s) are left alone.
        if ((c >= 0x0100 && c <= 0x012F) || (c >= 0x0132 && c <= 0x0137) || (c >= 0x014A && c <= 0x0177))
            return (c & 1) ? static_cast<char16_t>(c - 1) : c;
        if ((c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017E))
            return (c & 1) ? c : static_cast<char16_t>(c - 1);
        return c;
    }
    // Greek: α..ω (final sigma to Σ, no letter at U+03A2), and the accented vowels.
    if (c >= 0x03B1 && c <= 0x03C9) return c == 0x03C2 ? char16_t{0x03A3} : static_cast<char16_t>(c - 0x20);
    if (c == 0x03AC) return 0x0386;
    if (c >= 0x03AD && c <= 0x03AF) return static_cast<char16_t>(c - 0x25);
    if (c == 0x03CA || c == 0x03CB) return static_cast<char16_t>(c - 0x20);
    if (c == 0x03CC) return 0x038C;
    if (c == 0x03CD || c == 0x03CE) return static_cast<char16_t>(c - 0x3F);
    // Cyrillic: а..я and ѐ..џ.
    if (c >= 0x0430 && c <= 0x044F) return static_cast<char16_t>(c - 0x20);
    if (c >= 0x0450 && c <= 0x045F) return static_cast<char16_t>(c - 0x50);
    return c;
}

std::u16string UpperCase(const std::u16string& s) {
    std::u16string r = s;
    for (char16_t& c : r) c = UpperChar(c);
    return r;
}

std::u16string Trim(const std::u16string& s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && s[b] <= 32) ++b;
    while (e > b && s[e - 1] <= 32) --e;
    return s.substr(b, e - b);
}

std::size_t Pos(const std::u16string& sub, const std::u16string& s) {
    if (sub.empty()) return 0;
    const std::size_t i = s.find(sub);
    return i == std::u16string::npos ? 0 : i + 1;
}

bool CanonicalDecimal(const std::u16string& s, std::int32_t& value) {
    if (s.empty() || s.size() > 10) return false;
    if (s.size() > 1 && s[0] == u'0') return false;
    std::int64_t v = 0;
    for (char16_t c : s) {
        if (c < u'0' || c > u'9') return false;
        v = v * 10 + (c - u'0');
    }
    if (v > std::numeric_limits<std::int32_t>::max()) return false;
    value = static_cast<std::int32_t>(v);
    return true;
}

}  // namespace serial_text
