/* The smallest real 32-bit Windows program: it runs only where Wine can start 32-bit programs
   (scripts/probe-win32.sh). */
#include <windows.h>

int main(void) {
    static const char said[] = "a 32-bit Windows program ran\n";
    DWORD written = 0;
    return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), said, sizeof said - 1, &written, NULL) ? 0 : 1;
}
