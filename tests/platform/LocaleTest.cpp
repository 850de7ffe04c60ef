#include "Locale.h"

#include <gtest/gtest.h>

#include <clocale>
#include <regex>

namespace {

struct LocaleRow {
    const char* Name;
    char Separator;
    const char* TimePattern; // what the locale's own time format gives
};

class LocaleTexts : public testing::TestWithParam<LocaleRow> {
protected:
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_P(LocaleTexts, FollowTheUsersLocale) {
    const LocaleRow& row = GetParam();
    if (std::setlocale(LC_ALL, row.Name) == nullptr)
        GTEST_SKIP() << row.Name << " is not generated on this machine";
    EXPECT_EQ(DecimalSeparator(), row.Separator);
    const AnsiString time = LongTimeText();
    EXPECT_TRUE(std::regex_match(time, std::regex(row.TimePattern))) << time;
    const double day = TimeOfDayFraction();
    EXPECT_GE(day, 0.0);
    EXPECT_LT(day, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Locales, LocaleTexts,
    testing::Values(LocaleRow{"C", '.', "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]"},
                    LocaleRow{"ru_RU.UTF-8", ',', "[0-2]?[0-9]:[0-5][0-9]:[0-6][0-9]"},
                    // A 12-hour clock: the designator follows after one blank.
                    LocaleRow{"en_US.UTF-8", '.', "[01][0-9]:[0-5][0-9]:[0-6][0-9] (AM|PM)"}),
    [](const testing::TestParamInfo<LocaleRow>& info) {
        std::string name = info.param.Name;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

} // namespace
