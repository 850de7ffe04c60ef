#pragma once
// What the station's page says of the journal: today's counts and the last runs, kept
// up to date by reading only the lines added since the last look, so that a long
// journal is read whole once.
#include "Journal.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

struct TJournalDay {
    int64_t Programmed = 0, Failed = 0, Stopped = 0, NoAdapter = 0;
    double MedianSeconds = -1; // of the programmed runs; -1 when there is none
};

class TStationJournal {
public:
    // How many runs the page lists.
    static constexpr size_t LastRunsKept = 12;

    // Path empty: the default journal.
    explicit TStationJournal(std::string Path);

    // Reads what has been added since the last call (all of it at the first, or after
    // the file was cut back or replaced); a line still being written waits for the next.
    // Lines that are damaged or not runs are skipped. One thread at a time.
    void Refresh();

    // The counts of the runs that started on Day (YYYY-MM-DD, local time).
    TJournalDay Day(const std::string& Day) const;
    // The last runs read, oldest first.
    const std::deque<TRunRecord>& LastRuns() const { return Last_; }
    const std::string& Path() const { return Path_; }

private:
    struct TTally {
        TJournalDay Counts;
        std::vector<double> Times; // of the programmed runs
    };
    void Take(const TRunRecord& Record);

    std::string Path_;
    uint64_t Offset_ = 0; // bytes read up to the end of the last whole line
    std::map<std::string, TTally> Days_;
    std::deque<TRunRecord> Last_;
};
