// The program's entry point as a function the two programs (and the tests) share: the
// application object, the one main window and the message loop, with the exception rules.
#pragma once

#include <functional>
#include <memory>

#include "framework/Framework.h"
#include "upgrader/TForm1.h"

namespace app {

// The one main window, filled by CreateForm; it lives as long as the application object.
extern TForm1* Form1;

// Makes the main window; the caller binds the platform bundle and the image table into it.
using Form1Factory = std::function<std::unique_ptr<TForm1>()>;
// Runs once the window exists and before it is shown (observers, a queued click).
using Form1Hook = std::function<void(TForm1&)>;

// Initialize, CreateForm, Run. A framework exception that escapes is shown; any other one is
// shown as a framework exception with an empty message. Returns 0 whatever happened.
int WinMain(framework::TApplication& Application, const Form1Factory& createForm1,
            const Form1Hook& beforeRun = {});

}  // namespace app
