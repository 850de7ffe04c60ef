#pragma once
// Within platform/: what TThread asks of each system's implementation.

// Gives the calling thread the system's time-critical priority; false where the system
// refuses (the thread then stays at normal priority).
bool RaiseToTimeCritical();
