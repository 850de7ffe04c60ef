#pragma once
// Time stamps of the steps of one programming block, for the benchmarks only: in any
// build without DOZ_PROBES the marks compile to nothing.
#include <cstdint>

namespace probe {

enum Step : int {
    RequestBuilt,    // the run has built a block's packet
    FrameWritten,    // SendFrame's write has returned
    AckIn,           // the receive thread has checked an acknowledgement frame
    ReplyIn,         // the receive thread has checked a type-25 frame
    HandedOver,      // the reply is in PendingRequest and ReplyEvent is set
    RunWakes,        // Request's wait for the reply has returned
    WaitDone,        // the run's wait after the request is over
    ProgressShown,   // the bar and the percentage have been given the block's values
    EventsProcessed, // the run's event processing of the block has returned
    RunDone,         // the last block is done, before the closing line
    StepCount
};

constexpr int Capacity = 1 << 15; // marks kept per step; later ones are dropped

// The marks of one step so far, monotonic nanoseconds in order.
struct TMarks {
    const int64_t* Ns;
    int Count;
};

void Mark(Step step);
TMarks Marks(Step step);
void Clear();

} // namespace probe

#ifdef DOZ_PROBES
#define DOZ_PROBE(step) ::probe::Mark(::probe::step)
#else
#define DOZ_PROBE(step) ((void)0)
#endif
