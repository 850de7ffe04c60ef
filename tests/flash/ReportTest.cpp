// doz-flash --report: every field of the CSV in quotes, so that no name from outside (a
// USB string, a registry name, a foreign journal line) starts another cell, and no cell
// that a spreadsheet would run as a formula; in the CSV and the table alike, no such name
// starts a line or reaches the terminal with its control characters.
#include "Report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

const std::string Header =
    R"("day","adapter","programmed","failed","stopped","no_adapter","median_seconds")"
    "\r\n";

// The CSV of one row with this day and adapter, 2 programmed and 1 failed in 55 s.
std::string CsvOf(const std::string& Day, const std::string& Adapter) {
    TReportRow row;
    row.Day = Day;
    row.Adapter = Adapter;
    row.Programmed = 2;
    row.Failed = 1;
    row.MedianSeconds = 55;
    return ReportCsv({row});
}

} // namespace

TEST(ReportCsv, QuotesEveryFieldShowsControlCharactersAsEscapesAndDisarmsFormulas) {
    const struct {
        const char* Adapter;
        const char* Cell;
    } rows[] = {
        {"T1", R"("T1")"},
        {"/dev/ttyUSB0", R"("/dev/ttyUSB0")"},
        {"B,2", R"("B,2")"},
        {R"(say "hi")", R"("say ""hi""")"},
        {"two\r\nlines", R"("two\r\nlines")"},
        {"\x1b]0;title\x07\x1b[2J", R"("\x1b]0;title\x07\x1b[2J")"},
        {"not UTF-8 \xff, UTF-8 №", R"("not UTF-8 \xff, UTF-8 №")"},
        {R"(=HYPERLINK("http://example.com","x"))",
         R"c("'=HYPERLINK(""http://example.com"",""x"")")c"},
        {"+1", R"("'+1")"},
        {"-2+3", R"("'-2+3")"},
        {"@SUM(A1:A9)", R"c("'@SUM(A1:A9)")c"},
        {"\t=1", R"("\t=1")"}, // an escape in front: no formula
        {"\r=1", R"("\r=1")"},
        {"A=1", R"("A=1")"},
        {"-", R"("-")"}, // the report's own word for no adapter: no formula
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Adapter);
        EXPECT_EQ(CsvOf("2026-03-01", row.Adapter),
                  Header + R"("2026-03-01",)" + row.Cell + R"(,"2","1","0","0","55.000")" + "\r\n");
    }
}

// The day comes from the journal line too: a damaged or foreign one may hold anything.
TEST(ReportCsv, QuotesAndDisarmsTheDayToo) {
    EXPECT_EQ(CsvOf(R"(=1+1,"x)", "T1"),
              Header + R"("'=1+1,""x","T1","2","1","0","0","55.000")" + "\r\n");
}

// The table for people: one line per row whatever the journal's fields hold.
TEST(ReportTable, ShowsTheDayAndTheAdapterWithTheirControlCharactersAsEscapes) {
    TReportRow row;
    row.Day = "2026-03\r\x1b[K";
    row.Adapter = "S1\nT9: 04:00:00 programmed in 0:01";
    row.Programmed = 1;
    row.MedianSeconds = 61;
    const std::string table = ReportTable({row});
    EXPECT_EQ(table.find(row.Adapter), std::string::npos) << table;
    EXPECT_NE(table.find(R"(2026-03\r\x1b[K  S1\nT9: 04:00:00 programmed in 0:01  )"),
              std::string::npos)
        << table;
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2) << table; // heading, row
}
