// The run journal on Linux: lines written by processes at once, private folders, the
// XDG state directory, local times. What every system shares is in JournalLineTest.cpp.
#include "Journal.h"
#include "JournalSamples.h"
#include "RuntimeDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    ExpectEveryLineOfTwoWritersWhole(path, Lines, padding.size());
}

// The missing folders of the journal are made private (0700): a journal says what was
// programmed where and when.
TEST(RunJournal, MakesItsFoldersPrivate) {
    const TTempDir dir;
    const std::string path = dir.Path + "/a/b/runs.jsonl";
    ASSERT_TRUE(AppendRecord(path, SampleRecord()));
    for (const std::string& folder : {dir.Path + "/a", dir.Path + "/a/b"}) {
        struct stat st {};
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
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
