// The hardware tool's native entry point, apart from the seam's headers (some of their names
// are Win32 macros). Its arguments are not used.
#include <windows.h>

int CorvaneMain();

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return CorvaneMain(); }
