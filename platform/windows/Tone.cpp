#include "Tone.h"

#include "Thread.h"

#include <chrono>
#include <windows.h>

// Beep plays on the default sound device and returns when the tone is over. Where it
// returns at once (no sound device), the rest of the tone is waited in silence, so
// that a caller's timing stays the same.
void PlayTone(unsigned frequencyHz, unsigned durationMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(durationMs);
    Beep(frequencyHz, durationMs);
    SleepUntil(end);
}
