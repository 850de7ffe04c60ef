/*
 * Routes the process's default ALSA device into WAV files in a temporary directory and measures
 * the pitch and length of what was played. The constructor writes the configuration and points the
 * environment at it. Tones then reads the directory afresh on each call and hands each recording
 * to Analyse, which reports an unreadable or silent one through Problem. The directory goes with
 * the object, but ALSA_CONFIG_PATH stays set.
 */
#include "ToneCapture.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

ToneCapture::ToneCapture() {
    char tmpl[] = "/tmp/doz-tones-XXXXXX";
    Dir_ = mkdtemp(tmpl);
    const std::string config = Dir_ + "/asound.conf";
    // The file plugin writes what it is given, with a WAV header that records the
    // stream's format; "truncate false" makes later streams go to numbered files.
    std::ofstream(config) << "</usr/share/alsa/alsa.conf>\n"
                             "pcm.!default {\n"
                             "    type file\n"
                             "    slave.pcm \"null\"\n"
                             "    file \""
                          << Dir_
                          << "/tone.wav\"\n"
                             "    format \"wav\"\n"
                             "    truncate false\n"
                             "}\n";
    setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
}

ToneCapture::~ToneCapture() {
    // With an error code, remove_all reports a failed removal there instead of throwing a
    // filesystem error out of the destructor.
    std::error_code ec;
    fs::remove_all(Dir_, ec);
}

namespace {

// Reads a little-endian number by starting at its highest byte: 44 AC gives 0xAC, then 0xAC44,
// which is 44100.
uint32_t Le(const std::vector<uint8_t>& b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | b[at + static_cast<size_t>(i)];
    return v;
}

ToneCapture::Tone Analyse(const fs::path& file) {
    ToneCapture::Tone tone;
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
        std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
        tone.Problem = "not a WAV file";
        return tone;
    }
    // Walk the chunks for the format and the samples.
    uint32_t channels = 0, rate = 0, bits = 0, format = 0;
    size_t data = 0, dataLen = 0;
    for (size_t at = 12; at + 8 <= b.size();) {
        const uint32_t len = Le(b, at + 4, 4);
        if (std::memcmp(b.data() + at, "fmt ", 4) == 0) {
            format = Le(b, at + 8, 2);
            channels = Le(b, at + 10, 2);
            rate = Le(b, at + 12, 4);
            bits = Le(b, at + 22, 2);
        } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
            data = at + 8;
            // A header may declare more bytes than the file holds, so the length is cut to what is
            // there.
            dataLen = std::min<size_t>(len, b.size() - data);
            break;
        }
        // RIFF pads odd chunks to an even length: a length of 5 advances 8 + 5 + 1 = 14 bytes.
        at += 8 + len + (len & 1);
    }
    if (format != 1 || bits != 16 || channels == 0 || rate == 0 || data == 0) {
        tone.Problem = "not 16-bit PCM";
        return tone;
    }
    std::vector<int16_t> s; // the first channel
    const size_t frame = 2 * channels;
    for (size_t at = data; at + frame <= data + dataLen; at += frame)
        s.push_back(static_cast<int16_t>(Le(b, at, 2)));
    auto first = std::find_if(s.begin(), s.end(), [](int16_t v) { return v != 0; });
    auto last = std::find_if(s.rbegin(), s.rend(), [](int16_t v) { return v != 0; });
    if (first == s.end()) {
        tone.Problem = "silence";
        return tone;
    }
    const size_t from = static_cast<size_t>(first - s.begin());
    // For samples 0 0 5 -5 0, from is 2 and one trailing zero makes this 5 - 1 = 4, so two samples
    // sound.
    const size_t to = s.size() - static_cast<size_t>(last - s.rbegin()); // one past
    int crossings = 0;
    for (size_t i = from + 1; i < to; ++i)
        if ((s[i - 1] < 0) != (s[i] < 0))
            ++crossings;
    const double seconds = static_cast<double>(to - from) / rate;
    tone.DurationMs = seconds * 1000.0;
    // A period crosses zero twice: 200 crossings in 0.1 s give 1000 Hz. The span holds at least
    // one non-zero sample, so seconds is above zero.
    tone.FrequencyHz = crossings / 2.0 / seconds;
    return tone;
}

} // namespace

std::vector<ToneCapture::Tone> ToneCapture::Tones() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(Dir_))
        if (entry.path().filename().string().rfind("tone.wav", 0) == 0)
            files.push_back(entry.path());
    std::sort(files.begin(), files.end()); // tone.wav, tone.wav.0001, ...
    std::vector<Tone> tones;
    for (const fs::path& f : files)
        tones.push_back(Analyse(f));
    return tones;
}
