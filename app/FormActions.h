#pragma once
// What the main window does, whichever toolkit draws it (Qt on Linux, Win32 on
// Windows): the bodies of its handlers and the pacing of the progress display. Each
// window supplies only its widgets, through TFormControls. Main thread only.
#include "AnsiText.h"
#include "ProgrammingRun.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

class TAdapter;
class TLanMsg;

// Appends TextWhenTrue or TextWhenFalse, as Condition says, as the last line of the
// main window's log box and sets the box's font colour to black. The one way a text
// reaches the log box; each window's Unit1 defines it.
void AddLogLine(const AnsiString& TextWhenTrue, const AnsiString& TextWhenFalse, bool Condition);

// The window's controls as the handlers use them.
class TFormControls {
public:
    virtual ~TFormControls() = default;

    virtual void ClearLog() = 0;
    // Draws the log box's new lines now, although the run keeps the thread busy.
    virtual void RepaintLog() = 0;
    // The percentage text; the control sizes itself to it (empty: cleared).
    virtual void SetPercentage(const AnsiString& Text) = 0;
    virtual void SetProgressMax(int32_t Max) = 0;
    virtual int32_t ProgressMax() const = 0;
    virtual void SetProgressPosition(int32_t Position) = 0;
    // Draws what the progress changes made dirty, now, handling no other event.
    virtual void PaintProgressNow() = 0;
    virtual void EnableModeQuery(bool Enabled) = 0;
    // Handles whatever the user and the connection have queued meanwhile.
    virtual void ProcessEvents() = 0;
    // A modal error dialog with Text; with WithCancel it has OK and Cancel. True when
    // the user answered OK.
    virtual bool ErrorDialog(const AnsiString& Text, bool WithCancel) = 0;
};

// How often the screen shows a new picture, from its refresh rate in Hz; 60 Hz when the
// system does not say (0 or 1, "the hardware's default").
std::chrono::steady_clock::duration RefreshIntervalFor(double Hz);

// FormCreate's work: the one adapter connection, found by its description, with the
// window's preview handler, opened once. The window shows nothing when it does not
// open; the person who started the program reads why on standard error.
// The connection is handed over whole: a window's own code need not see the adapter's
// declarations (on Windows they clash with the system's).
struct TAdapterDeleter {
    void operator()(TAdapter* Adapter) const;
};
using TFormAdapter = std::unique_ptr<TAdapter, TAdapterDeleter>;
using TFormPreview = std::function<void(TAdapter* Sender, TLanMsg& Msg, bool& Handled)>;
TFormAdapter CreateFormAdapter(TFormPreview Preview);

// btnStartTestClick: one programming run shown in Controls, with its journal line. A
// press during a run (RunInProgress) is ignored rather than starting a second run
// inside the first. RefreshEvery: how often the screen shows a new picture.
void RunFromStartButton(TAdapter& Adapter, TFormControls& Controls, bool& StopRequested,
                        bool& RunInProgress, std::chrono::steady_clock::duration RefreshEvery);

// btnStartTestKeyDown: Escape (virtual-key code 27) asks whether to stop; OK sets the
// stop request and enables the mode query. Any other key does nothing.
void StopOnEscape(uint16_t Key, TFormControls& Controls, bool& StopRequested);

// Button1Click: the operating-mode query, its answer as a log line, or the hint to
// connect the system when none came.
void QueryModeFromButton(TAdapter& Adapter, TFormControls& Controls);
