// The run journal on real files: lines written by processes at once, lines damaged by
// a crash or written by someone else, a journal that cannot be written.
#include "Journal.h"
#include "RuntimeDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TRunRecord SampleRecord() {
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

void Spit(const std::string& Path, const std::string& Text) {
    std::ofstream(Path, std::ios::binary | std::ios::app) << Text;
}

struct TRead {
    bool Ok = false;
    std::vector<TRunRecord> Records;
    std::vector<std::string> Warnings;
};

TRead Read(const std::string& Path) {
    TRead r;
    std::string error;
    r.Ok = ReadJournal(
        Path, r.Records, [&](const std::string& w) { r.Warnings.push_back(w); }, error);
    return r;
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

// Two processes append at once, each line far longer than a pipe's atomic write: every
// line of the journal is whole and parses, and each process's lines are all there, in
// its own order.
TEST(RunJournal, TwoProcessesAppendingAtOnceNeverMixTheirLines) {
    constexpr int Lines = 200;
    const TTempDir dir;
    const std::string path = dir.Path + "/runs.jsonl";
    const std::string padding(20000, 'x');
    // Both start writing together: each waits for the parent's go on a pipe.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            close(go[1]);
            char byte = 0;
            (void)!read(go[0], &byte, 1);
            bool ok = true;
            for (int i = 0; i < Lines; ++i) {
                TRunRecord record = SampleRecord();
                record.Host = "writer-" + std::to_string(c);
                record.Device = padding;
                record.BlocksSent = i;
                ok = AppendRecord(path, record) && ok;
            }
            _exit(ok ? 0 : 1);
        }
    }
    close(go[0]);
    close(go[1]); // the go: both reads return
    for (const pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const TRead read = Read(path);
    ASSERT_TRUE(read.Ok);
    EXPECT_TRUE(read.Warnings.empty()) << read.Warnings.front();
    ASSERT_EQ(read.Records.size(), 2u * Lines);
    int64_t next[2] = {0, 0};
    for (const TRunRecord& record : read.Records) {
        const int writer = record.Host == "writer-1" ? 1 : 0;
        EXPECT_EQ(record.BlocksSent, next[writer]++);
        EXPECT_EQ(record.Device.size(), padding.size());
    }
    EXPECT_EQ(next[0], Lines);
    EXPECT_EQ(next[1], Lines);
}

// A reader never fails on a line: a damaged one (cut off by a crash, or garbage) and a
// foreign one (JSON of another program, or no object) are skipped with a warning that
// names the line, and the records around them are read.
TEST(RunJournal, AReaderSkipsDamagedAndForeignLinesWithAWarning) {
    const TTempDir dir;
    const std::string path = dir.Path + "/runs.jsonl";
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
        {"ours without a result", "{\"journal\":\"doz-programmer runs 1\",\"start\":\"x\"}\n",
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
    const TTempDir dir;
    const std::string path = dir.Path + "/runs.jsonl";
    const std::string good = RecordLine(SampleRecord());
    Spit(path, good + good.substr(0, 40));
    ASSERT_TRUE(AppendRecord(path, SampleRecord()));
    const TRead read = Read(path);
    EXPECT_EQ(read.Records.size(), 2u);
    ASSERT_EQ(read.Warnings.size(), 1u);
    EXPECT_EQ(read.Warnings[0].rfind("line 2:", 0), 0u) << read.Warnings[0];
}

// The missing folders of the journal are made private (0700); a journal that cannot be
// written (here its folder is a file) is said once on standard error, however many runs
// try, and AppendRecord says false so that the caller may go on.
TEST(RunJournal, MakesItsFoldersPrivateAndSaysAnUnwritableJournalOnce) {
    const TTempDir dir;
    const std::string path = dir.Path + "/a/b/runs.jsonl";
    ASSERT_TRUE(AppendRecord(path, SampleRecord()));
    for (const std::string& folder : {dir.Path + "/a", dir.Path + "/a/b"}) {
        struct stat st {};
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }

    const std::string blocked = path + "/runs.jsonl"; // "runs.jsonl" is a file
    testing::internal::CaptureStderr();
    const bool first = AppendRecord(blocked, SampleRecord());
    const bool second = AppendRecord(blocked, SampleRecord());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(blocked), std::string::npos) << said;
    EXPECT_EQ(Read(path).Records.size(), 1u);
}

// The journal's place follows the XDG base directory rules: an absolute XDG_STATE_HOME,
// else ~/.local/state (a relative or empty XDG_STATE_HOME is ignored).
TEST(RunJournal, DefaultPathFollowsXdgStateHome) {
    struct Row {
        const char* State; // nullptr: unset
        const char* Home;
        std::string Path;
    };
    const Row rows[] = {
        {"/var/st", "/home/ann", "/var/st/doz-programmer/runs.jsonl"},
        {nullptr, "/home/ann", "/home/ann/.local/state/doz-programmer/runs.jsonl"},
        {"", "/home/ann", "/home/ann/.local/state/doz-programmer/runs.jsonl"},
        {"relative/st", "/home/ann", "/home/ann/.local/state/doz-programmer/runs.jsonl"},
    };
    const TScopedRuntimeDir keep; // puts XDG_STATE_HOME back afterwards
    const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.State != nullptr ? row.State : "(unset)");
        if (row.State != nullptr)
            setenv("XDG_STATE_HOME", row.State, 1);
        else
            unsetenv("XDG_STATE_HOME");
        setenv("HOME", row.Home, 1);
        EXPECT_EQ(DefaultJournalPath(), row.Path);
    }
    setenv("HOME", home.c_str(), 1);
}

// ISO 8601 with the local offset, east and west of UTC and on the half hour.
TEST(RunJournal, TimesCarryTheirUtcOffset) {
    struct Row {
        const char* Tz; // POSIX TZ: the sign is the other way round
        const char* Text;
    };
    const Row rows[] = {
        {"UTC0", "1970-01-02T00:00:00.250+00:00"},
        {"XXX-3", "1970-01-02T03:00:00.250+03:00"},
        {"XXX+5:30", "1970-01-01T18:30:00.250-05:30"},
    };
    const char* old = std::getenv("TZ");
    const std::string saved = old != nullptr ? old : "";
    const auto time = std::chrono::system_clock::time_point(std::chrono::hours(24) +
                                                            std::chrono::milliseconds(250));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Tz);
        setenv("TZ", row.Tz, 1);
        tzset();
        EXPECT_EQ(IsoLocalTime(time), row.Text);
    }
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
