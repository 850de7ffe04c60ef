#pragma once
// What another thread of this process is doing in the kernel, read from /proc: lets a
// test act once a thread is asleep in a given wait, rather than after a guessed time.
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <linux/futex.h>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

// Whether thread Tid sleeps in ppoll on at least MinFds descriptors.
inline bool SleepsInPpoll(pid_t Tid, unsigned long MinFds) {
    std::ifstream in("/proc/self/task/" + std::to_string(Tid) + "/syscall");
    long number = -1;
    std::string fds, count;
    if (!(in >> number >> fds >> count) || number != SYS_ppoll)
        return false;
    return std::stoul(count, nullptr, 16) >= MinFds;
}

// Waits until thread Tid (0: not known yet, looked at again) sleeps in ppoll on at least
// MinFds descriptors. The thread needs no time beyond being run; Patience only ends the
// wait for a thread that never gets there.
inline bool WaitUntilSleepsInPpoll(const std::atomic<pid_t>& Tid, unsigned long MinFds,
                                   std::chrono::milliseconds Patience = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    for (;;) {
        if (Tid != 0 && SleepsInPpoll(Tid, MinFds))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The system call thread Tid sleeps in and its first two arguments; Number is -1 while
// the thread runs, outside a system call, or once it is gone.
struct TSleepingCall {
    long Number = -1;
    unsigned long Arg[2] = {};
};

inline TSleepingCall SleepingCall(pid_t Tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(Tid) + "/syscall");
    TSleepingCall call;
    std::string number, arg0, arg1;
    // "running", or "-1 SP PC" outside a system call, or "NUMBER ARG0 ... ARG5 SP PC".
    if (!(in >> number >> arg0 >> arg1) || number == "running" || number == "-1")
        return {};
    call.Number = std::stol(number);
    call.Arg[0] = std::stoul(arg0, nullptr, 16);
    call.Arg[1] = std::stoul(arg1, nullptr, 16);
    return call;
}

// Whether thread Tid sleeps waiting on a futex: for a lock, a join or a condition (not
// while it wakes another).
inline bool SleepsOnAFutex(pid_t Tid) {
    const TSleepingCall call = SleepingCall(Tid);
    const unsigned long op = call.Arg[1] & FUTEX_CMD_MASK;
    return call.Number == SYS_futex &&
           (op == FUTEX_WAIT || op == FUTEX_WAIT_BITSET || op == FUTEX_LOCK_PI);
}

enum class TAsleepOrDone { Asleep, Done, Neither };

inline const char* Name(TAsleepOrDone What) {
    return What == TAsleepOrDone::Asleep ? "asleep"
           : What == TAsleepOrDone::Done ? "done"
                                         : "neither";
}

// Waits until thread Tid (0: not known yet, looked at again) sleeps as Asleep says, or
// Done holds, and says which came first (Done is looked at first). The thread needs no
// time beyond being run; Guard only ends the wait for a thread that hangs elsewhere
// (Neither).
inline TAsleepOrDone
WaitUntilAsleepOrDone(const std::atomic<pid_t>& Tid, const std::function<bool(pid_t)>& Asleep,
                      const std::function<bool()>& Done,
                      std::chrono::milliseconds Guard = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + Guard;
    for (;;) {
        if (Done())
            return TAsleepOrDone::Done;
        if (const pid_t tid = Tid; tid != 0 && Asleep(tid))
            return TAsleepOrDone::Asleep;
        if (std::chrono::steady_clock::now() >= deadline)
            return TAsleepOrDone::Neither;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The time thread Tid has spent on a CPU and waiting in a run queue for one, in
// nanoseconds (/proc's schedstat): besides the waits it asks for, all that can make it
// late. -1 when it cannot be read.
inline int64_t BusyAndQueuedNs(pid_t Tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(Tid) + "/schedstat");
    int64_t busy = 0, queued = 0;
    if (!(in >> busy >> queued))
        return -1;
    return busy + queued;
}

// The time all threads of this process have spent waiting in a run queue for a CPU, in
// nanoseconds (/proc's schedstat), as far as the threads alive now tell: what the
// machine's load, and not the program, adds to a wait.
inline int64_t ProcessQueuedNs() {
    int64_t total = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/schedstat");
            int64_t busy = 0, queued = 0;
            if (in >> busy >> queued)
                total += queued;
        }
        closedir(dir);
    }
    return total;
}
