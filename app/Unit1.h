#pragma once
// The programmer's main window: its controls, the one adapter connection it owns,
// the stop request, and the handlers behind the start button, its Escape key and
// the hidden operating-mode button.
#include "AnsiText.h"
#include "FormActions.h"
#include "ui_Unit1.h"

#include <QWidget>

#include <cstdint>
#include <memory>

class TAdapter;
class TLanMsg;
class TFormEvents;
class TQtFormControls;

// The controls are public members under their designer names (from Ui::TForm1).
class TForm1 : public QWidget, public Ui::TForm1 {
public:
    // Creates the controls, scales them to the screen and runs FormCreate.
    explicit TForm1(QWidget* Parent = nullptr);
    // Runs FormDestroy.
    ~TForm1() override;

    void FormCreate(QObject* Sender);
    void FormClose(QObject* Sender);
    void FormDestroy(QObject* Sender);
    void btnStartTestClick(QObject* Sender);
    // Key is the virtual-key code (27 for Escape); Shift is not looked at.
    void btnStartTestKeyDown(QObject* Sender, uint16_t& Key, Qt::KeyboardModifiers Shift);
    void Button1Click(QObject* Sender);

private:
    friend class TQtFormControls;

    // Ignores every received message: they go on to the connection's own handling.
    void AdapterPreview(TAdapter* Sender, TLanMsg& Msg, bool& Handled);
    void ScaleToScreen();
    void SetControlTexts();

    TFormAdapter Adapter;
    bool StopRequested = false;
    // A run handles window events once per block; a press of the start button
    // then is ignored rather than starting a second run inside the first.
    bool RunInProgress = false;
    std::unique_ptr<TFormEvents> Events;       // routes key-down and close to the handlers
    std::unique_ptr<TQtFormControls> Controls; // the widgets as the shared handlers use them
};

// The one main window; set while it exists.
extern TForm1* Form1;

// Before the application object: settings of the window system for this window. On
// X11 its picture goes to the display server through the connection itself rather
// than through shared memory, whose hand-over costs the run's thread more wake-ups
// per paint than copying this small window does. A user's own setting stays.
void PrepareWindowSystem();

// Shows Text in a modal error dialog; with WithCancel it has OK and Cancel. True
// when the user answered OK.
bool ErrorDialog(QWidget* Parent, const AnsiString& Text, bool WithCancel);

// The virtual-key code for a Qt key, as key-down handlers expect it; 0 when it has none here.
uint16_t VirtualKeyFromQt(int QtKey);
