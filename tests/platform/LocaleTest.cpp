#include "Locale.h"

#include <gtest/gtest.h>

#include <clocale>
#include <regex>

namespace {

TEST(Locale, CLocaleGivesTwentyFourHourTimeAndAPoint) {
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(DecimalSeparator(), '.');
    EXPECT_TRUE(std::regex_match(LongTimeText(), std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
        << LongTimeText();
    double day = TimeOfDayFraction();
    EXPECT_GE(day, 0.0);
    EXPECT_LT(day, 1.0);
}

} // namespace
