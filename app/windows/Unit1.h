#pragma once
// The programmer's main window on Windows, a native Win32 window with common controls
// 6: its controls under their designer names, the one adapter connection it owns, the
// stop request, and the handlers behind the start button, its Escape key and the hidden
// operating-mode button. What the handlers do is shared with the Qt window (FormActions).
#include "FormActions.h"

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <type_traits>

class TWinFormControls;

class TForm1 {
public:
    // Creates the window (not yet shown) and its controls, laid out for the monitor's
    // resolution, and runs FormCreate.
    explicit TForm1(HINSTANCE Instance);
    // Runs FormDestroy, then destroys the window.
    ~TForm1();
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    void Show(int CmdShow);

    void FormCreate(TForm1* Sender);
    void FormClose(TForm1* Sender);
    void FormDestroy(TForm1* Sender);
    void btnStartTestClick(HWND Sender);
    // Key is the virtual-key code (27 for Escape); Shift is not looked at.
    void btnStartTestKeyDown(HWND Sender, uint16_t& Key, unsigned Shift);
    void Button1Click(HWND Sender);

    // Appends Text as the log box's last line and makes its font colour black.
    void AppendLogLine(const AnsiString& Text);

    HWND Handle = nullptr;
    HWND btnStartTest = nullptr;
    HWND Log = nullptr;
    HWND Bar1 = nullptr;
    HWND Button1 = nullptr;
    HWND StaticText2 = nullptr;
    HWND Label1 = nullptr;
    HWND Label2 = nullptr;
    HWND Label3 = nullptr;

private:
    friend class TWinFormControls;

    struct TFontDeleter {
        void operator()(HFONT Font) const { DeleteObject(Font); }
    };
    using TFont = std::unique_ptr<std::remove_pointer_t<HFONT>, TFontDeleter>;

    static LRESULT CALLBACK FormProc(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam);
    static LRESULT CALLBACK StartButtonProc(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam,
                                            UINT_PTR Id, DWORD_PTR Data);
    LRESULT HandleMessage(UINT Msg, WPARAM WParam, LPARAM LParam);
    void CreateControls();
    // A Tahoma font of the given character height in pixels at the layout's resolution.
    HFONT FontOfHeight(int DesignPx);
    int Scaled(int DesignPx) const;
    // What a control that sizes itself to its text does, in its own font.
    void SizeToText(HWND Control);
    void AdapterPreview(TAdapter* Sender, TLanMsg& Msg, bool& Handled);

    HINSTANCE Instance;
    UINT Dpi = 120;             // the monitor's resolution when the window was created
    std::map<int, TFont> Fonts; // by design height; outlive the controls that use them
    COLORREF LogTextColour = GetSysColor(COLOR_WINDOWTEXT);
    HWND FocusedControl = nullptr; // given back the focus when the window is active again

    TFormAdapter Adapter;
    bool StopRequested = false;
    // A run handles window events once per block; a press of the start button then is
    // ignored rather than starting a second run inside the first.
    bool RunInProgress = false;
    std::unique_ptr<TWinFormControls> Controls; // the controls as the shared handlers use them
};

// The one main window; set while it exists.
extern TForm1* Form1;

// Hands one message of the main thread's queue to its window, with the keyboard's
// dialog keys (Tab between the controls) handled first: for the event loop and for a
// run's event processing alike.
void DispatchFormMessage(MSG& Message);
