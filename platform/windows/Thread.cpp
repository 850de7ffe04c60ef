#include "Thread.h"
#include "ThreadPriority.h"

#include <windows.h>

bool RaiseToTimeCritical() {
    return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL) != 0;
}

// Sleep's resolution is the system timer's period: 15.6 ms unless a program asks for
// less, which TProgramServices does (timeBeginPeriod(1)) for the program's life.
void SleepMs(unsigned ms) {
    Sleep(ms);
}

void SleepUntil(std::chrono::steady_clock::time_point Deadline) {
    using namespace std::chrono;
    const auto left = Deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero())
        return;
    // Whole milliseconds, rounded up: a sleep may end late, never early.
    Sleep(static_cast<DWORD>(ceil<milliseconds>(left).count()));
}
