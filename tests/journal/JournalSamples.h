#pragma once
// What the journal's tests share: a record like a real run's, and a journal read back
// with its warnings.
#include "Journal.h"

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
