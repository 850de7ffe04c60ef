// The Windows build keeps no journal yet: runs go on as they do without one, and the
// program says so once, as it says a journal that cannot be written.
#include "Journal.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <ctime>

namespace {

constexpr const char* NoJournal = "this build keeps no journal of runs (not yet on Windows)";

void SayOnce() {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        std::fprintf(stderr, "doz-flash: %s\n", NoJournal);
}

} // namespace

std::string IsoLocalTime(std::chrono::system_clock::time_point Time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(Time);
    std::tm local{};
    localtime_s(&local, &t);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

std::string DefaultJournalPath() {
    return {};
}

std::string HostName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    return GetComputerNameA(name, &size) != 0 ? std::string(name, size) : std::string();
}

std::string RecordLine(const TRunRecord&) {
    return {};
}

std::optional<TRunRecord> ParseRecordLine(std::string_view, std::string& Why) {
    Why = NoJournal;
    return std::nullopt;
}

bool AppendRecord(const std::string&, const TRunRecord&) {
    SayOnce();
    return false;
}

bool ReadJournal(const std::string&, std::vector<TRunRecord>&,
                 const std::function<void(const std::string&)>&, std::string& Error) {
    Error = NoJournal;
    return false;
}
