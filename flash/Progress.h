#pragma once
// The texts of doz-flash's progress: the bar line of a terminal and the time texts.
#include <cstdint>
#include <string>

// Where one run stands, as the bar shows it.
struct TProgress {
    int32_t Position = 0;   // the run's current address
    int32_t Max = 0;        // the address at which the run is complete
    std::string Percentage; // as the window shows it (PercentText)
    double ElapsedS = 0;    // since the first block
};

// Minutes and seconds, "1:05"; hours when needed, "1:02:03".
std::string DurationText(double Seconds);

// "[#######-------]  45,12%  3004/6656 blocks  112 blocks/s  0:32 left", the bar
// BarWidth characters wide. Rate and time left are dashes until a rate is known.
std::string BarLine(const TProgress& Progress, int BarWidth);

// The bar line for a terminal Columns wide, shorter than Columns so that it never wraps:
// as much of BarLine as fits, the bar between 10 and 30 characters.
std::string FittedBarLine(const TProgress& Progress, int Columns);

// "45,12%  3004/6656 blocks": the line printed at each tenth when there is no bar.
std::string StepLine(const TProgress& Progress);

// The tenth (0..10) that Position has reached of Max.
int TenthReached(int32_t Position, int32_t Max);
