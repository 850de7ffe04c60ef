#pragma once
// The journal of programming runs: one JSON object per line in a file that any number
// of programs append to at once. It knows records, files and JSON; what a run is and
// who shows it belong to the front ends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What one run leaves in the journal.
struct TRunRecord {
    std::string Start, End; // ISO 8601 local time with its UTC offset
    std::string Host;
    std::string FrontEnd; // the program: "doz-programmer", "doz-flash"
    std::string Version;
    std::string AdapterDescription;
    std::string SerialNumber; // empty when the adapter has none or is not known
    std::string Device;       // the device path; empty when not known
    std::string ImageRelease;
    std::string ImageSha256; // of the 64 KiB image built in
    bool ImageStandIn = false;
    std::string Result; // one of the Result* words below
    int64_t BlocksSent = 0;
    int64_t Resends = 0;
    int64_t Misses = 0;
    int64_t Rewinds = 0;
    int64_t Refusals = 0;
    int64_t LateReplies = 0;
    double Seconds = 0; // from the start to the end
};

inline constexpr std::string_view ResultSuccess = "success";
inline constexpr std::string_view ResultFailure = "failure";
inline constexpr std::string_view ResultStopped = "stopped";
inline constexpr std::string_view ResultNoAdapter = "no adapter";

// The value of every line's "journal" member: a reader takes lines that carry it and
// leaves others (a foreign line) alone.
inline constexpr std::string_view JournalFormat = "doz-programmer runs 1";

// The local time of Time as ISO 8601 with milliseconds and the UTC offset,
// e.g. "2026-12-15T16:32:08.123+01:00".
std::string IsoLocalTime(std::chrono::system_clock::time_point Time);

// Linux: $XDG_STATE_HOME/doz-programmer/runs.jsonl; without an absolute XDG_STATE_HOME,
// ~/.local/state stands for it. Windows: %LOCALAPPDATA%\doz-programmer\runs.jsonl.
// Empty when not even the home (or local application data) folder is known.
std::string DefaultJournalPath();

// This computer's name, as a journal line names it; empty when it cannot be had.
std::string HostName();

// One record as its journal line, the newline included.
std::string RecordLine(const TRunRecord& Record);

// The record of one line (without its newline); nullopt, with the reason in Why, for a
// line that is not JSON (a damaged one) or not one of ours (a foreign one).
std::optional<TRunRecord> ParseRecordLine(std::string_view Line, std::string& Why);

// Appends Record's line to the journal at Path: one write in append mode under an
// exclusive lock on the file (flock and O_APPEND on Linux, LockFileEx and
// FILE_APPEND_DATA on Windows), then a flush to the disk, so lines of programs that write
// at once never mix and a crash leaves every earlier line whole. Missing directories are
// made (on Linux with mode 0700). False when the line could not be written whole; the
// first such failure in the process is said on standard error (later ones are not).
bool AppendRecord(const std::string& Path, const TRunRecord& Record);

// Every record in the journal at Path, in file order. Lines that are damaged or not
// ours are skipped, each told to Warn with its line number. A journal that does not
// exist yet holds no runs (Missing, when given, is set). False, with the reason in
// Error, only when the file exists but cannot be read.
bool ReadJournal(const std::string& Path, std::vector<TRunRecord>& Records,
                 const std::function<void(const std::string&)>& Warn, std::string& Error,
                 bool* Missing = nullptr);
