#pragma once
// What another thread of this process is doing in the kernel, read from /proc: lets a
// test act once a thread is asleep in a given wait, rather than after a guessed time.
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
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
