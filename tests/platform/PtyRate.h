// The line rate a terminal's settings carry, read with termios2 so that rates without a B-code
// (14400, 250000) show as numbers. Kept apart because the kernel's termios2 header clashes
// with <termios.h>.
#pragma once

#include <cstdint>

namespace platform_test {

// 0 when the settings cannot be read.
std::uint32_t TerminalRate(int fd);

}  // namespace platform_test
