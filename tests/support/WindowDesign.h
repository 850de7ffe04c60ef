#pragma once
// The main window's design at 120 pixels per inch, as the window tests of both systems
// check it (the Qt window's, and the Win32 window's probe under wine): the client area,
// the caption, and each control in tab order with its place, size and character
// height, whether it sizes itself to its text, whether it shows, and its text (UTF-8).
// Kept apart from the windows' own layouts (app/Unit1.ui, app/windows/Unit1.cpp), so
// that a layout that drifts from the design fails a test.
namespace window_design {

constexpr int Dpi = 120;
constexpr int ClientWidth = 421;
constexpr int ClientHeight = 301;
constexpr const char* Caption = "Программатор для DOZ Iviro";

struct TControl {
    const char* Name;
    int Left, Top, Width, Height;
    int FontPx; // the character height
    bool SizesItself;
    bool Visible;
    const char* Text;
};

inline constexpr TControl Controls[] = {
    {"btnStartTest", 0, 0, 420, 75, 14, false, true, "Начать программирование"},
    {"Log", 0, 220, 424, 81, 14, false, true, ""},
    {"Bar1", 0, 106, 420, 43, 14, false, true, ""},
    {"Button1", 224, 81, 139, 74, 15, false, false, "Запрос режима работы"},
    {"StaticText2", 335, 178, 4, 4, 23, true, true, ""},
    {"Label1", 10, 154, 252, 27, 22, true, true, "Обновление  DOZ Iviro "},
    {"Label2", 10, 187, 299, 27, 22, true, true, "до версии P.54 от 09-02-2011"},
    {"Label3", 0, 82, 116, 17, 14, true, true, "Ход выполнения :"},
};

} // namespace window_design
