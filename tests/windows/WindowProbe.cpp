// doz-window-probe: looks at the running programmer's window from outside, as a user's
// eyes would, for the tests under wine (scripts/test-windows.sh). It reads the real
// controls through the system (WM_GETTEXT, their rectangles) and never changes the
// window, except `click`, which clicks a control that no user can reach (the hidden
// Button1) as the Qt tests click it.
//
//   wait MS            waits up to MS for the window to show; status 1 if it does not
//   alive              status 0 while the window exists
//   text NAME          prints the control's text (UTF-8)
//   position           prints the progress bar's position
//   dialog             prints the programmer's message box: caption, text, buttons
//                      (one a line); status 1 when none is open
//   click NAME         clicks the control (its BN_CLICKED), without waiting for its handler
//   layout DPI         checks the window against its design at 120 pixels per inch,
//                      scaled to DPI; prints each check, status 1 if any failed
#include "FormControlIds.h"
#include "WindowDesign.h"
#include "WindowText.h"

#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct TNamed {
    const char* Name;
    int Id;
};
const TNamed Controls[] = {{"btnStartTest", IdBtnStartTest},
                           {"Log", IdLog},
                           {"Bar1", IdBar1},
                           {"Button1", IdButton1},
                           {"StaticText2", IdStaticText2},
                           {"Label1", IdLabel1},
                           {"Label2", IdLabel2},
                           {"Label3", IdLabel3}};

std::wstring Wide(const char* utf8) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out.data(), n);
    out.resize(static_cast<size_t>(n > 0 ? n - 1 : 0));
    return out;
}

// The window's caption is the program's; a message box's is "Error".
HWND MainWindow() {
    return FindWindowW(L"TForm1", Wide("Программатор для DOZ Iviro").c_str());
}

int IdOf(const char* Name) {
    for (const TNamed& c : Controls)
        if (std::strcmp(c.Name, Name) == 0)
            return c.Id;
    return 0;
}

HWND FindDialog(HWND Main) {
    struct TSearch {
        HWND Owner;
        HWND Found;
    } search{Main, nullptr};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<TSearch*>(p);
            wchar_t cls[32] = {};
            GetClassNameW(w, cls, 32);
            if (std::wcscmp(cls, L"#32770") == 0 && GetWindow(w, GW_OWNER) == s->Owner &&
                IsWindowVisible(w)) {
                s->Found = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.Found;
}

int Dialog(HWND Main) {
    const HWND dialog = FindDialog(Main);
    if (dialog == nullptr)
        return 1;
    std::printf("%s\n", Utf8(TextOf(dialog)).c_str());
    std::printf("%s\n", Utf8(TextOf(GetDlgItem(dialog, 0xFFFF))).c_str()); // the box's text
    std::vector<std::string> buttons;
    for (HWND c = GetWindow(dialog, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
        wchar_t cls[32] = {};
        GetClassNameW(c, cls, 32);
        if (_wcsicmp(cls, L"Button") == 0 && IsWindowVisible(c))
            buttons.push_back(Utf8(TextOf(c)));
    }
    std::sort(buttons.begin(), buttons.end());
    for (const std::string& b : buttons)
        std::printf("%s\n", b.c_str());
    return 0;
}

using TDesigned = window_design::TControl;
constexpr const auto& Design = window_design::Controls;

int Layout(HWND Main, int Dpi) {
    int failures = 0;
    auto check = [&failures](bool ok, const std::string& what) {
        std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
        failures += ok ? 0 : 1;
    };
    const double f = Dpi / double(window_design::Dpi);
    auto s = [f](int v) { return static_cast<int>(std::lround(v * f)); };
    // Rounding of the scaled values, and of the program's own scaling.
    constexpr int SlackPx = 2;
    auto within = [](int a, int b) { return std::abs(a - b) <= SlackPx; };

    RECT client{};
    GetClientRect(Main, &client);
    const int width = window_design::ClientWidth, height = window_design::ClientHeight;
    check(within(client.right, s(width)) && within(client.bottom, s(height)),
          "client area " + std::to_string(client.right) + "x" + std::to_string(client.bottom) +
              " is " + std::to_string(width) + "x" + std::to_string(height) + " scaled (" +
              std::to_string(s(width)) + "x" + std::to_string(s(height)) + ")");
    RECT frame{};
    GetWindowRect(Main, &frame);
    check(frame.left == 0 && frame.top == 0, "the window is at the screen's top left (" +
                                                 std::to_string(frame.left) + "," +
                                                 std::to_string(frame.top) + ")");
    check(Utf8(TextOf(Main)) == window_design::Caption, "caption: " + Utf8(TextOf(Main)));

    std::vector<int> order;
    for (HWND c = GetWindow(Main, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT))
        order.push_back(GetDlgCtrlID(c));
    std::vector<int> designedOrder;
    for (const TDesigned& d : Design)
        designedOrder.push_back(IdOf(d.Name));
    check(order == designedOrder, "the controls come in the tab order of the design");

    for (const TDesigned& d : Design) {
        const HWND c = GetDlgItem(Main, IdOf(d.Name));
        const std::string name = d.Name;
        if (c == nullptr) {
            check(false, name + " exists");
            continue;
        }
        RECT r{};
        GetWindowRect(c, &r);
        MapWindowPoints(nullptr, Main, reinterpret_cast<POINT*>(&r), 2);
        const int w = r.right - r.left, h = r.bottom - r.top;
        const std::string got = std::to_string(r.left) + "," + std::to_string(r.top) + " " +
                                std::to_string(w) + "x" + std::to_string(h);
        check(within(r.left, s(d.Left)) && within(r.top, s(d.Top)),
              name + " at " + got + ": position " + std::to_string(s(d.Left)) + "," +
                  std::to_string(s(d.Top)));
        if (!d.SizesItself) {
            check(within(w, s(d.Width)) && within(h, s(d.Height)),
                  name + " size " + std::to_string(s(d.Width)) + "x" + std::to_string(s(d.Height)));
        } else {
            // Sized to its text in its own font: one line of characters of that height,
            // with the font's leading (Tahoma's line is about 1.2 times its characters).
            const int px = s(d.FontPx);
            check(h >= px && h <= px * 3 / 2 + SlackPx && w > 0,
                  name + " is one line of its " + std::to_string(px) + " px font high");
        }
        check((IsWindowVisible(c) != FALSE) == d.Visible,
              name + (d.Visible ? " is visible" : " is not visible"));
        check(Utf8(TextOf(c)) == d.Text, name + " reads '" + Utf8(TextOf(c)) + "'");
    }
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // Rectangles in the screen's pixels, as the programmer (aware of the monitor's
    // resolution) lays them out.
    using TSetAwareness = BOOL(WINAPI*)(HANDLE);
    if (const auto set = reinterpret_cast<TSetAwareness>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext"))))
        set(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4))); // per monitor, version 2
    else
        SetProcessDPIAware();

    if (argc < 2)
        return 64;
    const std::string command = argv[1];
    if (command == "wait") {
        const DWORD until = GetTickCount() + static_cast<DWORD>(argc > 2 ? std::atoi(argv[2]) : 0);
        for (;;) {
            const HWND main = MainWindow();
            if (main != nullptr && IsWindowVisible(main))
                return 0;
            if (static_cast<LONG>(GetTickCount() - until) >= 0)
                return 1;
            Sleep(50);
        }
    }
    const HWND main = MainWindow();
    if (command == "alive")
        return main != nullptr ? 0 : 1;
    if (main == nullptr) {
        std::fprintf(stderr, "doz-window-probe: the programmer's window is not there\n");
        return 2;
    }
    if (command == "text" && argc > 2) {
        std::printf("%s\n", Utf8(TextOf(GetDlgItem(main, IdOf(argv[2])))).c_str());
        return 0;
    }
    if (command == "position") {
        DWORD_PTR position = 0;
        SendMessageTimeoutW(GetDlgItem(main, IdBar1), PBM_GETPOS, 0, 0, SMTO_NORMAL, 10000,
                            &position);
        std::printf("%u\n", static_cast<unsigned>(position));
        return 0;
    }
    if (command == "dialog")
        return Dialog(main);
    if (command == "click" && argc > 2) {
        // The notification a click sends: BM_CLICK would press the button as a mouse
        // does, which also hands the keyboard focus to a button that nobody can see.
        const int id = IdOf(argv[2]);
        return PostMessageW(main, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                            reinterpret_cast<LPARAM>(GetDlgItem(main, id))) != 0
                   ? 0
                   : 1;
    }
    if (command == "layout" && argc > 2)
        return Layout(main, std::atoi(argv[2]));
    return 64;
}
