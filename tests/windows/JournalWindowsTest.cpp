// The journal's Windows parts: the locks that keep writers and readers apart, its place
// under %LOCALAPPDATA% and local times with their offset. What every system shares
// (writers at once, damaged lines, a journal that cannot be written) runs here too, from
// tests/journal/JournalLineTest.cpp.
#include "Journal.h"
#include "JournalSamples.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>

namespace {

using std::chrono::steady_clock;

// How long Call takes on a thread of its own (as the rows below start theirs) while
// nothing holds the journal: the longest of three.
steady_clock::duration Unhindered(const std::function<bool()>& Call) {
    steady_clock::duration longest{};
    for (int i = 0; i < 3; ++i) {
        const auto start = steady_clock::now();
        std::async(std::launch::async, Call).get();
        longest = std::max(longest, steady_clock::now() - start);
    }
    return longest;
}

} // namespace

// The locks, each met by another program's LockFileEx on the journal (here a handle of
// the test's own: the locks of two handles exclude each other in one process too). A
// writer's exclusive lock waits for a reader's shared one and for another writer's; a
// reader waits for the writer that is in the middle of a line, and gets the line whole
// once it is; readers do not wait for each other. Neither wine nor the system says that
// a thread sleeps in LockFileEx, so a waiting call is one that has not returned within
// 20 times the longest of three unhindered calls measured just before, thread start
// included: a call without its lock returns within that unless the machine stalls it
// twentyfold, and a call with its lock cannot return, however long the window.
TEST(WinJournal, WritersAndReadersWaitForTheLocksThatExcludeThem) {
    struct Row {
        const char* Name;
        DWORD Held;    // the lock the other program holds: LOCKFILE_EXCLUSIVE_LOCK or 0
        bool HalfLine; // it is in the middle of writing a line
        bool Writer;   // the call is a writer's, else a reader's
        bool Waits;
    };
    const Row rows[] = {
        {"a writer waits for a reader", 0, false, true, true},
        {"a writer waits for a writer", LOCKFILE_EXCLUSIVE_LOCK, false, true, true},
        {"a reader waits for a writer's line to be whole", LOCKFILE_EXCLUSIVE_LOCK, true, false,
         true},
        {"readers share", 0, false, false, false},
    };
    const std::string line = RecordLine(SampleRecord());
    const size_t half = line.size() / 2;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const TFolder folder;
        const std::string path = folder.File("runs.jsonl");
        // The journal starts with the three lines of the measurement.
        const auto window =
            20 * std::max(Unhindered([&] { return AppendRecord(path, SampleRecord()); }),
                          Unhindered([&] { return Read(path).Ok; }));
        const size_t lines = 3;
        const HANDLE other = CreateFileA(path.c_str(), FILE_APPEND_DATA | GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        OVERLAPPED whole{};
        ASSERT_NE(LockFileEx(other, row.Held, 0, MAXDWORD, MAXDWORD, &whole), 0);
        DWORD written = 0;
        if (row.HalfLine) {
            ASSERT_NE(WriteFile(other, line.data(), DWORD(half), &written, nullptr), 0);
        }
        TRead read;
        std::future<bool> call = std::async(std::launch::async, [&] {
            if (row.Writer)
                return AppendRecord(path, SampleRecord());
            read = Read(path);
            return read.Ok;
        });
        // A call that does not wait needs no time beyond being run: 60 s only guard it.
        const bool returned = call.wait_for(row.Waits ? window : std::chrono::seconds(60)) ==
                              std::future_status::ready;
        EXPECT_EQ(returned, !row.Waits)
            << (returned ? "returned while the other lock was held" : "waits for it");
        if (row.HalfLine) {
            ASSERT_NE(
                WriteFile(other, line.data() + half, DWORD(line.size() - half), &written, nullptr),
                0);
        }
        UnlockFileEx(other, 0, MAXDWORD, MAXDWORD, &whole);
        CloseHandle(other);
        EXPECT_TRUE(call.get());
        const TRead after = Read(path);
        EXPECT_TRUE(after.Warnings.empty()) << after.Warnings.front();
        EXPECT_EQ(after.Records.size(), row.Writer || row.HalfLine ? lines + 1 : lines);
        if (!row.Writer) {
            EXPECT_TRUE(read.Warnings.empty()) << read.Warnings.front();
            EXPECT_EQ(read.Records.size(), after.Records.size());
        }
    }
}

// The default journal is %LOCALAPPDATA%\doz-programmer\runs.jsonl; its folder is made by
// the first line.
TEST(WinJournal, TheDefaultJournalLivesUnderLocalAppData) {
    const TFolder base;
    wchar_t old[MAX_PATH] = {};
    const DWORD oldLength = GetEnvironmentVariableW(L"LOCALAPPDATA", old, MAX_PATH);
    ASSERT_NE(SetEnvironmentVariableW(L"LOCALAPPDATA", base.Path.wstring().c_str()), 0);
    const std::string path = DefaultJournalPath();
    EXPECT_EQ(path, base.Path.string() + "\\doz-programmer\\runs.jsonl");
    EXPECT_TRUE(AppendRecord(path, SampleRecord()));
    EXPECT_EQ(Read(path).Records.size(), 1u);
    SetEnvironmentVariableW(L"LOCALAPPDATA", oldLength > 0 ? old : nullptr);
}

// Local times carry their UTC offset (the rows are every system's), from the C runtime's
// local time.
TEST(WinJournal, TimesCarryTheirUtcOffset) {
    ExpectLocalTimesCarryTheirUtcOffset([](const char* Tz) {
        _putenv_s("TZ", Tz != nullptr ? Tz : "");
        _tzset();
    });
}
