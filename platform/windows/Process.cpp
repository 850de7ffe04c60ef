#include "Process.h"

#include <windows.h>

#include <timeapi.h>

#include <cstdlib>

namespace {

// ENABLE_VIRTUAL_TERMINAL_PROCESSING, which older headers lack.
constexpr DWORD VirtualTerminalProcessing = 0x0004;

void AllowCursorControls(DWORD Which) {
    const HANDLE handle = GetStdHandle(Which);
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode) != 0)
        SetConsoleMode(handle, mode | VirtualTerminalProcessing);
}

} // namespace

struct TProgramServices::TState {
    bool Period = false; // whether timeBeginPeriod took
};

TProgramServices::TProgramServices(int&, char**) : State_(std::make_unique<TState>()) {
    // The run waits 3 ms after every request; at the default 15.6 ms tick each of those
    // waits would take 15.6 ms.
    State_->Period = timeBeginPeriod(1) == TIMERR_NOERROR;
    // The progress bar redraws itself with the terminal's cursor controls.
    AllowCursorControls(STD_OUTPUT_HANDLE);
    AllowCursorControls(STD_ERROR_HANDLE);
}

TProgramServices::~TProgramServices() {
    if (State_->Period)
        timeEndPeriod(1);
}

std::string ProgramName() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name(path, n);
    if (const size_t slash = name.find_last_of(L"\\/"); slash != std::wstring::npos)
        name.erase(0, slash + 1);
    if (name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".exe") == 0)
        name.resize(name.size() - 4);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()),
                                          nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), out.data(), bytes,
                        nullptr, nullptr);
    return out;
}

namespace {

// The console's control handler is a plain function that runs on a thread of its own;
// it only sets this event, which the main thread waits on. Created before the handler
// is first installed and kept for the process's life, so that a handler still running
// as the program ends never meets a closed handle.
HANDLE StopEvent = nullptr;

BOOL WINAPI OnConsoleControl(DWORD Type) {
    // Sent to every console process when any user logs off, also to one that a service
    // runs (a station): that user's leaving is no request to stop. Handled, so that the
    // system's own handler does not end the process either.
    if (Type == CTRL_LOGOFF_EVENT)
        return TRUE;
    SetEvent(StopEvent);
    if (Type == CTRL_C_EVENT || Type == CTRL_BREAK_EVENT)
        return TRUE;
    // The console is closing or the system shutting down: the process ends as soon as
    // this handler returns, so it waits here while the run stops before its next block
    // and the program ends with its status; the system gives it a few seconds.
    Sleep(INFINITE);
    return TRUE;
}

} // namespace

struct TStopRequests::TState {
    bool Installed = false;
    HANDLE WakeEvent = nullptr; // set by any thread (Wake), reset by the main thread (Wait)
};

TStopRequests::TStopRequests() : State_(std::make_unique<TState>()) {
    if (StopEvent == nullptr)
        StopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    State_->WakeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    State_->Installed = StopEvent != nullptr && State_->WakeEvent != nullptr &&
                        SetConsoleCtrlHandler(&OnConsoleControl, TRUE) != 0;
}

TStopRequests::~TStopRequests() {
    if (State_->Installed)
        SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
    if (State_->WakeEvent != nullptr)
        CloseHandle(State_->WakeEvent);
}

bool TStopRequests::Watching() const {
    return State_->Installed;
}

bool TStopRequests::Wait(int TimeoutMs) {
    // The stop event first: when both are set, WaitForMultipleObjects names the first.
    const HANDLE events[2] = {StopEvent, State_->WakeEvent};
    const DWORD result = WaitForMultipleObjects(
        2, events, FALSE, TimeoutMs < 0 ? INFINITE : static_cast<DWORD>(TimeoutMs));
    if (result == WAIT_OBJECT_0 + 1)
        ResetEvent(State_->WakeEvent);
    if (result != WAIT_OBJECT_0)
        return false;
    ResetEvent(StopEvent);
    return true;
}

void TStopRequests::Wake() {
    SetEvent(State_->WakeEvent);
}

void EndProgramNow(int Status) {
    // Not ExitProcess (nor the C library's _Exit, which calls it): that runs every DLL's
    // unload code after the other threads were cut off, one of them perhaps inside
    // FTDI's driver holding its lock, which the driver's unload would then wait for.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(Status));
    // Does not return for the calling process; should the system refuse, the other way.
    std::_Exit(Status);
}
