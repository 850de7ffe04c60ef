#pragma once
// What the journal's tests share: a record like a real run's, a journal read back with
// its warnings, and the check of what two writers at once left.
#include "Journal.h"

#include <gtest/gtest.h>

#include <string>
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
