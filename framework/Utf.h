// Conversions between the framework's UTF-16 texts and UTF-8, for printing and for Qt.
#pragma once

#include <string>

namespace framework {

std::string ToUtf8(const std::u16string& s);
std::u16string FromUtf8(const std::string& s);

}  // namespace framework
