// An allocation that fails while a device opens: the open fails cleanly, and the
// terminal's descriptor is closed exactly once. This program replaces the global
// operator new and delete to fail the one allocation it is told to.
#include "D2xx.h"
#include "PtyFixture.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <new>
#include <unistd.h>

namespace {

// What the replaced operators do; set by the test on its own thread before the open.
std::atomic<bool> Armed{false};
std::atomic<void*> QueueBlock{nullptr}; // the receive queue's allocation, once seen
std::atomic<bool> Failed{false};
const char* TerminalPath = nullptr; // the device whose descriptor is watched
int KeptFd = -1;                    // the test's own descriptor of that terminal
std::atomic<int> DeviceFd{-1};      // the device's descriptor, found as the allocation fails
std::atomic<int> Sentinel{-1};      // put in its place once the device has closed it

// The device's descriptor of the terminal: open, not the test's own. Uses no operator new.
int FindDeviceFd() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        char link[64], target[256] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (fd != KeptFd && readlink(link, target, sizeof target - 1) > 0 &&
            std::strcmp(target, TerminalPath) == 0)
            found = fd;
    }
    closedir(dir);
    return found;
}

} // namespace

// The allocation after the receive queue's is the device's shared-pointer control block:
// the one failure that deletes an already built device.
void* operator new(std::size_t Size) {
    if (Armed.load() && QueueBlock.load() != nullptr && !Failed.exchange(true)) {
        DeviceFd = FindDeviceFd();
        throw std::bad_alloc();
    }
    void* block = std::malloc(Size == 0 ? 1 : Size);
    if (block == nullptr)
        throw std::bad_alloc();
    if (Armed.load() && Size == RxQueueCapacity && QueueBlock.load() == nullptr)
        QueueBlock = block;
    return block;
}

void operator delete(void* Block) noexcept {
    // The queue goes after the device has closed its terminal: the descriptor's number is
    // free then, and the next descriptor made takes it. A second close would close that.
    if (Block != nullptr && Block == QueueBlock.load() && Failed.load() && DeviceFd >= 0) {
        const int sentinel = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (sentinel >= 0 && sentinel != DeviceFd)
            Sentinel = dup2(sentinel, DeviceFd) == DeviceFd ? DeviceFd.load() : -1;
        else
            Sentinel = sentinel;
        if (sentinel >= 0 && sentinel != DeviceFd)
            close(sentinel);
    }
    std::free(Block);
}

void operator delete(void* Block, std::size_t) noexcept {
    operator delete(Block);
}

namespace {

TEST(D2xxAlloc, AFailedAllocationWhileOpeningClosesTheTerminalOnceAndFreesIt) {
    const char* const adapter = "Orvane USB adapter";
    TPrivateRegistry registry;
    TPty pty;
    registry.Offer(adapter, pty.SlavePath);
    TerminalPath = pty.SlavePath.c_str();
    KeptFd = pty.Slave;

    FT_HANDLE h = nullptr;
    Armed = true;
    const FT_STATUS status = FT_OpenEx(adapter, FT_OPEN_BY_DESCRIPTION, &h);
    Armed = false;
    ASSERT_TRUE(Failed.load()) << "the open made no allocation after the receive queue's";
    EXPECT_EQ(status, FT_INSUFFICIENT_RESOURCES);
    ASSERT_GE(DeviceFd.load(), 0);
    ASSERT_EQ(Sentinel.load(), DeviceFd.load()) << "the descriptor's number was not free";
    EXPECT_NE(fcntl(Sentinel, F_GETFD), -1)
        << "descriptor " << Sentinel << " was closed a second time, after it had been reused";
    close(Sentinel);

    // Nothing of the failed open holds the terminal.
    ASSERT_EQ(FT_OpenEx(adapter, FT_OPEN_BY_DESCRIPTION, &h), FT_OK) << LastOpenErrorText();
    EXPECT_EQ(FT_Close(h), FT_OK);
}

} // namespace
