#include "Unit1.h"

#include "FirmwareImage.h"
#include "FormControlIds.h"
#include "VisibleText.h"
#include "WideText.h"

#include <commctrl.h>

#include <algorithm>

TForm1* Form1 = nullptr;

namespace {

constexpr const wchar_t* FormClassName = L"TForm1";
// The layout's coordinates and font heights are in pixels at this resolution.
constexpr int DesignDpi = 120;
constexpr int FormFontPx = 14;
constexpr int DesignClientWidth = 421;
constexpr int DesignClientHeight = 301;
constexpr DWORD FormStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
constexpr DWORD FormExStyle = WS_EX_CONTROLPARENT;

std::wstring Text(const char* Utf8) {
    return WideFromAnsi(AnsiFromUtf8(Utf8));
}

// The controls in tab order, as the layout gives them.
struct TControlDesign {
    int Id;
    const wchar_t* ClassName;
    DWORD Style;
    DWORD ExStyle;
    int Left, Top, Width, Height;
    int FontPx; // 0: the control draws no text
    bool SizesItself;
    const char* TextUtf8;
};

constexpr DWORD Child = WS_CHILD | WS_VISIBLE;
const TControlDesign Designs[] = {
    {IdBtnStartTest, WC_BUTTONW, Child | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 0, 420, 75, FormFontPx,
     false, "Начать программирование"},
    {IdLog, WC_EDITW,
     Child | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN,
     WS_EX_CLIENTEDGE, 0, 220, 424, 81, FormFontPx, false, ""},
    {IdBar1, PROGRESS_CLASSW, Child, 0, 0, 106, 420, 43, 0, false, ""},
    // Never visible: nothing shows it.
    {IdButton1, WC_BUTTONW, WS_CHILD | WS_TABSTOP | BS_PUSHBUTTON, 0, 224, 81, 139, 74, 15, false,
     "Запрос режима работы"},
    {IdStaticText2, WC_STATICW, Child | SS_LEFT | SS_NOPREFIX, 0, 335, 178, 4, 4, 23, true, ""},
    {IdLabel1, WC_STATICW, Child | SS_LEFT | SS_NOPREFIX, 0, 10, 154, 252, 27, 22, true,
     "Обновление  DOZ Iviro "},
    {IdLabel2, WC_STATICW, Child | SS_LEFT | SS_NOPREFIX, 0, 10, 187, 299, 27, 22, true,
     "до версии P.54 от 09-02-2011"},
    {IdLabel3, WC_STATICW, Child | SS_LEFT | SS_NOPREFIX, 0, 0, 82, 116, 17, FormFontPx, true,
     "Ход выполнения :"},
};

// Functions of newer Windows versions, looked up at run time so that the program still
// starts where they are missing (and falls back on the system's resolution).
UINT WindowDpi(HWND Window) {
    using TGetDpiForWindow = UINT(WINAPI*)(HWND);
    static const auto GetDpi = reinterpret_cast<TGetDpiForWindow>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (GetDpi != nullptr) {
        if (const UINT dpi = GetDpi(Window); dpi != 0)
            return dpi;
    }
    const HDC dc = GetDC(Window);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(Window, dc);
    return dpi > 0 ? static_cast<UINT>(dpi) : DesignDpi;
}

void AdjustForDpi(RECT& Rect, UINT Dpi) {
    using TAdjust = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    static const auto Adjust = reinterpret_cast<TAdjust>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
    if (Adjust == nullptr || Adjust(&Rect, FormStyle, FALSE, FormExStyle, Dpi) == 0)
        AdjustWindowRectEx(&Rect, FormStyle, FALSE, FormExStyle);
}

// How often the screen shows a new picture.
std::chrono::steady_clock::duration ScreenRefresh() {
    DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    if (EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode) == 0)
        return RefreshIntervalFor(0.0);
    return RefreshIntervalFor(static_cast<double>(mode.dmDisplayFrequency));
}

std::wstring WindowText(HWND Window) {
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(Window)) + 1, L'\0');
    text.resize(
        static_cast<size_t>(GetWindowTextW(Window, text.data(), static_cast<int>(text.size()))));
    return text;
}

// Handles every message a modal dialog or a run does not: posted to the main thread's
// windows (the adapter's hidden window among them), the controls' input and painting.
void ProcessFormEvents() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            // The window has closed during a run: the event loop ends once the run is over.
            PostQuitMessage(static_cast<int>(message.wParam));
            return;
        }
        DispatchFormMessage(message);
    }
}

} // namespace

// The window's controls as the shared handlers use them.
class TWinFormControls : public TFormControls {
public:
    explicit TWinFormControls(TForm1& Form) : Form(Form) {}

    void ClearLog() override { SetWindowTextW(Form.Log, L""); }
    void RepaintLog() override {
        RedrawWindow(Form.Log, nullptr, nullptr,
                     RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_FRAME);
    }
    void SetPercentage(const AnsiString& Percentage) override {
        SetWindowTextW(Form.StaticText2, WideFromAnsi(Percentage).c_str());
        Form.SizeToText(Form.StaticText2);
    }
    void SetProgressMax(int32_t Max) override { SendMessageW(Form.Bar1, PBM_SETRANGE32, 0, Max); }
    int32_t ProgressMax() const override {
        return static_cast<int32_t>(SendMessageW(Form.Bar1, PBM_GETRANGE, FALSE, 0));
    }
    void SetProgressPosition(int32_t Position) override {
        SendMessageW(Form.Bar1, PBM_SETPOS, static_cast<WPARAM>(Position), 0);
    }
    void PaintProgressNow() override {
        // The bar, the percentage and the strip of the window a shrinking text gave back.
        RedrawWindow(Form.Handle, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    }
    void EnableModeQuery(bool Enabled) override {
        EnableWindow(Form.Button1, Enabled ? TRUE : FALSE);
    }
    void ProcessEvents() override { ProcessFormEvents(); }
    bool ErrorDialog(const AnsiString& Message, bool WithCancel) override {
        // The system's own captions and button texts.
        const int answer = MessageBoxW(Form.Handle, WideFromAnsi(Message).c_str(), L"Error",
                                       MB_ICONERROR | (WithCancel ? MB_OKCANCEL : MB_OK));
        return answer == IDOK;
    }

private:
    TForm1& Form;
};

TForm1::TForm1(HINSTANCE Instance) : Instance(Instance) {
    Form1 = this;
    static const ATOM registered = [Instance] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &TForm1::FormProc;
        wc.hInstance = Instance;
        wc.hIcon = LoadIconW(Instance, MAKEINTRESOURCEW(1));
        wc.hIconSm = static_cast<HICON>(LoadImageW(Instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                   GetSystemMetrics(SM_CXSMICON),
                                                   GetSystemMetrics(SM_CYSMICON), 0));
        wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // IDC_ARROW
        wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
        wc.lpszClassName = FormClassName;
        return RegisterClassExW(&wc);
    }();
    (void)registered;
    Handle = CreateWindowExW(FormExStyle, FormClassName, Text("Программатор для DOZ Iviro").c_str(),
                             FormStyle, 0, 0, DesignClientWidth, DesignClientHeight, nullptr,
                             nullptr, Instance, this);
    // Laid out for the resolution of the monitor the window is on, once, at creation.
    Dpi = WindowDpi(Handle);
    RECT frame{0, 0, Scaled(DesignClientWidth), Scaled(DesignClientHeight)};
    AdjustForDpi(frame, Dpi);
    SetWindowPos(Handle, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    CreateControls();
    Controls = std::make_unique<TWinFormControls>(*this);
    FormCreate(this);
}

TForm1::~TForm1() {
    FormDestroy(this);
    DestroyWindow(Handle);
    if (Form1 == this)
        Form1 = nullptr;
}

int TForm1::Scaled(int DesignPx) const {
    return MulDiv(DesignPx, static_cast<int>(Dpi), DesignDpi);
}

HFONT TForm1::FontOfHeight(int DesignPx) {
    TFont& font = Fonts[DesignPx];
    if (!font) {
        // A negative height is the characters' own height, without the internal leading.
        font.reset(CreateFontW(-std::max(1, Scaled(DesignPx)), 0, 0, 0, FW_NORMAL, FALSE, FALSE,
                               FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                               DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Tahoma"));
    }
    return font.get();
}

void TForm1::CreateControls() {
    for (const TControlDesign& d : Designs) {
        const HWND control = CreateWindowExW(
            d.ExStyle, d.ClassName, Text(d.TextUtf8).c_str(), d.Style, Scaled(d.Left),
            Scaled(d.Top), Scaled(d.Width), Scaled(d.Height), Handle,
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(d.Id)), Instance, nullptr);
        if (d.FontPx != 0)
            SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(FontOfHeight(d.FontPx)),
                         FALSE);
        if (d.SizesItself)
            SizeToText(control);
        switch (d.Id) {
        case IdBtnStartTest:
            btnStartTest = control;
            break;
        case IdLog:
            Log = control;
            break;
        case IdBar1:
            Bar1 = control;
            break;
        case IdButton1:
            Button1 = control;
            break;
        case IdStaticText2:
            StaticText2 = control;
            break;
        case IdLabel1:
            Label1 = control;
            break;
        case IdLabel2:
            Label2 = control;
            break;
        case IdLabel3:
            Label3 = control;
            break;
        default:
            break;
        }
    }
    SendMessageW(Bar1, PBM_SETRANGE32, 0, SendLength);
    SendMessageW(Bar1, PBM_SETPOS, 0, 0);
    SetWindowSubclass(btnStartTest, &TForm1::StartButtonProc, 0, reinterpret_cast<DWORD_PTR>(this));
    FocusedControl = btnStartTest;
}

// As a label does: the text's width and the font's line height; an empty text measures
// as one space, so that the control keeps its height.
void TForm1::SizeToText(HWND Control) {
    std::wstring text = WindowText(Control);
    if (text.empty())
        text = L" ";
    const HDC dc = GetDC(Control);
    const HGDIOBJ old =
        SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(Control, WM_GETFONT, 0, 0)));
    RECT r{0, 0, 0, 0};
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r,
              DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX | DT_LEFT);
    SelectObject(dc, old);
    ReleaseDC(Control, dc);
    SetWindowPos(Control, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm1::Show(int CmdShow) {
    ShowWindow(Handle, CmdShow);
    UpdateWindow(Handle);
    SetFocus(btnStartTest);
}

LRESULT CALLBACK TForm1::FormProc(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam) {
    if (Msg == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(LParam);
        auto* form = static_cast<TForm1*>(create->lpCreateParams);
        form->Handle = Window;
        SetWindowLongPtrW(Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    }
    auto* form = reinterpret_cast<TForm1*>(GetWindowLongPtrW(Window, GWLP_USERDATA));
    if (form == nullptr)
        return DefWindowProcW(Window, Msg, WParam, LParam);
    return form->HandleMessage(Msg, WParam, LParam);
}

LRESULT TForm1::HandleMessage(UINT Msg, WPARAM WParam, LPARAM LParam) {
    switch (Msg) {
    case WM_COMMAND:
        if (HIWORD(WParam) == BN_CLICKED) {
            if (LOWORD(WParam) == IdBtnStartTest)
                btnStartTestClick(btnStartTest);
            else if (LOWORD(WParam) == IdButton1)
                Button1Click(Button1);
            return 0;
        }
        break;
    case WM_CTLCOLORSTATIC: {
        // Labels and the percentage on the window's own face, in the window's text colour.
        const auto dc = reinterpret_cast<HDC>(WParam);
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_CTLCOLOREDIT:
        if (reinterpret_cast<HWND>(LParam) == Log) {
            const auto dc = reinterpret_cast<HDC>(WParam);
            SetTextColor(dc, LogTextColour);
            SetBkColor(dc, GetSysColor(COLOR_WINDOW));
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
        }
        break;
    case WM_ACTIVATE:
        if (LOWORD(WParam) == WA_INACTIVE) {
            if (const HWND focus = GetFocus(); focus != nullptr && IsChild(Handle, focus))
                FocusedControl = focus;
        }
        break;
    case WM_SETFOCUS:
        if (FocusedControl != nullptr && IsWindowVisible(FocusedControl))
            SetFocus(FocusedControl);
        return 0;
    case WM_CLOSE:
        // The close is never refused, and nothing is destroyed here: a run may be under
        // way in this very thread, between two blocks, and still uses the controls. The
        // event loop ends once control is back in it; the window goes then.
        FormClose(this);
        ShowWindow(Handle, SW_HIDE);
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(Handle, Msg, WParam, LParam);
}

// The start button's key presses reach btnStartTestKeyDown before the button's own
// handling; Escape is asked for, so that the dialog keys do not take it.
LRESULT CALLBACK TForm1::StartButtonProc(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam,
                                         UINT_PTR /*Id*/, DWORD_PTR Data) {
    auto* form = reinterpret_cast<TForm1*>(Data);
    switch (Msg) {
    case WM_GETDLGCODE: {
        LRESULT code = DefSubclassProc(Window, Msg, WParam, LParam);
        const auto* message = reinterpret_cast<const MSG*>(LParam);
        if (message != nullptr && message->message == WM_KEYDOWN && message->wParam == VK_ESCAPE)
            code |= DLGC_WANTMESSAGE;
        return code;
    }
    case WM_KEYDOWN: {
        uint16_t key = static_cast<uint16_t>(WParam);
        form->btnStartTestKeyDown(Window, key, 0);
        if (key == 0)
            return 0;
        break;
    }
    case WM_NCDESTROY:
        RemoveWindowSubclass(Window, &TForm1::StartButtonProc, 0);
        break;
    default:
        break;
    }
    return DefSubclassProc(Window, Msg, WParam, LParam);
}

void TForm1::FormCreate(TForm1* /*Sender*/) {
    Adapter = CreateFormAdapter([this](TAdapter* Sender, TLanMsg& Msg, bool& Handled) {
        AdapterPreview(Sender, Msg, Handled);
    });
}

void TForm1::FormClose(TForm1* /*Sender*/) {
    StopRequested = true;
}

void TForm1::FormDestroy(TForm1* /*Sender*/) {
    Adapter.reset();
}

void TForm1::AdapterPreview(TAdapter* /*Sender*/, TLanMsg& /*Msg*/, bool& /*Handled*/) {}

void TForm1::btnStartTestClick(HWND /*Sender*/) {
    RunFromStartButton(*Adapter, *Controls, StopRequested, RunInProgress, ScreenRefresh());
}

void TForm1::btnStartTestKeyDown(HWND /*Sender*/, uint16_t& Key, unsigned /*Shift*/) {
    StopOnEscape(Key, *Controls, StopRequested);
}

void TForm1::Button1Click(HWND /*Sender*/) {
    QueryModeFromButton(*Adapter, *Controls);
}

void TForm1::AppendLogLine(const AnsiString& Line) {
    const int length = GetWindowTextLengthW(Log);
    const std::wstring text = (length > 0 ? L"\r\n" : L"") + WideFromAnsi(Line);
    SendMessageW(Log, EM_SETSEL, static_cast<WPARAM>(length), length);
    SendMessageW(Log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    LogTextColour = RGB(0, 0, 0);
    InvalidateRect(Log, nullptr, TRUE);
}

// One call, one line: a line break in the text is shown, never taken (the log may carry
// text from outside the program).
void AddLogLine(const AnsiString& TextWhenTrue, const AnsiString& TextWhenFalse, bool Condition) {
    if (Form1 != nullptr)
        Form1->AppendLogLine(OneLineText(Condition ? TextWhenTrue : TextWhenFalse));
}

void DispatchFormMessage(MSG& Message) {
    if (Form1 != nullptr && IsDialogMessageW(Form1->Handle, &Message))
        return;
    TranslateMessage(&Message);
    DispatchMessageW(&Message);
}
