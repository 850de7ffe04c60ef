// The run journal on Linux: lines written by processes at once, the locks that keep
// them apart, a line the disk took only in part, private folders, the XDG state
// directory, local times. What every system shares is in JournalLineTest.cpp.
#include "Journal.h"
#include "Child.h"
#include "JournalSamples.h"
#include "JournalSystem.h"
#include "RuntimeDir.h"
#include "ThreadState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A call into the journal on a thread of its own, and where it got to.
class TJournalCall {
public:
    explicit TJournalCall(std::function<bool()> Call)
        : Thread([this, Call = std::move(Call)] {
              Tid = gettid();
              Result = Call();
              Returned = true;
          }) {}
    ~TJournalCall() {
        if (Thread.joinable())
            Thread.join();
    }
    TJournalCall(const TJournalCall&) = delete;
    TJournalCall& operator=(const TJournalCall&) = delete;

    // Waits until the call sleeps in flock or has returned, and says which: "flock
    // LOCK_EX", "flock LOCK_SH" or "returned". It needs no time beyond being run; the
    // guard only ends a wait for a call that hangs elsewhere.
    std::string AsleepInFlockOrReturned() const {
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            if (Returned)
                return "returned";
            if (const pid_t tid = Tid; tid != 0) {
                const TSleepingCall call = SleepingCall(tid);
                if (call.Number == SYS_flock)
                    return call.Arg[1] == LOCK_EX   ? "flock LOCK_EX"
                           : call.Arg[1] == LOCK_SH ? "flock LOCK_SH"
                                                    : "flock " + std::to_string(call.Arg[1]);
            }
            if (std::chrono::steady_clock::now() >= guard)
                return "neither within the guard";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    bool Join() {
        Thread.join();
        return Result;
    }

private:
    std::atomic<pid_t> Tid{0};
    std::atomic<bool> Returned{false};
    bool Result = false; // written by the thread before Returned, read after the join
    std::thread Thread;  // last: it starts once the members above are made
};

} // namespace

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

// The locks, each met by another program's lock on the journal (here a descriptor of the
// test's own: flock locks of two open files exclude each other in one process too). A
// writer's exclusive lock waits for a reader's shared one and for another writer's;
// a reader waits for the writer that is in the middle of a line, and gets the line
// whole once it is; readers do not wait for each other. Each call is seen asleep in
// flock while the other lock is held, so a call without its lock (or with the wrong
// one) returns first and fails its row.
TEST(RunJournal, WritersAndReadersWaitForTheLocksThatExcludeThem) {
    enum class Who { Writer, Reader };
    struct Row {
        const char* Name;
        int Held;      // the lock the other program holds
        bool HalfLine; // it is in the middle of writing a line
        Who Call;
        const char* Sees; // what the call does while that lock is held
    };
    const Row rows[] = {
        {"a writer waits for a reader", LOCK_SH, false, Who::Writer, "flock LOCK_EX"},
        {"a writer waits for a writer", LOCK_EX, false, Who::Writer, "flock LOCK_EX"},
        {"a reader waits for a writer's line to be whole", LOCK_EX, true, Who::Reader,
         "flock LOCK_SH"},
        {"readers share", LOCK_SH, false, Who::Reader, "returned"},
    };
    const std::string line = RecordLine(SampleRecord());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const TTempDir dir;
        const std::string path = dir.Path + "/runs.jsonl";
        ASSERT_TRUE(AppendRecord(path, SampleRecord()));
        const int other = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(other, 0);
        ASSERT_EQ(flock(other, row.Held), 0);
        if (row.HalfLine) {
            ASSERT_EQ(write(other, line.data(), line.size() / 2), ssize_t(line.size() / 2));
        }
        TRead read;
        TJournalCall call([&] {
            if (row.Call == Who::Writer)
                return AppendRecord(path, SampleRecord());
            read = Read(path);
            return read.Ok;
        });
        EXPECT_EQ(call.AsleepInFlockOrReturned(), row.Sees);
        if (row.HalfLine) {
            const size_t rest = line.size() - line.size() / 2;
            ASSERT_EQ(write(other, line.data() + line.size() / 2, rest), ssize_t(rest));
        }
        close(other); // its lock goes with it
        EXPECT_TRUE(call.Join());
        const TRead after = Read(path);
        EXPECT_TRUE(after.Warnings.empty()) << after.Warnings.front();
        EXPECT_EQ(after.Records.size(), row.Call == Who::Writer || row.HalfLine ? 2u : 1u);
        if (row.Call == Who::Reader) {
            EXPECT_TRUE(read.Warnings.empty()) << read.Warnings.front();
            EXPECT_EQ(read.Records.size(), after.Records.size());
        }
    }
}

// A line that the disk takes only in part (here the file size limit cuts it off, as a
// full disk would) is taken back under the writer's lock: the journal is left as it was,
// with no half line for the next writer to step over.
TEST(RunJournal, ALineWrittenOnlyInPartIsTakenBack) {
    const TTempDir dir;
    const std::string path = dir.Path + "/runs.jsonl";
    const std::string said = dir.Path + "/error";
    ASSERT_TRUE(AppendRecord(path, SampleRecord()));
    const std::string before = ReadWholeFile(path);
    // In a child of its own: the limit and the signal it raises are the process's.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN); // a write past the limit is cut short instead
        const rlimit limit{before.size() + 100, before.size() + 100};
        std::string error;
        const bool written = setrlimit(RLIMIT_FSIZE, &limit) == 0 &&
                             journal_system::AppendLine(path, RecordLine(SampleRecord()), error);
        std::ofstream(said) << error;
        _exit(written ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the line went whole";
    const std::string error = ReadWholeFile(said);
    EXPECT_NE(error.find("only part of the line went"), std::string::npos) << error;
    EXPECT_EQ(error.find("could not be taken back"), std::string::npos) << error;
    EXPECT_EQ(ReadWholeFile(path), before);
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

// Local times carry their UTC offset (the rows are every system's).
TEST(RunJournal, TimesCarryTheirUtcOffset) {
    const char* old = std::getenv("TZ");
    const std::string saved = old != nullptr ? old : "";
    ExpectLocalTimesCarryTheirUtcOffset([&](const char* Tz) {
        if (Tz != nullptr)
            setenv("TZ", Tz, 1);
        else if (old != nullptr)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    });
}
