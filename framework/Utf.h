// The framework's UTF-16 texts as UTF-8, for printing and for Qt.
#pragma once

#include <string>

#include "platform/Utf8.h"

namespace framework {

inline std::string ToUtf8(const std::u16string& s) { return platform::NarrowUtf16(s); }
inline std::u16string FromUtf8(const std::string& s) { return platform::WidenUtf8(s); }

}  // namespace framework
