#pragma once
// One adapter's programming run as doz-flash drives it: the adapter link and the run
// of the window, on the calling thread, shown through the shared console.
#include "Console.h"
#include "OpenDiagnostics.h"
#include "ProgrammingRun.h"

#include <atomic>
#include <cstdint>
#include <string>

class TAdapter;

struct TRunOutcome {
    TRunEnd End = TRunEnd::NotOpened;
    int64_t BlocksResent = 0; // requests for a block the run had sent before (TRunStats::Resends)
    double Seconds = 0;       // from the start of the run to its end
    TOpenFailure OpenFailure; // why the adapter did not open
};

struct TRunSettings {
    std::string SerialNumber; // empty: the first adapter found by its description
    int Run = 0;              // the run's place in the console
    bool Tones = true;
    std::string JournalPath; // empty: the default journal
    // Set by the main thread when the user asks to stop (SIGINT, SIGTERM; on Windows
    // Ctrl-C or the console's closing); read before each opening of the adapter and
    // before every block.
    const std::atomic<bool>* Stop = nullptr;
    // The adapter link to run on, created on the calling thread, when the caller keeps
    // one open between runs (the station: so that nobody else takes the adapter); null:
    // the run opens one of its own.
    TAdapter* Adapter = nullptr;
};

// Creates the adapter link on the calling thread (any thread, once the
// TProgramServices exist): the messages its receive thread posts are dispatched on
// the calling thread during the run's event processing.
TRunOutcome ProgramOne(const TRunSettings& Settings, TConsole& Console);

// The result word of the --all table.
const char* RunEndWord(TRunEnd End);
