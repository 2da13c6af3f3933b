#include "app/EntryPoint.h"

namespace app {

TForm1* Form1 = nullptr;

namespace {

// The report itself must not undo the promise of exit code 0.
void Show(framework::TApplication& Application, const framework::Exception& e) {
    try {
        Application.ShowException(e);
    } catch (...) {
    }
}

}  // namespace

int WinMain(framework::TApplication& Application, const Form1Factory& createForm1, const Form1Hook& beforeRun) {
    Form1 = nullptr;
    try {
        try {
            Application.Initialize();
            Form1 = Application.CreateForm<TForm1>(createForm1);
            if (Form1 && beforeRun) beforeRun(*Form1);
            Application.Run();
        } catch (const framework::Exception&) {
            throw;
        } catch (...) {
            // Anything else has no message we could trust to show.
            throw framework::Exception(u"");
        }
    } catch (const framework::Exception& e) {
        Show(Application, e);
    }
    return 0;
}

}  // namespace app
