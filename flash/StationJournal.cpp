/*
 * Tallies the journal's runs by day without rereading the whole file. Refresh reads the bytes past
 * Offset_, cuts them into whole lines and hands each parsed record to Take, which updates the
 * day's tally and the list of last runs. Day answers from those tallies alone, so its counts are
 * as fresh as the latest Refresh.
 */
#include "StationJournal.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

TStationJournal::TStationJournal(std::string Path)
    : Path_(Path.empty() ? DefaultJournalPath() : std::move(Path)) {}

void TStationJournal::Take(const TRunRecord& Record) {
    // The first run of a day creates its tally, under the same ten characters that Day looks up.
    TTally& tally = Days_[Record.Start.substr(0, 10)];
    if (Record.Result == ResultSuccess) {
        ++tally.Counts.Programmed;
        tally.Times.push_back(Record.Seconds);
    } else if (Record.Result == ResultFailure) {
        ++tally.Counts.Failed;
    } else if (Record.Result == ResultStopped) {
        ++tally.Counts.Stopped;
    } else {
        ++tally.Counts.NoAdapter;
    }
    Last_.push_back(Record);
    if (Last_.size() > LastRunsKept)
        Last_.pop_front();
}

void TStationJournal::Refresh() {
    std::error_code error;
    const auto size = std::filesystem::file_size(Path_, error);
    if (error)
        return; // none yet, or not readable now: the counts stay as they are
    // A journal cut back (or replaced by a shorter one) is read again from its start.
    if (size < Offset_) {
        // The offset and the tallies go back together: rereading on top of old tallies would count
        // runs twice.
        Offset_ = 0;
        Days_.clear();
        Last_.clear();
    }
    if (size == Offset_)
        return;
    std::ifstream in(Path_, std::ios::binary);
    if (!in)
        return;
    in.seekg(static_cast<std::streamoff>(Offset_));
    std::string added(static_cast<size_t>(size - Offset_), '\0');
    in.read(added.data(), static_cast<std::streamsize>(added.size()));
    // The read may yield less than the size promised; the cut keeps the zero padding out of the
    // parsing.
    added.resize(static_cast<size_t>(in.gcount()));
    // Whole lines only: a writer may be in the middle of one (it is taken next time).
    const size_t end = added.rfind('\n');
    if (end == std::string::npos)
        return;
    size_t start = 0;
    while (start <= end) {
        const size_t next = added.find('\n', start);
        std::string_view line(added.data() + start, next - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::string why;
        if (!line.empty())
            if (const auto record = ParseRecordLine(line, why))
                Take(*record);
        start = next + 1;
    }
    // With "ab\ncd" added, end is 2, so Offset_ grows by 3 and "cd" is read again next time.
    Offset_ += end + 1;
}

TJournalDay TStationJournal::Day(const std::string& Day) const {
    const auto found = Days_.find(Day);
    if (found == Days_.end())
        return {};
    TJournalDay day = found->second.Counts;
    std::vector<double> times = found->second.Times;
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        const size_t mid = times.size() / 2;
        // Times 2, 4, 6, 10 give mid 2 and a median of (4 + 6) / 2 = 5.
        day.MedianSeconds = times.size() % 2 == 1 ? times[mid] : (times[mid - 1] + times[mid]) / 2;
    }
    return day;
}
