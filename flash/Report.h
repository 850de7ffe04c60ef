#pragma once
// doz-flash --report: what the journal says was programmed, per day and per adapter.
#include "FlashOptions.h"
#include "Journal.h"

#include <cstdint>
#include <string>
#include <vector>

// The runs of one day (the local date of their start) through one adapter (its serial
// number, else its device, else "-").
struct TReportRow {
    std::string Day;
    std::string Adapter;
    int64_t Programmed = 0;
    int64_t Failed = 0;
    int64_t Stopped = 0;
    int64_t NoAdapter = 0;
    double MedianSeconds = -1; // of the programmed runs; -1 when there is none
};

// One row per day and adapter, by day and then adapter; runs that started before Since
// (YYYY-MM-DD; empty: none) are left out. With Total, a last row "total" over them all.
std::vector<TReportRow> BuildReport(const std::vector<TRunRecord>& Records,
                                    const std::string& Since, bool Total);

// The rows as a table for people (with the total) or as CSV (without it).
std::string ReportTable(const std::vector<TReportRow>& Rows);
std::string ReportCsv(const std::vector<TReportRow>& Rows);

// Reads the journal Options name, prints the report and returns the exit status; each
// line skipped and a journal that cannot be read are said on standard error.
int Report(const TFlashOptions& Options);
