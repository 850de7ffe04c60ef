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

namespace {

// The parts of a bar line; Rate and Left are empty until a rate is known.
struct TBarParts {
    std::string Percent; // right-aligned, so that what follows stays put as digits change
    std::string Blocks;
    std::string Rate;
    std::string Left;
};

TBarParts PartsOf(const TProgress& Progress, int32_t Position) {
    TBarParts parts;
    char percent[16];
    std::snprintf(percent, sizeof percent, "%7s", Progress.Percentage.c_str());
    parts.Percent = percent;
    parts.Blocks = BlocksText(Progress);
    const double blocksDone = static_cast<double>(Position) / BlockBytes;
    if (Progress.ElapsedS < MinElapsedForRateS || blocksDone <= 0) {
        parts.Rate = "-- blocks/s";
        parts.Left = "--:-- left";
        return parts;
    }
    const double rate = blocksDone / Progress.ElapsedS;
    const double left = static_cast<double>(Progress.Max - Position) / BlockBytes / rate;
    char text[32];
    std::snprintf(text, sizeof text, "%.0f blocks/s", rate);
    parts.Rate = text;
    parts.Left = DurationText(left) + " left";
    return parts;
}

std::string Bar(const TProgress& Progress, int32_t Position, int Width) {
    const int filled =
        Progress.Max > 0 ? static_cast<int>(int64_t{Position} * Width / Progress.Max) : 0;
    return "[" + std::string(filled, '#') + std::string(Width - filled, '-') + "] ";
}

int32_t ShownPosition(const TProgress& Progress) {
    return std::clamp(Progress.Position, 0, std::max(Progress.Max, 0));
}

constexpr int WidestBar = 30;
constexpr int NarrowestBar = 10;

} // namespace

std::string BarLine(const TProgress& Progress, int BarWidth) {
    const int32_t position = ShownPosition(Progress);
    const TBarParts p = PartsOf(Progress, position);
    return Bar(Progress, position, BarWidth) + p.Percent + "  " + p.Blocks + "  " + p.Rate + "  " +
           p.Left;
}

std::string FittedBarLine(const TProgress& Progress, int Columns) {
    const int32_t position = ShownPosition(Progress);
    const TBarParts p = PartsOf(Progress, position);
    // From the most to the least said: the bar narrows first, then the rate, the block
    // count and the bar itself give way; the share stays to the last.
    const std::string tails[] = {
        p.Percent + "  " + p.Blocks + "  " + p.Rate + "  " + p.Left,
        p.Percent + "  " + p.Blocks + "  " + p.Left,
        p.Percent + "  " + p.Left,
    };
    for (const std::string& tail : tails) {
        const int room = Columns - 1 - static_cast<int>(tail.size()) - 3; // "[", "] "
        if (room >= NarrowestBar)
            return Bar(Progress, position, std::min(room, WidestBar)) + tail;
    }
    for (std::string line : {p.Percent + "  " + p.Left, p.Percent}) {
        if (static_cast<int>(line.size()) < Columns)
            return line;
    }
    return p.Percent.substr(0, static_cast<size_t>(std::max(Columns - 1, 0)));
}
