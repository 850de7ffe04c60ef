#include "Tone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// ALSA reads its configuration once per process; no other test of this program plays.
TEST(Tone, WithoutAUsableSoundDeviceWaitsTheTonesDurationInSilence) {
    char tmpl[] = "/tmp/doz-tone-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string config = dir + "/asound.conf";
    std::ofstream(config) << "</usr/share/alsa/alsa.conf>\n"
                             "pcm.!default { type hw card 31 }\n"; // no such card
    setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    PlayTone(2000, 100);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    unsetenv("ALSA_CONFIG_PATH");
    std::filesystem::remove_all(dir);
    EXPECT_GE(took, 100);
    // The silent fallback sleeps the tone's 100 ms once, after ALSA has read its
    // configuration and failed to open the card: only a hang, a retry loop or a
    // duration taken in the wrong unit would reach five seconds.
    EXPECT_LT(took, 5000);
}

} // namespace
