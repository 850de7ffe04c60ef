#include "Tone.h"

#include "Thread.h"

#include <alsa/asoundlib.h>
#include <cmath>
#include <vector>

namespace {

constexpr unsigned ToneRateHz = 48000;
// Short fades keep the tone free of clicks without changing its length.
constexpr unsigned FadeSamples = ToneRateHz / 1000 * 2;

// ALSA reports its own errors on stderr unless told otherwise; a missing sound
// card is normal here and not worth a line.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

} // namespace

void PlayTone(unsigned frequencyHz, unsigned durationMs) {
    snd_lib_error_set_handler(QuietAlsa);
    snd_pcm_t* pcm = nullptr;
    // A blocking open waits for as long as another program holds the card, which would
    // freeze the window: open without waiting, and let the writes block as usual.
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
        SleepMs(durationMs);
        return;
    }
    if (snd_pcm_nonblock(pcm, 0) < 0) {
        snd_pcm_close(pcm);
        SleepMs(durationMs);
        return;
    }
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, ToneRateHz,
                           1, 50000) < 0) {
        snd_pcm_close(pcm);
        SleepMs(durationMs);
        return;
    }
    const size_t count = static_cast<size_t>(ToneRateHz) * durationMs / 1000;
    std::vector<int16_t> samples(count);
    const double step = 2.0 * M_PI * frequencyHz / ToneRateHz;
    for (size_t i = 0; i < count; ++i) {
        double gain = 1.0;
        if (i < FadeSamples)
            gain = static_cast<double>(i) / FadeSamples;
        else if (count - i < FadeSamples)
            gain = static_cast<double>(count - i) / FadeSamples;
        samples[i] = static_cast<int16_t>(
            std::lround(12000.0 * gain * std::sin(step * static_cast<double>(i))));
    }
    size_t done = 0;
    while (done < count) {
        snd_pcm_sframes_t n = snd_pcm_writei(pcm, samples.data() + done, count - done);
        if (n < 0)
            n = snd_pcm_recover(pcm, static_cast<int>(n), 1);
        if (n < 0)
            break;
        done += static_cast<size_t>(n);
    }
    snd_pcm_drain(pcm);
    snd_pcm_close(pcm);
}
