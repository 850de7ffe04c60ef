#include "Probe.h"

#include <atomic>
#include <time.h>

namespace probe {

namespace {

// Each step is marked by one thread at a time; Clear and Marks run while no block does.
struct TStepMarks {
    std::atomic<int> Count{0};
    int64_t Ns[Capacity];
};
TStepMarks Steps[StepCount];

} // namespace

void Mark(Step step) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    TStepMarks& s = Steps[step];
    const int i = s.Count.load(std::memory_order_relaxed);
    if (i >= Capacity)
        return;
    s.Ns[i] = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    s.Count.store(i + 1, std::memory_order_release);
}

TMarks Marks(Step step) {
    const int n = Steps[step].Count.load(std::memory_order_acquire);
    return {Steps[step].Ns, n};
}

void Clear() {
    for (TStepMarks& s : Steps)
        s.Count.store(0, std::memory_order_relaxed);
}

} // namespace probe
