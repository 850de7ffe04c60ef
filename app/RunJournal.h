#pragma once
// The journal line of one programming run, as every front end writes it.
#include "ProgrammingRun.h"

#include <chrono>
#include <string>

// Times one run from its making and, at Finish, appends the run's line to the journal.
// A journal that cannot be written is said once on standard error; the run is over by
// then and its result stands.
class TJournalledRun {
public:
    // JournalPath empty: the default journal (DefaultJournalPath). FrontEnd names the
    // program; SerialNumber is the one asked for (empty: the first adapter by its
    // description).
    TJournalledRun(std::string JournalPath, std::string FrontEnd, std::string SerialNumber);

    // On the thread that ran the run, right after it: the adapter is named from what
    // that thread's open found. True when the line was written.
    bool Finish(TRunEnd End, const TRunStats& Stats) const;

private:
    std::string JournalPath;
    std::string FrontEnd;
    std::string SerialNumber;
    std::chrono::system_clock::time_point WallStart = std::chrono::system_clock::now();
    std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
};

// The journal's word for a run's end.
const char* JournalResult(TRunEnd End);
