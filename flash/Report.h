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
    std::string Station; // the line's report: the station's name; empty in a journal's
    std::string Adapter;
    int64_t Programmed = 0;
    int64_t Failed = 0;
    int64_t Stopped = 0;
    int64_t NoAdapter = 0;
    double MedianSeconds = -1; // of the programmed runs; -1 when there is none
};

// One row per day and adapter, by day and then adapter; runs that started before Since
// (YYYY-MM-DD; empty: none) are left out. With Total, a last row "total" over them all.
// PerStation (the line's report): per day, station (each record's Host) and adapter.
std::vector<TReportRow> BuildReport(const std::vector<TRunRecord>& Records,
                                    const std::string& Since, bool Total, bool PerStation = false);

// The rows as a table for people (with the total) or as CSV (without it); PerStation adds
// the station's column after the day's.
std::string ReportTable(const std::vector<TReportRow>& Rows, bool PerStation = false);
std::string ReportCsv(const std::vector<TReportRow>& Rows, bool PerStation = false);

// Reads the journal Options name, prints the report and returns the exit status; each
// line skipped and a journal that cannot be read are said on standard error.
int Report(const TFlashOptions& Options);

// Prints the report of Records (the line's, read from its database) as Options ask, per
// station too, and returns the exit status.
int PrintLineReport(const std::vector<TRunRecord>& Records, const TFlashOptions& Options);
