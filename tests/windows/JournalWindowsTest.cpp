// The journal's Windows parts: its place under %LOCALAPPDATA% and local times with their
// offset. What every system shares (writers at once, damaged lines, a journal that
// cannot be written) runs here too, from tests/journal/JournalLineTest.cpp.
#include "Journal.h"
#include "JournalSamples.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>

// The default journal is %LOCALAPPDATA%\doz-programmer\runs.jsonl; its folder is made by
// the first line.
TEST(WinJournal, TheDefaultJournalLivesUnderLocalAppData) {
    const std::filesystem::path base = std::filesystem::temp_directory_path() /
                                       ("doz-appdata-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(base);
    wchar_t old[MAX_PATH] = {};
    const DWORD oldLength = GetEnvironmentVariableW(L"LOCALAPPDATA", old, MAX_PATH);
    ASSERT_NE(SetEnvironmentVariableW(L"LOCALAPPDATA", base.wstring().c_str()), 0);
    const std::string path = DefaultJournalPath();
    EXPECT_EQ(path, base.string() + "\\doz-programmer\\runs.jsonl");
    EXPECT_TRUE(AppendRecord(path, SampleRecord()));
    EXPECT_EQ(Read(path).Records.size(), 1u);
    SetEnvironmentVariableW(L"LOCALAPPDATA", oldLength > 0 ? old : nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
}

// ISO 8601 with the local offset, east and west of UTC and on the half hour, from the C
// runtime's local time (TZ as it reads it: the sign is the other way round).
TEST(WinJournal, TimesCarryTheirUtcOffset) {
    struct Row {
        const char* Tz;
        const char* Text;
    };
    const Row rows[] = {
        {"UTC0", "1970-01-02T00:00:00.250+00:00"},
        {"XXX-3", "1970-01-02T03:00:00.250+03:00"},
        {"XXX+5:30", "1970-01-01T18:30:00.250-05:30"},
    };
    const auto time = std::chrono::system_clock::time_point(std::chrono::hours(24) +
                                                            std::chrono::milliseconds(250));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Tz);
        _putenv_s("TZ", row.Tz);
        _tzset();
        EXPECT_EQ(IsoLocalTime(time), row.Text);
    }
    _putenv_s("TZ", "");
    _tzset();
}
