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
