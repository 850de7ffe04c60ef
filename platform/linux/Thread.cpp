#include "Thread.h"
#include "ThreadPriority.h"

#include <cerrno>
#include <chrono>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

bool RaiseToTimeCritical() {
    // Above every ordinary thread, below the kernel's own real-time work.
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO) / 2;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

namespace {

void SleepToDeadline(const timespec& deadline) {
    // The kernel may let a sleep run over by the thread's timer slack, 50 us unless
    // told otherwise: a lot beside a 3 ms wait that comes once per request. Set once
    // per thread; other timers of the thread (its waits, Qt's) get as exact as well.
    thread_local const bool exact = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)exact;
    // Absolute, so that a signal's interruption does not stretch the sleep.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

} // namespace

void SleepMs(unsigned ms) {
    if (ms == 0) {
        std::this_thread::yield();
        return;
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_nsec -= 1'000'000'000;
        ++deadline.tv_sec;
    }
    SleepToDeadline(deadline);
}

void SleepUntil(std::chrono::steady_clock::time_point Deadline) {
    // steady_clock is CLOCK_MONOTONIC.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Deadline.time_since_epoch()).count();
    if (ns <= 0)
        return;
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    SleepToDeadline(deadline);
}
