// The demo prints its log in UTF-8 (some lines are Swedish); a console shows it so only when
// told. A pipe or a file takes the bytes as they are either way.
#include <windows.h>

#include "app/win/Utf8Console.h"

namespace app {

void UseUtf8Console() { ::SetConsoleOutputCP(CP_UTF8); }

}  // namespace app
