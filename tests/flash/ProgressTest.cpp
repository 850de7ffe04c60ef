// The texts of doz-flash's progress: the bar, the tenth lines and the durations.
#include <gtest/gtest.h>

#include "Progress.h"

TEST(FlashProgressText, BarShowsShareBlocksRateAndTimeLeft) {
    struct Row {
        const char* Name;
        TProgress Progress;
        const char* Expected;
    };
    const Row rows[] = {
        {"before the first block",
         {0, 53248, "0%", 0.0},
         "[----------]      0%  0/6656 blocks  -- blocks/s  --:-- left"},
        {"too early for a rate",
         {800, 53248, "1.502%", 0.2},
         "[----------]  1.502%  100/6656 blocks  -- blocks/s  --:-- left"},
        {"half way in 30 s",
         {26624, 53248, "50%", 30.0},
         "[#####-----]     50%  3328/6656 blocks  111 blocks/s  0:30 left"},
        {"a rewind below 0 shows as 0",
         {-8, 53248, "0%", 5.0},
         "[----------]      0%  0/6656 blocks  -- blocks/s  --:-- left"},
        {"done",
         {53248, 53248, "100%", 60.0},
         "[##########]    100%  6656/6656 blocks  111 blocks/s  0:00 left"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(BarLine(row.Progress, 10), row.Expected);
    }
}

TEST(FlashProgressText, TenthsAndDurations) {
    EXPECT_EQ(TenthReached(0, 53248), 0);
    EXPECT_EQ(TenthReached(5320, 53248), 0);
    EXPECT_EQ(TenthReached(5328, 53248), 1);
    EXPECT_EQ(TenthReached(-16, 53248), 0);
    EXPECT_EQ(TenthReached(53248, 53248), 10);
    EXPECT_EQ(StepLine({26624, 53248, "50%", 1.0}), "50%  3328/6656 blocks");
    EXPECT_EQ(DurationText(0), "0:00");
    EXPECT_EQ(DurationText(59.6), "1:00");
    EXPECT_EQ(DurationText(3725), "1:02:05");
    EXPECT_EQ(DurationText(-3), "0:00");
}

// A line as long as the terminal is wide wraps, and the next redraw then moves the
// cursor up one line too few: every width must get a line shorter than itself that
// keeps the share, and as much of the rest as fits.
TEST(FlashProgressText, BarLineFitsEveryTerminalWidthKeepingTheShare) {
    const TProgress late{26624, 53248, "50,01%", 4000.0}; // an hour's "1:06:40 left"
    struct Row {
        int Columns;
        const char* Expected;
    };
    const Row rows[] = {
        {200, "[###############---------------]  50,01%  3328/6656 blocks  1 blocks/s  1:06:40 "
              "left"},
        {80, "[############-------------]  50,01%  3328/6656 blocks  1 blocks/s  1:06:40 left"},
        {60, "[########---------]  50,01%  3328/6656 blocks  1:06:40 left"},
        {40, "[#######--------]  50,01%  1:06:40 left"},
        {30, " 50,01%  1:06:40 left"},
        {12, " 50,01%"},
        {5, " 50,"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Columns);
        const std::string line = FittedBarLine(late, row.Columns);
        EXPECT_EQ(line, row.Expected);
        EXPECT_LT(line.size(), static_cast<size_t>(row.Columns));
    }
}
