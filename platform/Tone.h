#pragma once
// Plays a sine tone of the given frequency on the default ALSA device and returns
// when it has been played. Without a usable sound device, or with one that another
// program holds, it waits the tone's duration in silence, so that a caller's timing
// stays the same.
void PlayTone(unsigned frequencyHz, unsigned durationMs);
