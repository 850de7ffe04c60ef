// A power cut right after the first run must not lose its journal: the file and each
// folder made for it reach the disk, the new ones through an fsync of their parent
// folder. This program watches fsync: its own definition stands in for the C library's
// (the journal's code is linked into it), notes which file or folder each call was for
// and makes the system call the library's would.
#include "Journal.h"
#include "JournalSamples.h"
#include "RuntimeDir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

std::mutex SyncedLock;
std::vector<std::string> Synced; // guarded by SyncedLock: what fsync was called for

std::vector<std::string> TakeSynced() {
    std::lock_guard<std::mutex> lock(SyncedLock);
    return std::exchange(Synced, {});
}

} // namespace

extern "C" int fsync(int Fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", Fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(link, target, sizeof target);
    {
        std::lock_guard<std::mutex> lock(SyncedLock);
        Synced.emplace_back(n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
    }
    return static_cast<int>(syscall(SYS_fsync, Fd));
}

TEST(JournalSync, SyncsTheFileAndEachFolderItMadeInItsParent) {
    const TTempDir dir;
    const std::string base = std::filesystem::canonical(dir.Path).string();
    const std::string folder = base + "/state/doz-programmer";
    const std::string path = folder + "/runs.jsonl";
    TakeSynced();
    ASSERT_TRUE(AppendRecord(path, SampleRecord()));
    // Each folder in its parent as it is made, then the line, then the new file's name.
    EXPECT_EQ(TakeSynced(), (std::vector<std::string>{base, base + "/state", path, folder}));
    // Nothing new: the line alone.
    ASSERT_TRUE(AppendRecord(path, SampleRecord()));
    EXPECT_EQ(TakeSynced(), std::vector<std::string>{path});
}
