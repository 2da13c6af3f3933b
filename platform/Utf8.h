// Conversions between UTF-16 texts and UTF-8, strict for input that must be exact (registry
// exports, device paths) and lenient for display (malformed sequences become U+FFFD).
#pragma once

#include <string>
#include <string_view>

namespace platform {

// False on malformed UTF-8 (overlong forms, surrogates, truncated sequences).
bool Utf8ToUtf16(std::string_view in, std::u16string& out);
std::u16string WidenUtf8(std::string_view in);
// False on a lone surrogate.
bool Utf16ToUtf8(std::u16string_view in, std::string& out);
std::string NarrowUtf16(std::u16string_view in);

}  // namespace platform
