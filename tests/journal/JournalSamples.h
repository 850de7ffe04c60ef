#pragma once
// What the journal's tests share: a record like a real run's, a folder of their own, a
// journal read back with its warnings, the check of what two writers at once left, and
// the local times to expect in other time zones.
#include "Journal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

inline TRunRecord SampleRecord() {
    TRunRecord r;
    r.Start = "2026-12-15T16:32:08.123+01:00";
    r.End = "2026-12-15T16:33:05.456+01:00";
    r.Host = "bench-3";
    r.FrontEnd = "doz-flash";
    r.Version = "1.0";
    r.AdapterDescription = "Orvane USB adapter";
    r.SerialNumber = "A1B2C3";
    r.Device = "/dev/ttyUSB0";
    r.ImageRelease = "P.54";
    r.ImageSha256 = "52ecab176669566eee6fa521c3b1bc004d588aec3a0dc922974f1b7f360c1853";
    r.ImageStandIn = true;
    r.Result = std::string(ResultSuccess);
    r.BlocksSent = 6660;
    r.Resends = 4;
    r.Misses = 1;
    r.Rewinds = 1;
    r.Refusals = 2;
    r.LateReplies = 1;
    r.Seconds = 57.333;
    return r;
}

// A fresh folder under the system's temporary folder, removed with all it holds.
struct TFolder {
    std::filesystem::path Path;
    TFolder() {
        Path = std::filesystem::temp_directory_path() /
               ("doz-journal-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(Path);
    }
    ~TFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(Path, ignored);
    }
    TFolder(const TFolder&) = delete;
    TFolder& operator=(const TFolder&) = delete;
    std::string File(const std::string& Name) const { return (Path / Name).string(); }
};

struct TRead {
    bool Ok = false;
    std::vector<TRunRecord> Records;
    std::vector<std::string> Warnings;
};

inline TRead Read(const std::string& Path) {
    TRead r;
    std::string error;
    r.Ok = ReadJournal(
        Path, r.Records, [&](const std::string& w) { r.Warnings.push_back(w); }, error);
    return r;
}

// Two writers each appended Lines records, writer N with Host "writer-N", BlocksSent
// counting 0, 1, ... and a Device of PaddingSize bytes (long lines, so that a torn write
// would show): every line must read back whole, in each writer's order.
inline void ExpectEveryLineOfTwoWritersWhole(const std::string& Path, int64_t Lines,
                                             size_t PaddingSize) {
    const TRead read = Read(Path);
    ASSERT_TRUE(read.Ok);
    EXPECT_TRUE(read.Warnings.empty()) << read.Warnings.front();
    ASSERT_EQ(read.Records.size(), 2u * static_cast<size_t>(Lines));
    int64_t next[2] = {0, 0};
    for (const TRunRecord& record : read.Records) {
        const int writer = record.Host == "writer-1" ? 1 : 0;
        EXPECT_EQ(record.BlocksSent, next[writer]++);
        EXPECT_EQ(record.Device.size(), PaddingSize);
    }
    EXPECT_EQ(next[0], Lines);
    EXPECT_EQ(next[1], Lines);
}

// ISO 8601 with the local offset, east and west of UTC and on the half hour.
// SetTimeZone(TZ) makes the C runtime's local time that of the POSIX TZ value (whose
// sign is the other way round), each system in its own way; nullptr puts back the one
// the process had.
inline void
ExpectLocalTimesCarryTheirUtcOffset(const std::function<void(const char*)>& SetTimeZone) {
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
        SetTimeZone(row.Tz);
        EXPECT_EQ(IsoLocalTime(time), row.Text);
    }
    SetTimeZone(nullptr);
}
