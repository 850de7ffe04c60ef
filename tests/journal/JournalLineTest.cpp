// The journal as every system keeps it (these run on Linux and, under wine, on Windows):
// a record's line and back, the lines earlier versions wrote, writers at once, lines
// damaged by a crash or written by someone else, a journal that cannot be written.
#include "Journal.h"
#include "JournalSamples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

void Spit(const std::string& Path, const std::string& Text) {
    std::ofstream(Path, std::ios::binary | std::ios::app) << Text;
}

} // namespace

// Every field survives the line, whatever bytes the outside texts hold: quotes,
// backslashes, control characters and line breaks are escaped, so the line stays one
// line; UTF-8 stays as it is; bytes that are not UTF-8 become U+FFFD, never a bad line.
TEST(RunJournal, ALineHoldsEveryFieldAndEscapesWhatTheOutsideTextsHold) {
    struct Row {
        const char* Name;
        std::string Serial;
        std::string ReadBack;
    };
    const Row rows[] = {
        {"plain", "A1B2C3", "A1B2C3"},
        {"quotes and backslash", "a\"b\\c", "a\"b\\c"},
        {"line breaks and control characters", "a\nb\r\x01\x1f\t", "a\nb\r\x01\x1f\t"},
        {"UTF-8", "Адаптер №1", "Адаптер №1"},
        {"not UTF-8", "ab\xff\xfe", "ab\xef\xbf\xbd\xef\xbf\xbd"},
        {"a JSON line inside", "{\"journal\":1}\n{", "{\"journal\":1}\n{"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TRunRecord record = SampleRecord();
        record.SerialNumber = row.Serial;
        record.Device = row.Serial;
        const std::string line = RecordLine(record);
        ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
        std::string why;
        const std::optional<TRunRecord> back =
            ParseRecordLine(std::string_view(line).substr(0, line.size() - 1), why);
        ASSERT_TRUE(back.has_value()) << why;
        EXPECT_EQ(back->SerialNumber, row.ReadBack);
        EXPECT_EQ(back->Device, row.ReadBack);
        const TRunRecord want = SampleRecord();
        EXPECT_EQ(back->Start, want.Start);
        EXPECT_EQ(back->End, want.End);
        EXPECT_EQ(back->Host, want.Host);
        EXPECT_EQ(back->FrontEnd, want.FrontEnd);
        EXPECT_EQ(back->Version, want.Version);
        EXPECT_EQ(back->AdapterDescription, want.AdapterDescription);
        EXPECT_EQ(back->ImageRelease, want.ImageRelease);
        EXPECT_EQ(back->ImageSha256, want.ImageSha256);
        EXPECT_EQ(back->ImageStandIn, want.ImageStandIn);
        EXPECT_EQ(back->Result, want.Result);
        EXPECT_EQ(back->BlocksSent, want.BlocksSent);
        EXPECT_EQ(back->Resends, want.Resends);
        EXPECT_EQ(back->Misses, want.Misses);
        EXPECT_EQ(back->Rewinds, want.Rewinds);
        EXPECT_EQ(back->Refusals, want.Refusals);
        EXPECT_EQ(back->LateReplies, want.LateReplies);
        EXPECT_DOUBLE_EQ(back->Seconds, want.Seconds);
    }
}

// The lines stay byte for byte what the journal wrote before it shared its JSON between
// systems (these were written by that version): members in name order, the same
// escapes, U+FFFD for each byte that is not UTF-8, whole seconds without a fraction.
// So journals already kept read as they did, and tools that compare lines see no change.
TEST(RunJournal, LinesAreTheOnesEarlierVersionsWrote) {
    struct Row {
        const char* Name;
        TRunRecord Record;
        std::string Line;
    };
    TRunRecord odd = SampleRecord();
    odd.SerialNumber = std::string("q\"b\\s/\x01\x1f\x7f\t\n\r\b\f\0", 15);
    // Cyrillic, then a stray byte, a cut-off sequence, a surrogate, an overlong form, a
    // code point past U+10FFFF and a noncharacter (which is well formed).
    odd.Device = "Адаптер \xff\xe2\x82"
                 "A\xed\xa0\x80\xc0\x80\xf4\x90\x80\x80\xef\xbf\xbe";
    odd.Result = std::string(ResultNoAdapter);
    odd.ImageStandIn = false;
    odd.Seconds = 0;
    odd.BlocksSent = 0;
    const Row rows[] = {
        {"a clean run", SampleRecord(),
         "{\"adapter\":{\"description\":\"Orvane USB adapter\",\"device\":\"/dev/ttyUSB0\","
         "\"serial_number\":\"A1B2C3\"},\"blocks_sent\":6660,\"end\":\"2026-12-15T16:33:05.456+01:"
         "00\",\"front_end\":\"doz-flash\",\"host\":\"bench-3\",\"image\":{\"release\":\"P.54\","
         "\"sha256\":\"52ecab176669566eee6fa521c3b1bc004d588aec3a0dc922974f1b7f360c1853\","
         "\"stand_in\":true},\"journal\":\"doz-programmer runs 1\",\"late_replies\":1,"
         "\"misses\":1,\"refusals\":2,\"resends\":4,\"result\":\"success\",\"rewinds\":1,"
         "\"seconds\":57.333,\"start\":\"2026-12-15T16:32:08.123+01:00\",\"version\":\"1.0\"}\n"},
        {"odd texts, no adapter", odd,
         "{\"adapter\":{\"description\":\"Orvane USB adapter\",\"device\":\"\xd0\x90\xd0\xb4\xd0"
         "\xb0\xd0\xbf\xd1\x82\xd0\xb5\xd1\x80 \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
         "A\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbe\",\"serial_number\":\"q\\\"b\\\\s/\\u0001\\u001f"
         "\x7f\\t\\n\\r\\b\\f\\u0000\"},\"blocks_sent\":0,\"end\":\"2026-12-15T16:33:05.456+01:"
         "00\",\"front_end\":\"doz-flash\",\"host\":\"bench-3\",\"image\":{\"release\":\"P.54\","
         "\"sha256\":\"52ecab176669566eee6fa521c3b1bc004d588aec3a0dc922974f1b7f360c1853\","
         "\"stand_in\":false},\"journal\":\"doz-programmer runs 1\",\"late_replies\":1,"
         "\"misses\":1,\"refusals\":2,\"resends\":4,\"result\":\"no adapter\",\"rewinds\":1,"
         "\"seconds\":0,\"start\":\"2026-12-15T16:32:08.123+01:00\",\"version\":\"1.0\"}\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(RecordLine(row.Record), row.Line);
        std::string why;
        const std::optional<TRunRecord> back =
            ParseRecordLine(std::string_view(row.Line).substr(0, row.Line.size() - 1), why);
        ASSERT_TRUE(back.has_value()) << why;
        EXPECT_EQ(back->Result, row.Record.Result);
        EXPECT_EQ(back->ImageStandIn, row.Record.ImageStandIn);
        EXPECT_EQ(back->BlocksSent, row.Record.BlocksSent);
        EXPECT_DOUBLE_EQ(back->Seconds, row.Record.Seconds);
    }
    // The time in milliseconds, as the earlier version wrote it.
    const std::pair<double, const char*> times[] = {
        {57.0, "57"},         {0.001, "0.001"},         {0.0004, "0"},
        {59.9999, "60"},      {3600.5, "3600.5"},       {1234567.891, "1234567.891"},
        {100000.0, "100000"}, {12345678.0, "12345678"},
    };
    for (const auto& [seconds, text] : times) {
        SCOPED_TRACE(text);
        TRunRecord record = SampleRecord();
        record.Seconds = seconds;
        const std::string line = RecordLine(record);
        EXPECT_NE(line.find(std::string("\"seconds\":") + text + ","), std::string::npos) << line;
    }
}

// Two writers append at once, each with its own handle on the journal (as two programs
// have) and each line far longer than a pipe's atomic write: every line of the journal
// is whole and parses, and each writer's lines are all there, in its own order.
TEST(RunJournal, WritersAtOnceNeverMixTheirLines) {
    constexpr int Lines = 100;
    const TFolder folder;
    const std::string path = folder.File("runs.jsonl");
    const std::string padding(20000, 'x');
    bool ok[2] = {true, true};
    {
        std::vector<std::thread> writers;
        for (int w = 0; w < 2; ++w)
            writers.emplace_back([&, w] {
                for (int i = 0; i < Lines; ++i) {
                    TRunRecord record = SampleRecord();
                    record.Host = "writer-" + std::to_string(w);
                    record.Device = padding;
                    record.BlocksSent = i;
                    ok[w] = AppendRecord(path, record) && ok[w];
                }
            });
        for (std::thread& writer : writers)
            writer.join();
    }
    EXPECT_TRUE(ok[0] && ok[1]);
    ExpectEveryLineOfTwoWritersWhole(path, Lines, padding.size());
}

// A reader never fails on a line: a damaged one (cut off by a crash, or garbage) and a
// foreign one (JSON of another program, or no object) are skipped with a warning that
// names the line, and the records around them are read.
TEST(RunJournal, AReaderSkipsDamagedAndForeignLinesWithAWarning) {
    const TFolder folder;
    const std::string path = folder.File("runs.jsonl");
    const std::string good = RecordLine(SampleRecord());
    std::string otherJournal = good;
    otherJournal.replace(otherJournal.find("doz-programmer runs 1"), 21, "someone else's run 1");
    struct Row {
        const char* Name;
        std::string Line; // with its newline
        bool Skipped;
    };
    const std::vector<Row> rows = {
        {"ours", good, false},
        {"cut off", good.substr(0, good.size() / 2) + "\n", true},
        {"garbage", "\x01\x02\xff garbage\n", true},
        {"foreign object", "{\"event\":\"login\",\"user\":\"ann\"}\n", true},
        {"foreign journal", otherJournal, true},
        {"not an object", "[1,2,3]\n", true},
        {"nested deeper than any record", std::string(100000, '[') + "\n", true},
        {"a number beyond a double's range",
         "{\"journal\":\"doz-programmer runs 1\",\"seconds\":1e99999}\n", true},
        {"ours without a result", "{\"journal\":\"doz-programmer runs 1\",\"start\":\"x\"}\n",
         true},
        {"ours with a text for the seconds",
         "{\"journal\":\"doz-programmer runs 1\",\"start\":\"2026-12-15T16:32:08\","
         "\"result\":\"success\",\"seconds\":\"57\"}\n",
         true},
        {"empty line", "\n", false},
        {"ours again, with a CR", good.substr(0, good.size() - 1) + "\r\n", false},
    };
    for (const Row& row : rows)
        Spit(path, row.Line);
    const TRead read = Read(path);
    ASSERT_TRUE(read.Ok);
    EXPECT_EQ(read.Records.size(), 2u);
    std::vector<std::string> expected;
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].Skipped)
            expected.push_back("line " + std::to_string(i + 1) + ":");
    ASSERT_EQ(read.Warnings.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(read.Warnings[i]);
        EXPECT_EQ(read.Warnings[i].rfind(expected[i], 0), 0u);
        EXPECT_NE(read.Warnings[i].find("skipped"), std::string::npos);
    }
}

// A writer that died in the middle of its line left no newline: the next line starts a
// line of its own, so the broken one is all that is lost.
TEST(RunJournal, ALineAfterACrashedWritersHalfLineStaysWhole) {
    const TFolder folder;
    const std::string path = folder.File("runs.jsonl");
    const std::string good = RecordLine(SampleRecord());
    Spit(path, good + good.substr(0, 40));
    ASSERT_TRUE(AppendRecord(path, SampleRecord()));
    const TRead read = Read(path);
    EXPECT_EQ(read.Records.size(), 2u);
    ASSERT_EQ(read.Warnings.size(), 1u);
    EXPECT_EQ(read.Warnings[0].rfind("line 2:", 0), 0u) << read.Warnings[0];
}

// Missing folders are made; a journal that cannot be written (here its folder is a
// file) is said once on standard error, however many runs try, and AppendRecord says
// false so that the caller may go on; the journal that could be written keeps its line.
TEST(RunJournal, MakesItsFoldersAndSaysAnUnwritableJournalOnce) {
    const TFolder folder;
    const std::string path = (folder.Path / "a" / "b" / "runs.jsonl").string();
    ASSERT_TRUE(AppendRecord(path, SampleRecord()));
    const std::string blocked = (folder.Path / "a" / "b" / "runs.jsonl" / "runs.jsonl").string();
    testing::internal::CaptureStderr();
    const bool first = AppendRecord(blocked, SampleRecord());
    const bool second = AppendRecord(blocked, SampleRecord());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(blocked), std::string::npos) << said;
    EXPECT_NE(said.find("the run journal is not kept"), std::string::npos) << said;
    EXPECT_EQ(Read(path).Records.size(), 1u);
}
