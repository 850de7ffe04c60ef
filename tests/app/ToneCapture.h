#pragma once
// Captures what the process plays on the default ALSA device: an ALSA configuration
// in a temporary directory sends every opened stream to a WAV file of its own.
#include <string>
#include <vector>

class ToneCapture {
public:
    // Sets ALSA_CONFIG_PATH; ALSA reads its configuration once per process, so this
    // must come before the process's first use of ALSA.
    ToneCapture();
    ~ToneCapture();
    ToneCapture(const ToneCapture&) = delete;
    ToneCapture& operator=(const ToneCapture&) = delete;

    struct Tone {
        double FrequencyHz = 0; // from the zero crossings of the sounding part
        double DurationMs = 0;  // first to last non-zero sample
        std::string Problem;    // why the stream could not be read; empty when fine
    };
    // One entry per stream opened so far, in the order they were opened.
    std::vector<Tone> Tones() const;

private:
    std::string Dir_;
};
