// The few run-time text operations the port search needs, on UTF-16 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace serial_text {

// Upper case as the Windows locale rules do it (CharUpperBuffW), code unit by code unit:
// ASCII, Latin-1 (U+00FF becomes U+0178; U+00B5 and U+00DF stay), Latin Extended-A, basic Greek
// and Cyrillic. Other code units, surrogates included, are left as they are.
char16_t UpperChar(char16_t c);
std::u16string UpperCase(const std::u16string& s);

// Drops leading and trailing characters of code 32 and below.
std::u16string Trim(const std::u16string& s);

// 1-based position of the first occurrence of sub in s; 0 when absent or when sub is empty.
std::size_t Pos(const std::u16string& sub, const std::u16string& s);

// The value of a decimal text of digits only, with no leading zero unless it is "0" itself,
// as platform::IntToStr writes it; false for any other text or one beyond int32.
bool CanonicalDecimal(const std::u16string& s, std::int32_t& value);

}  // namespace serial_text
