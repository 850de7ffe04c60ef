#include "Report.h"

#include "VisibleText.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string_view>
#include <utility>

namespace {

struct TTally {
    TReportRow Row;
    std::vector<double> Times; // of the programmed runs
};

double Median(std::vector<double> Values) {
    if (Values.empty())
        return -1;
    std::sort(Values.begin(), Values.end());
    const size_t mid = Values.size() / 2;
    return Values.size() % 2 == 1 ? Values[mid] : (Values[mid - 1] + Values[mid]) / 2;
}

void Count(TTally& Tally, const TRunRecord& Record) {
    if (Record.Result == ResultSuccess) {
        ++Tally.Row.Programmed;
        Tally.Times.push_back(Record.Seconds);
    } else if (Record.Result == ResultFailure) {
        ++Tally.Row.Failed;
    } else if (Record.Result == ResultStopped) {
        ++Tally.Row.Stopped;
    } else {
        ++Tally.Row.NoAdapter;
    }
}

// Seconds with one decimal, a point whatever the locale: the CSV's readers expect one.
std::string SecondsText(double Seconds, int Decimals) {
    if (Seconds < 0)
        return {};
    char text[32];
    const auto [end, ec] =
        std::to_chars(text, text + sizeof text, Seconds, std::chars_format::fixed, Decimals);
    return std::string(text, ec == std::errc() ? end : text);
}

// One field of RFC 4180, always in quotes (its quotes doubled), so that no comma or quote
// in a name from outside (a USB string, a registry name, a foreign journal line) can start
// another cell. Its control characters are shown as escapes, as on the console: the CSV
// is read by people too (on a terminal, in a spreadsheet), one record a line keeps it
// whole for line-based tools, and the exact bytes stay in the journal for any program
// that needs them. A text that a spreadsheet would take for a formula (one that begins
// with =, +, -, @; a tab or a carriage return in front is an escape by now) gets a '
// before it, as OWASP advises against CSV injection: the cell then shows the text. A lone
// "-", the report's word for no adapter, is no formula and stays as it is.
std::string CsvField(const std::string& Text) {
    const std::string shown = VisibleText(Text);
    std::string quoted = "\"";
    if (!shown.empty() && shown != "-" &&
        std::string_view("=+-@").find(shown[0]) != std::string_view::npos)
        quoted += '\'';
    for (const char c : shown) {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    return quoted + "\"";
}

} // namespace

std::vector<TReportRow> BuildReport(const std::vector<TRunRecord>& Records,
                                    const std::string& Since, bool Total) {
    std::map<std::pair<std::string, std::string>, TTally> tallies;
    TTally total;
    total.Row.Day = "total";
    for (const TRunRecord& record : Records) {
        const std::string day = record.Start.substr(0, 10);
        if (!Since.empty() && day < Since) // ISO dates sort as text
            continue;
        const std::string adapter = !record.SerialNumber.empty() ? record.SerialNumber
                                    : !record.Device.empty()     ? record.Device
                                                                 : "-";
        TTally& tally = tallies[{day, adapter}];
        tally.Row.Day = day;
        tally.Row.Adapter = adapter;
        Count(tally, record);
        Count(total, record);
    }
    std::vector<TReportRow> rows;
    for (auto& [key, tally] : tallies) {
        tally.Row.MedianSeconds = Median(std::move(tally.Times));
        rows.push_back(std::move(tally.Row));
    }
    if (Total) {
        total.Row.MedianSeconds = Median(std::move(total.Times));
        rows.push_back(std::move(total.Row));
    }
    return rows;
}

// The day and the adapter come from the journal, which other programs may write: shown
// with their control characters as escapes.
std::string ReportTable(const std::vector<TReportRow>& Rows) {
    size_t width = std::string("adapter").size();
    for (const TReportRow& row : Rows)
        width = std::max(width, VisibleText(row.Adapter).size());
    std::string text;
    const auto line = [&](const std::string& Day, const std::string& Adapter,
                          const std::string& Programmed, const std::string& Failed,
                          const std::string& Stopped, const std::string& NoAdapter,
                          const std::string& Median) {
        char buf[1024];
        std::snprintf(buf, sizeof buf, "%-10s  %-*s  %10s  %6s  %7s  %10s  %12s\n", Day.c_str(),
                      static_cast<int>(width), Adapter.c_str(), Programmed.c_str(), Failed.c_str(),
                      Stopped.c_str(), NoAdapter.c_str(), Median.c_str());
        text += buf;
    };
    line("day", "adapter", "programmed", "failed", "stopped", "no adapter", "median time");
    for (const TReportRow& row : Rows) {
        const std::string median = SecondsText(row.MedianSeconds, 1);
        line(VisibleText(row.Day), VisibleText(row.Adapter), std::to_string(row.Programmed),
             std::to_string(row.Failed), std::to_string(row.Stopped), std::to_string(row.NoAdapter),
             median.empty() ? "-" : median + " s");
    }
    return text;
}

std::string ReportCsv(const std::vector<TReportRow>& Rows) {
    std::string text;
    const auto line = [&text](std::initializer_list<std::string> Fields) {
        const char* separator = "";
        for (const std::string& field : Fields) {
            text += separator + CsvField(field);
            separator = ",";
        }
        text += "\r\n";
    };
    line({"day", "adapter", "programmed", "failed", "stopped", "no_adapter", "median_seconds"});
    for (const TReportRow& row : Rows)
        line({row.Day, row.Adapter, std::to_string(row.Programmed), std::to_string(row.Failed),
              std::to_string(row.Stopped), std::to_string(row.NoAdapter),
              SecondsText(row.MedianSeconds, 3)});
    return text;
}

int Report(const TFlashOptions& Options) {
    const std::string path =
        Options.JournalPath.empty() ? DefaultJournalPath() : Options.JournalPath;
    std::vector<TRunRecord> records;
    std::string error;
    bool missing = false;
    const bool read = ReadJournal(
        path, records,
        [&](const std::string& Warning) {
            std::fprintf(stderr, "doz-flash: %s: %s\n", path.c_str(), Warning.c_str());
        },
        error, &missing);
    if (!read) {
        std::fprintf(stderr, "doz-flash: %s\n", error.c_str());
        return ExitFailed;
    }
    // Nothing run yet is an empty report; the line names the file, should it be a typo.
    if (missing)
        std::fprintf(stderr, "doz-flash: no journal at %s yet: no runs to report\n", path.c_str());
    const std::vector<TReportRow> rows = BuildReport(records, Options.Since, !Options.Csv);
    const std::string text = Options.Csv ? ReportCsv(rows) : ReportTable(rows);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return ExitProgrammed;
}
