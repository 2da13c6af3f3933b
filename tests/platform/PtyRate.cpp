/*
 * Reads the output rate from a terminal's termios2 settings, returning 0 when TCGETS2 fails.
 */
#include "PtyRate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace platform_test {

std::uint32_t TerminalRate(int fd) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) < 0) return 0;
    return t.c_ospeed;
}

}  // namespace platform_test
