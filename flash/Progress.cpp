#include "Progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr int32_t BlockBytes = 8; // one programming request carries 8 image bytes
// Below this the rate says more about the start than about the run.
constexpr double MinElapsedForRateS = 0.5;

std::string BlocksText(const TProgress& p) {
    char text[64];
    std::snprintf(text, sizeof text, "%d/%d blocks", std::max(p.Position, 0) / BlockBytes,
                  p.Max / BlockBytes);
    return text;
}

} // namespace

std::string DurationText(double Seconds) {
    const long total = Seconds > 0 ? std::lround(Seconds) : 0;
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60,
                      total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

int TenthReached(int32_t Position, int32_t Max) {
    if (Max <= 0 || Position <= 0)
        return 0;
    return static_cast<int>(std::min<int64_t>(10, int64_t{Position} * 10 / Max));
}

std::string StepLine(const TProgress& Progress) {
    return Progress.Percentage + "  " + BlocksText(Progress);
}

std::string BarLine(const TProgress& Progress, int BarWidth) {
    const int32_t position = std::clamp(Progress.Position, 0, std::max(Progress.Max, 0));
    const int filled =
        Progress.Max > 0 ? static_cast<int>(int64_t{position} * BarWidth / Progress.Max) : 0;
    std::string line = "[" + std::string(filled, '#') + std::string(BarWidth - filled, '-') + "] ";
    // Right-aligned, so that the columns after it stay put as the digits change.
    char percent[16];
    std::snprintf(percent, sizeof percent, "%7s", Progress.Percentage.c_str());
    line += percent;
    line += "  " + BlocksText(Progress) + "  ";
    const double blocksDone = static_cast<double>(position) / BlockBytes;
    if (Progress.ElapsedS < MinElapsedForRateS || blocksDone <= 0)
        return line + "-- blocks/s  --:-- left";
    const double rate = blocksDone / Progress.ElapsedS;
    const double left = static_cast<double>(Progress.Max - position) / BlockBytes / rate;
    char text[64];
    std::snprintf(text, sizeof text, "%.0f blocks/s  %s left", rate, DurationText(left).c_str());
    return line + text;
}
