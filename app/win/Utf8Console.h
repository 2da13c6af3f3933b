#pragma once

namespace app {

// Lets the console (if any) show the UTF-8 that the demo writes.
void UseUtf8Console();

}  // namespace app
