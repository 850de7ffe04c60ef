// doz-flash --report --csv: every field in quotes, so that no name from outside (a USB
// string, a registry name, a foreign journal line) starts another cell, and no cell that
// a spreadsheet would run as a formula.
#include "Report.h"

#include <gtest/gtest.h>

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

TEST(ReportCsv, QuotesEveryFieldAndDisarmsCellsThatSpreadsheetsRunAsFormulas) {
    const struct {
        const char* Adapter;
        const char* Cell;
    } rows[] = {
        {"T1", R"("T1")"},
        {"/dev/ttyUSB0", R"("/dev/ttyUSB0")"},
        {"B,2", R"("B,2")"},
        {R"(say "hi")", R"("say ""hi""")"},
        {"two\r\nlines", "\"two\r\nlines\""},
        {R"(=HYPERLINK("http://example.com","x"))",
         R"c("'=HYPERLINK(""http://example.com"",""x"")")c"},
        {"+1", R"("'+1")"},
        {"-2+3", R"("'-2+3")"},
        {"@SUM(A1:A9)", R"c("'@SUM(A1:A9)")c"},
        {"\t=1", "\"'\t=1\""},
        {"\r=1", "\"'\r=1\""},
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
