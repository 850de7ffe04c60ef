// The programmer for the DOZ Iviro module on Windows: one window, one button.
#include "Process.h"
#include "Unit1.h"

#include <windows.h>

#include <commctrl.h>

int main(int argc, char* argv[]) {
    // The 1 ms timer period the run's short waits need, for the program's whole life.
    TProgramServices services(argc, argv);
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    MSG message{};
    {
        TForm1 form(instance);
        form.Show(SW_SHOWNORMAL);
        while (GetMessageW(&message, nullptr, 0, 0) > 0)
            DispatchFormMessage(message);
    } // the window and its adapter connection go after the event loop has ended
    return static_cast<int>(message.wParam);
}
