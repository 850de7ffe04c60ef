#pragma once
// What a program asks of the system for its whole life: the services the other parts
// of the platform layer rely on, the program's name, and the user's request to stop.
#include <memory>
#include <string>

// Created by main before any other part of the platform layer is used and held until
// the program ends. On Linux it holds the Qt core application object that the hidden
// message windows need; on Windows the 1 ms timer period (timeBeginPeriod), without
// which every short wait lasts a 15.6 ms tick, and a console that understands the
// terminal's cursor controls.
class TProgramServices {
public:
    TProgramServices(int& argc, char** argv);
    ~TProgramServices();
    TProgramServices(const TProgramServices&) = delete;
    TProgramServices& operator=(const TProgramServices&) = delete;

private:
    struct TState;
    std::unique_ptr<TState> State_;
};

// The name the program was started by, without its folder (and, on Windows, ".exe").
std::string ProgramName();

// Ends the process at once with Status, from any thread, whatever the other threads are
// doing: no stream is flushed, no destructor or exit handler runs, and no library's
// unload code either (on Windows a DLL's, which could wait for a lock that a thread cut
// off inside it held). For a program that has nothing left to finish.
[[noreturn]] void EndProgramNow(int Status);

// The user's request to stop: SIGINT or SIGTERM on Linux; Ctrl-C, Ctrl-Break, the
// console window's closing or the system's shutting down on Windows (not a user's
// logging off: a program that a service runs outlives its users' sessions). Create one,
// on the main thread, before any other thread starts: on Linux the signals are then
// blocked for every thread, so that no call of a run is interrupted and only Wait sees
// them.
class TStopRequests {
public:
    TStopRequests();
    ~TStopRequests();
    TStopRequests(const TStopRequests&) = delete;
    TStopRequests& operator=(const TStopRequests&) = delete;

    // False when the requests cannot be watched.
    bool Watching() const;
    // Waits up to TimeoutMs (-1: without limit) for a request, or until Wake; true when a
    // request came (it is looked at first: a request and a Wake at once count as the request).
    bool Wait(int TimeoutMs);
    // Any thread: ends the Wait under way, or the next one, without a request; so that the
    // main thread can wait for a stop and for other work's end at once.
    void Wake();

private:
    struct TState;
    std::unique_ptr<TState> State_;
};
